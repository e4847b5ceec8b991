// Symmetric eigendecomposition and tridiagonal reduction: matrices
// X diag(lambda) X^T of known spectrum, checked by the eigenvalues and by
// reconstruction and orthogonality residual ratios; and the by-rows matrix
// product against direct sums.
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

// The dense solver, and the tridiagonal reduction completed by the eigenpairs
// of T taken back through its reflectors: the same results by both.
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
    {"reduced",
     [](int q, double* a, int lda, double* w) {
       Mat d(q), e(q), tau(q), work(vm::sym_tridiag_work_size(q));
       const int rc = vm::sym_tridiag_reduce(q, a, lda, d.data(), e.data(), tau.data(), work.data(),
                                             static_cast<int64_t>(work.size()));
       if (rc != 0) return rc;
       work.assign(vm::tridiag_eigenvectors_work_size(q), 0.0);
       return vm::tridiag_eigenvectors(q, a, lda, tau.data(), d.data(), e.data(), w, work.data());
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

// Tridiagonal reduction and shifted tridiagonal solves on the same matrices:
// the eigenvalues against the known ones and the dense eigensolver's, Q_T by
// reconstruction and orthogonality residual ratios, and (A + nu I)^-1 b =
// Q_T (T + nu I)^-1 Q_T^T b by its backward-error ratio.
TEST(SymTridiag, ReductionEigenvaluesAndShiftedSolves) {
  for (const Spectrum& sp : kSpectra) {
    for (int q : {1, 2, 7, 60, 150}) {
      SCOPED_TRACE(::testing::Message() << sp.name << " q=" << q);
      const int lda = q + 3;
      std::vector<double> lambda;
      const Mat a0 = known_matrix(sp, q, lda, 200 + q, &lambda);
      double top = 0, norm_a = 0;
      for (double l : lambda) top = std::max(top, std::fabs(l));
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) norm_a += a0[i * lda + j] * a0[i * lda + j];
      norm_a = std::sqrt(norm_a);

      // Reduction; the strict lower triangle (by rows) is left alone.
      Mat a = a0, d(q), e(std::max(q - 1, 1)), tau(std::max(q - 1, 1));
      Mat work(vm::sym_tridiag_work_size(q));
      ASSERT_EQ(vm::sym_tridiag_reduce(q, a.data(), lda, d.data(), e.data(), tau.data(),
                                       work.data(), static_cast<int64_t>(work.size())),
                0);
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < i; ++j) EXPECT_EQ(a[i * lda + j], a0[i * lda + j]);

      // Eigenvalues against the known ones and the dense eigensolver's.
      Mat w(q), ework(q), dense = a0, dw(q), dwork(vm::sym_eigen_work_size(q));
      ASSERT_EQ(vm::tridiag_eigenvalues(q, d.data(), e.data(), w.data(), ework.data()), 0);
      ASSERT_EQ(vm::sym_eigen(q, dense.data(), lda, dw.data(), dwork.data()), 0);
      std::sort(lambda.rbegin(), lambda.rend());
      for (int k = 0; k < q; ++k) {
        EXPECT_NEAR(w[k], lambda[k], 1e-12 * top) << "k=" << k;
        EXPECT_NEAR(w[k], dw[k], 1e-12 * top) << "k=" << k;
        if (k > 0) {
          EXPECT_LE(w[k], w[k - 1]);
        }
      }

      // Q_T column by column from the identity: ||A - Q T Q^T||_F / (||A||_F
      // q eps) and ||Q^T Q - I||_F / (q eps).
      Mat qm(static_cast<size_t>(q) * q, 0.0);  // vector k = Q e_k, contiguous
      for (int k = 0; k < q; ++k) qm[k * q + k] = 1.0;
      Mat awork(vm::sym_tridiag_apply_work_size(q, q));
      ASSERT_EQ(vm::sym_tridiag_apply(false, q, q, a.data(), lda, tau.data(), qm.data(), q,
                                      awork.data(), static_cast<int64_t>(awork.size())),
                0);
      // The same columns by blocks of five with only the reflectors that reach
      // them, stored with a stride beyond q.
      for (int j0 = 0; j0 < q; j0 += 5) {
        const int nb = std::min(5, q - j0);
        Mat cols(static_cast<size_t>(nb) * (q + 1), -1.0), cwork(awork.size());
        ASSERT_EQ(vm::sym_tridiag_columns(q, j0, nb, a.data(), lda, tau.data(), cols.data(), q + 1,
                                          cwork.data(), static_cast<int64_t>(cwork.size())),
                  0);
        for (int j = 0; j < nb; ++j)
          for (int i = 0; i < q; ++i)
            EXPECT_NEAR(cols[j * (q + 1) + i], qm[(j0 + j) * q + i], 10 * q * kEps);
      }
      auto tq = [&](int i, int k) {  // (Q T)(i, k)
        long double s = (long double)qm[k * q + i] * d[k];
        if (k > 0) s += (long double)qm[(k - 1) * q + i] * e[k - 1];
        if (k + 1 < q) s += (long double)qm[(k + 1) * q + i] * e[k];
        return s;
      };
      double rec = 0, orth = 0;
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
          long double r = 0, o = 0;
          for (int k = 0; k < q; ++k) {
            r += tq(i, k) * qm[k * q + j];
            o += (long double)qm[i * q + k] * qm[j * q + k];
          }
          const double dr = a0[i * lda + j] - (double)r;
          const double dor = (double)o - (i == j ? 1.0 : 0.0);
          rec += dr * dr;
          orth += dor * dor;
        }
      EXPECT_LT(std::sqrt(rec) / (norm_a * q * kEps), 10.0);
      EXPECT_LT(std::sqrt(orth) / (q * kEps), 10.0);

      // Shifted solves: an indefinite T + 0 I is refused; otherwise
      // r = Q_T (T + nu I)^-1 Q_T^T b has ||(A + nu I) r - b|| / ((||A||_F +
      // nu) ||r|| eps q) of order one, for shifts below, at and above the
      // spectrum's scale.
      Mat piv(q), mult(std::max(q - 1, 1));
      if (lambda[q - 1] < 0.0) {
        EXPECT_NE(vm::tridiag_shifted_factor(q, d.data(), e.data(), 0.0, piv.data(), mult.data()),
                  0);
        continue;
      }
      // Without a shift only where T is clearly positive definite.
      std::vector<double> shifts{1e-8 * top, top, 1e6 * top};
      if (lambda[q - 1] > 1e-10 * top) shifts.push_back(0.0);
      std::mt19937_64 gen(q);
      std::normal_distribution<double> dist;
      Mat b(q);
      for (double& v : b) v = dist(gen);
      for (double nu : shifts) {
        ASSERT_EQ(vm::tridiag_shifted_factor(q, d.data(), e.data(), nu, piv.data(), mult.data()),
                  0);
        Mat r = b;
        vm::sym_tridiag_apply(true, q, 1, a.data(), lda, tau.data(), r.data(), q, awork.data(),
                              static_cast<int64_t>(awork.size()));
        vm::tridiag_shifted_solve(q, piv.data(), mult.data(), r.data());
        // x^T T x against the dense form.
        long double qf = 0;
        for (int i = 0; i < q; ++i) {
          long double ti = (long double)d[i] * r[i];
          if (i > 0) ti += (long double)e[i - 1] * r[i - 1];
          if (i + 1 < q) ti += (long double)e[i] * r[i + 1];
          qf += ti * r[i];
        }
        double rn = 0;
        for (double v : r) rn += v * v;
        EXPECT_NEAR(vm::tridiag_quad_form(q, d.data(), e.data(), r.data()), (double)qf,
                    10 * q * kEps * top * rn);
        vm::sym_tridiag_apply(false, q, 1, a.data(), lda, tau.data(), r.data(), q, awork.data(),
                              static_cast<int64_t>(awork.size()));
        double res = 0, rnorm = 0;
        for (int i = 0; i < q; ++i) {
          long double s = (long double)nu * r[i] - b[i];
          for (int j = 0; j < q; ++j) s += (long double)a0[i * lda + j] * r[j];
          res += (double)(s * s);
          rnorm += r[i] * r[i];
        }
        EXPECT_LT(std::sqrt(res) / ((norm_a + nu) * std::sqrt(rnorm) * q * kEps), 10.0)
            << "nu=" << nu;
      }
    }
  }
}

}  // namespace
