// Symmetric eigendecomposition and band reduction: matrices X diag(lambda)
// X^T of known spectrum, checked by the eigenvalues and by reconstruction and
// orthogonality residual ratios; and the by-rows matrix product against
// direct sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "numeric/kernels.h"

namespace {

constexpr double kEps = 2.220446049250313e-16;
using Mat = std::vector<double>;

// Random orthogonal matrix of order n (QR of a Gaussian matrix).
Mat random_orthogonal(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist;
  Mat a(static_cast<size_t>(n) * n), rdiag(n), q(a.size(), 0.0), work(n);
  for (double& v : a) v = dist(gen);
  vm::qr_householder(n, n, 0, n, 1, 0.0, a.data(), nullptr, rdiag.data());
  for (int i = 0; i < n; ++i) q[i * n + i] = 1.0;
  vm::qr_apply_qt(3, n, n, n, n, n, a.data(), q.data(), work.data());
  return q;
}

struct Spectrum {
  const char* name;
  std::function<double(int k, int q)> value;
};

const Spectrum kSpectra[] = {
    {"indefinite", [](int k, int q) { return std::sin(1.0 + 7.3 * k) * (1.0 + q); }},
    {"graded", [](int k, int q) { return std::pow(10.0, -14.0 * k / std::max(q - 1, 1)); }},
    {"rank_deficient", [](int k, int) { return k % 2 ? 0.0 : 1.0 + k; }},
    {"clustered", [](int k, int) { return 1.0 + (k % 3) + 1e-13 * k; }},
};

// X diag(lambda) X^T for the spectrum sp, X random orthogonal; q x q by rows
// with leading dimension lda, and lambda in the spectrum's order.
Mat known_matrix(const Spectrum& sp, int q, int lda, unsigned seed, std::vector<double>* lambda) {
  const Mat x = random_orthogonal(q, seed);
  lambda->resize(q);
  for (int k = 0; k < q; ++k) (*lambda)[k] = sp.value(k, q);
  Mat a0(static_cast<size_t>(q) * lda, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      long double s = 0;
      for (int k = 0; k < q; ++k) s += (long double)x[i * q + k] * (*lambda)[k] * x[j * q + k];
      a0[i * lda + j] = (double)s;
    }
  return a0;
}

// The dense solver.
struct Solver {
  const char* name;
  std::function<int(int q, double* a, int lda, double* w)> run;
};

const Solver kSolvers[] = {
    {"dense",
     [](int q, double* a, int lda, double* w) {
       Mat work(vm::sym_eigen_work_size(q));
       return vm::sym_eigen(q, a, lda, w, work.data());
     }},
};

TEST(SymEigen, KnownSpectraByResidualRatios) {
  for (const Solver& solver : kSolvers) {
    for (const Spectrum& sp : kSpectra) {
      for (int q : {1, 2, 7, 60, 150}) {
        SCOPED_TRACE(::testing::Message() << solver.name << " " << sp.name << " q=" << q);
        const int lda = q + 3;  // a leading dimension beyond the order
        std::vector<double> lambda;
        const Mat a0 = known_matrix(sp, q, lda, 100 + q, &lambda);
        Mat a = a0, w(q);
        ASSERT_EQ(solver.run(q, a.data(), lda, w.data()), 0);

        std::sort(lambda.rbegin(), lambda.rend());
        double top = 0, norm_a = 0;
        for (double l : lambda) top = std::max(top, std::fabs(l));
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) norm_a += a0[i * lda + j] * a0[i * lda + j];
        norm_a = std::sqrt(norm_a);
        for (int k = 0; k < q; ++k) {
          EXPECT_NEAR(w[k], lambda[k], 1e-12 * top) << "k=" << k;
          if (k > 0) {
            EXPECT_LE(w[k], w[k - 1]);
          }
        }
        // ||A - X W X^T||_F / (||A||_F q eps) and ||X^T X - I||_F / (q eps).
        double rec = 0, orth = 0;
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) {
            long double r = 0, o = 0;
            for (int k = 0; k < q; ++k) {
              r += (long double)a[i * lda + k] * w[k] * a[j * lda + k];
              o += (long double)a[k * lda + i] * a[k * lda + j];
            }
            rec += std::pow((double)r - a0[i * lda + j], 2);
            orth += std::pow((double)o - (i == j ? 1.0 : 0.0), 2);
          }
        EXPECT_LT(std::sqrt(rec) / (norm_a * q * kEps), 30.0);
        EXPECT_LT(std::sqrt(orth) / (q * kEps), 30.0);
        // Sign rule: a vector's entries sum to a non-negative value unless the
        // sum is negligible.
        for (int j = 0; j < q; ++j) {
          double sum = 0;
          for (int i = 0; i < q; ++i) sum += a[i * lda + j];
          EXPECT_GT(sum, -1.053671212772351e-8) << "vector " << j;
        }
      }
    }
  }
}

TEST(SymEigen, EmptyOrderAndMissingWorkspace) {
  double a = 4.0, w = 0.0;
  EXPECT_EQ(vm::sym_eigen(0, &a, 1, &w, nullptr), 0);
  EXPECT_EQ(vm::sym_eigen(1, &a, 1, &w, nullptr), -1);
  EXPECT_EQ(a, 4.0);
}

TEST(GemmRows, AllTranspositionsAgainstDirectSums) {
  const int m = 5, n = 4, k = 3, ld = 9;
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat a(ld * ld), b(ld * ld), c0(ld * ld);
  for (double* v : {a.data(), b.data(), c0.data()})
    for (int i = 0; i < ld * ld; ++i) v[i] = u(g);
  for (bool ta : {false, true})
    for (bool tb : {false, true}) {
      Mat c = c0;
      vm::gemm_rows(ta, tb, m, n, k, 2.0, a.data(), ld, b.data(), ld, -0.5, c.data(), ld);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
          double s = 0;
          for (int l = 0; l < k; ++l)
            s += (ta ? a[l * ld + i] : a[i * ld + l]) * (tb ? b[j * ld + l] : b[l * ld + j]);
          EXPECT_NEAR(c[i * ld + j], 2.0 * s - 0.5 * c0[i * ld + j], 1e-14);
        }
      EXPECT_EQ(c[m * ld], c0[m * ld]);  // rows beyond m untouched
    }
}

// B in band storage as a dense q x q matrix.
Mat band_dense(int q, int kd, const Mat& band) {
  Mat b(static_cast<size_t>(q) * q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i <= kd && j + i < q; ++i)
      b[(j + i) * q + j] = b[j * q + j + i] = band[j * (kd + 1) + i];
  return b;
}

// x = (A + nu I)^-1 b and tr((A + nu I)^-1) by Gauss-Jordan in long double.
void dense_shifted_inverse(int q, const Mat& a, int lda, double nu, const Mat& b,
                           std::vector<long double>* x, long double* trace) {
  std::vector<long double> m(static_cast<size_t>(q) * 2 * q, 0.0L);
  for (int i = 0; i < q; ++i) {
    for (int j = 0; j < q; ++j) m[i * 2 * q + j] = a[i * lda + j] + (i == j ? nu : 0.0);
    m[i * 2 * q + q + i] = 1.0L;
  }
  for (int c = 0; c < q; ++c) {
    int piv = c;
    for (int r = c + 1; r < q; ++r)
      if (std::fabs(m[r * 2 * q + c]) > std::fabs(m[piv * 2 * q + c])) piv = r;
    for (int j = 0; j < 2 * q; ++j) std::swap(m[c * 2 * q + j], m[piv * 2 * q + j]);
    const long double d = m[c * 2 * q + c];
    for (int j = 0; j < 2 * q; ++j) m[c * 2 * q + j] /= d;
    for (int r = 0; r < q; ++r) {
      if (r == c) continue;
      const long double f = m[r * 2 * q + c];
      if (f == 0.0L) continue;
      for (int j = 0; j < 2 * q; ++j) m[r * 2 * q + j] -= f * m[c * 2 * q + j];
    }
  }
  x->assign(q, 0.0L);
  *trace = 0.0L;
  for (int i = 0; i < q; ++i) {
    *trace += m[i * 2 * q + q + i];
    for (int j = 0; j < q; ++j) (*x)[i] += m[i * 2 * q + q + j] * b[j];
  }
}

// Band reduction on the matrices of known spectrum: the band's eigenvalues
// (dense solver on B) against the one-stage route's on A and the known ones,
// Q_B by reconstruction and orthogonality, the transformed response by its
// norm, and what the fit's search takes of B + nu I (the solve, the RSS
// nu^2 |x|^2 and the trace of the inverse) against A + nu I by a long-double
// dense inverse; the extreme eigenvalues by Lanczos against the known ones.
TEST(SymBand, ReductionAgainstOneStageAndShiftedInverse) {
  for (const Spectrum& sp : kSpectra) {
    for (int q : {1, 2, 9, 60, 100}) {
      for (int kd : {1, 5}) {
        if (kd >= q && q > 1) continue;
        SCOPED_TRACE(::testing::Message() << sp.name << " q=" << q << " kd=" << kd);
        const int lda = q + 3;
        std::vector<double> lambda;
        const Mat a0 = known_matrix(sp, q, lda, 300 + q, &lambda);
        double top = 0, norm_a = 0;
        for (double l : lambda) top = std::max(top, std::fabs(l));
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) norm_a += a0[i * lda + j] * a0[i * lda + j];
        norm_a = std::sqrt(norm_a);
        std::sort(lambda.rbegin(), lambda.rend());

        // Reduction; the strict lower triangle (by rows) is left alone.
        Mat a = a0, band(static_cast<size_t>(kd + 1) * q, -7.0), tau(q);
        Mat work(vm::sym_band_work_size(q, kd));
        ASSERT_EQ(vm::sym_band_reduce(q, kd, a.data(), lda, band.data(), tau.data(), work.data(),
                                      static_cast<int64_t>(work.size())),
                  0);
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < i; ++j) EXPECT_EQ(a[i * lda + j], a0[i * lda + j]);

        // The band's eigenvalues against the one-stage route's on A.
        const Mat bd = band_dense(q, kd, band);
        Mat be = bd, bw(q), dense = a0, dw(q), ework(vm::sym_eigen_work_size(q));
        ASSERT_EQ(vm::sym_eigen(q, be.data(), q, bw.data(), ework.data()), 0);
        ASSERT_EQ(vm::sym_eigen(q, dense.data(), lda, dw.data(), ework.data()), 0);
        for (int k = 0; k < q; ++k) {
          EXPECT_NEAR(bw[k], dw[k], 1e-12 * top) << "k=" << k;
          EXPECT_NEAR(bw[k], lambda[k], 1e-12 * top) << "k=" << k;
        }

        // Q_B from the identity; by blocks of four columns the same.
        Mat qm(static_cast<size_t>(q) * q, 0.0);  // vector k = Q e_k
        for (int k = 0; k < q; ++k) qm[k * q + k] = 1.0;
        Mat awork(vm::sym_band_apply_work_size(q, kd, q));
        ASSERT_EQ(vm::sym_band_apply(false, q, kd, q, a.data(), lda, tau.data(), qm.data(), q,
                                     awork.data(), static_cast<int64_t>(awork.size())),
                  0);
        for (int j0 = 0; j0 < q; j0 += 4) {
          const int nb = std::min(4, q - j0);
          Mat cols(static_cast<size_t>(nb) * (q + 1), -1.0);
          ASSERT_EQ(vm::sym_band_columns(q, kd, j0, nb, a.data(), lda, tau.data(), cols.data(),
                                         q + 1, awork.data(), static_cast<int64_t>(awork.size())),
                    0);
          for (int j = 0; j < nb; ++j)
            for (int i = 0; i < q; ++i)
              EXPECT_NEAR(cols[j * (q + 1) + i], qm[(j0 + j) * q + i], 10 * q * kEps);
        }
        double rec = 0, orth = 0;
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < q; ++j) {
            long double r = 0, o = 0;
            for (int k = 0; k < q; ++k) {
              long double qb = 0;  // (Q B)(i, k)
              for (int m = std::max(0, k - kd); m <= std::min(q - 1, k + kd); ++m)
                qb += (long double)qm[m * q + i] * bd[m * q + k];
              r += qb * qm[k * q + j];
              o += (long double)qm[i * q + k] * qm[j * q + k];
            }
            const double dr = a0[i * lda + j] - (double)r;
            const double dor = (double)o - (i == j ? 1.0 : 0.0);
            rec += dr * dr;
            orth += dor * dor;
          }
        EXPECT_LT(std::sqrt(rec) / (norm_a * q * kEps), 10.0);
        EXPECT_LT(std::sqrt(orth) / (q * kEps), 10.0);

        // The transformed response keeps its norm and comes back.
        std::mt19937_64 gen(q + kd);
        std::normal_distribution<double> dist;
        Mat y(q);
        for (double& v : y) v = dist(gen);
        Mat u = y;
        ASSERT_EQ(vm::sym_band_apply(true, q, kd, 1, a.data(), lda, tau.data(), u.data(), q,
                                     awork.data(), static_cast<int64_t>(awork.size())),
                  0);
        long double yn = 0, un = 0;
        for (int i = 0; i < q; ++i) {
          yn += (long double)y[i] * y[i];
          un += (long double)u[i] * u[i];
        }
        EXPECT_NEAR((double)std::sqrt(un), (double)std::sqrt(yn), 10 * q * kEps * std::sqrt(yn));
        Mat back = u;
        vm::sym_band_apply(false, q, kd, 1, a.data(), lda, tau.data(), back.data(), q, awork.data(),
                           static_cast<int64_t>(awork.size()));
        for (int i = 0; i < q; ++i) EXPECT_NEAR(back[i], y[i], 10 * q * kEps * std::sqrt(yn));

        // The largest eigenvalue by Lanczos.
        Mat lwork(vm::band_extreme_work_size(q, kd));
        const double big = std::max(lambda[0], -lambda[q - 1]);
        if (lambda[0] >= big) {
          EXPECT_NEAR(vm::band_largest_eigenvalue(q, kd, band.data(), lwork.data()), lambda[0],
                      1e-12 * top);
        }
        Mat factor(band.size()), inv(band.size());
        if (lambda[q - 1] < 0.0) {
          EXPECT_NE(vm::band_shifted_factor(q, kd, band.data(), 0.0, factor.data()), 0);
          continue;
        }
        // The smallest from the factor where B is clearly positive definite.
        if (lambda[q - 1] > 1e-6 * top) {
          ASSERT_EQ(vm::band_shifted_factor(q, kd, band.data(), 0.0, factor.data()), 0);
          EXPECT_NEAR(vm::band_smallest_eigenvalue(q, kd, band.data(), factor.data(), lwork.data()),
                      lambda[q - 1], 1e-12 * lambda[q - 1]);
        }
        // Shifted solves, RSS and trace for shifts below, at and above the
        // spectrum's scale: relative errors within q eps cond(A + nu I).
        for (double nu : {1e-8 * top, 1e-3 * top, top, 1e6 * top}) {
          SCOPED_TRACE(::testing::Message() << "nu=" << nu);
          ASSERT_EQ(vm::band_shifted_factor(q, kd, band.data(), nu, factor.data()), 0);
          Mat x = u;
          vm::band_shifted_solve(q, kd, factor.data(), x.data());
          const double tr = vm::band_inverse_trace(q, kd, factor.data(), inv.data());
          std::vector<long double> xr;
          long double trr = 0;
          dense_shifted_inverse(q, a0, lda, nu, y, &xr, &trr);
          const double cond = (lambda[0] + nu) / (lambda[q - 1] + nu);
          const double tol = std::max(1e-12, 10 * q * kEps * cond);
          // x back through Q_B against the dense solve, RSS by its norm.
          Mat r = x;
          vm::sym_band_apply(false, q, kd, 1, a.data(), lda, tau.data(), r.data(), q, awork.data(),
                             static_cast<int64_t>(awork.size()));
          long double xn = 0, rss = 0;
          for (int i = 0; i < q; ++i) xn += xr[i] * xr[i];
          for (int i = 0; i < q; ++i) {
            EXPECT_NEAR(r[i], (double)xr[i], tol * (double)std::sqrt(xn)) << "i=" << i;
            rss += (long double)(nu * x[i]) * (nu * x[i]);
          }
          const double rss_ref = (double)(nu * nu * xn);
          EXPECT_NEAR((double)rss, rss_ref, tol * rss_ref);
          EXPECT_NEAR(tr, (double)trr, tol * (double)trr);
          // x^T B x against the dense form.
          long double qf = 0;
          for (int i = 0; i < q; ++i)
            for (int j = 0; j < q; ++j) qf += (long double)x[i] * bd[i * q + j] * x[j];
          EXPECT_NEAR(vm::band_quad_form(q, kd, band.data(), x.data()), (double)qf,
                      1e-13 * top * (double)xn + 1e-13 * std::fabs((double)qf));
          // L^-1 on rows: L (L^-1 M) = M for a q x 3 block.
          Mat m(static_cast<size_t>(q) * 3), lm;
          for (double& v : m) v = dist(gen);
          lm = m;
          vm::band_lower_solve_rows(q, kd, factor.data(), 3, lm.data(), 3);
          for (int i = 0; i < q; ++i)
            for (int c = 0; c < 3; ++c) {
              long double s = 0, sa = 0;
              for (int k = std::max(0, i - kd); k <= i; ++k) {
                const long double t = (long double)factor[k * (kd + 1) + (i - k)] * lm[k * 3 + c];
                s += t;
                sa += std::fabs(t);
              }
              EXPECT_NEAR((double)s, m[i * 3 + c], 10 * (kd + 1) * kEps * (double)sa);
            }
        }
      }
    }
  }
}

}  // namespace
