// Symmetric eigendecomposition: matrices X diag(lambda) X^T of known spectrum,
// checked by the eigenvalues and by reconstruction and orthogonality residual
// ratios; and the by-rows matrix product against direct sums.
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

TEST(SymEigen, KnownSpectraByResidualRatios) {
  for (const Spectrum& sp : kSpectra) {
    for (int q : {1, 2, 7, 60, 150}) {
      SCOPED_TRACE(::testing::Message() << sp.name << " q=" << q);
      const int lda = q + 3;  // a leading dimension beyond the order
      const Mat x = random_orthogonal(q, 100 + q);
      std::vector<double> lambda(q);
      for (int k = 0; k < q; ++k) lambda[k] = sp.value(k, q);
      Mat a0(static_cast<size_t>(q) * lda, 0.0);
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
          long double s = 0;
          for (int k = 0; k < q; ++k) s += (long double)x[i * q + k] * lambda[k] * x[j * q + k];
          a0[i * lda + j] = (double)s;
        }
      Mat a = a0, w(q), work(vm::sym_eigen_work_size(q));
      ASSERT_EQ(vm::sym_eigen(q, a.data(), lda, w.data(), work.data()), 0);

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

}  // namespace
