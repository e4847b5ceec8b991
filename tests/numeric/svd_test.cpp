/*
 * Checks a singular value decomposition by rebuilding A from its factors, by the orthogonality of
 * U and V, and by comparing squared singular values with eigenvalues of A^T A from a separate
 * solver. The input is copied into the array that the decomposition turns into U, so the untouched
 * original remains for the residuals. Matrices are stored by rows, and column k of U and V belongs
 * to s[k]. Small diagonal matrices pin exact order and signs, and further cases cover V stored
 * over A, V left out, and tiny entries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "numeric/kernels.h"

namespace {

constexpr double kEps = 2.220446049250313e-16;
using Mat = std::vector<double>;

Mat random_matrix(int m, int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist;
  Mat a(static_cast<size_t>(m) * n);
  for (double& v : a) v = dist(gen);
  return a;
}

double norm_f(const Mat& a) {
  double s = 0;
  for (double v : a) s += v * v;
  return std::sqrt(s);
}

// Random orthogonal matrix of order n (QR of a Gaussian matrix).
Mat random_orthogonal(int n, unsigned seed) {
  Mat a = random_matrix(n, n, seed), rdiag(n), q(static_cast<size_t>(n) * n, 0.0), work(n);
  // No right-hand side is passed, hence the zero count and null pointer. rdiag is not used
  // afterwards: the reflectors left in a are enough to build the orthogonal matrix.
  vm::qr_householder(n, n, 0, n, 1, 0.0, a.data(), nullptr, rdiag.data());
  for (int i = 0; i < n; ++i) q[i * n + i] = 1.0;
  // Applied to the identity this yields Q^T and not Q, which is just as orthogonal, so no
  // transposition is needed.
  vm::qr_apply_qt(3, n, n, n, n, n, a.data(), q.data(), work.data());
  return q;
}

// u keeps A's m x n shape even when m is less than n; v is n x n and s has n entries.
struct SvdResult {
  Mat u, v, s;
  int rc;
};

SvdResult run_svd(const Mat& a0, int m, int n) {
  // u starts as a copy of the input and is overwritten in place by the decomposition.
  SvdResult r{a0, Mat(static_cast<size_t>(n) * n), Mat(n), 0};
  Mat e(n), work(vm::svd_work_size(m, n));
  r.rc = vm::svd_decompose(m, n, r.u.data(), r.v.data(), r.s.data(), e.data(), n, work.data());
  return r;
}

// Eigenvalues of A^T A (decreasing) by the symmetric eigensolver: the squared
// singular values, found another way.
Mat gram_eigenvalues(const Mat& a, int m, int n) {
  Mat g(static_cast<size_t>(n) * n, 0.0), w(n), work(vm::sym_eigen_work_size(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int r = 0; r < m; ++r) g[i * n + j] += a[r * n + i] * a[r * n + j];
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The solver
  // overwrites g, which is local.
  EXPECT_EQ(vm::sym_eigen(n, g.data(), n, w.data(), work.data()), 0);
  return w;
}

// ||A - U S V^T||_F / (||A||_F max(m,n) eps), U taken as all n columns of A's array.
double reconstruction_ratio(const Mat& a0, int m, int n, const SvdResult& r) {
  Mat d(a0.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double t = 0;
      for (int k = 0; k < n; ++k) t += r.u[i * n + k] * r.s[k] * r.v[j * n + k];
      d[i * n + j] = t - a0[i * n + j];
    }
  // The floor of 1e-300 keeps the ratio from becoming 0/0 for a zero matrix.
  return norm_f(d) / (std::max(norm_f(a0), 1e-300) * std::max(m, n) * kEps);
}

// max |X^T X - I| over the first ncol columns of the by-rows matrix X, / (rows eps).
double orthogonality_ratio(const Mat& x, int rows, int ld, int ncol) {
  double worst = 0;
  for (int i = 0; i < ncol; ++i)
    for (int j = 0; j < ncol; ++j) {
      double t = 0;
      // The stride ld is separate from ncol so that leading columns of a wider array can be
      // checked: for 3x5, U has stride 5 and three columns are tested.
      for (int r = 0; r < rows; ++r) t += x[r * ld + i] * x[r * ld + j];
      worst = std::max(worst, std::fabs(t - (i == j)));
    }
  return worst / (rows * kEps);
}

struct Shape {
  int m, n;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.m << "x" << s.n; }
std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  return std::to_string(info.param.m) + "x" + std::to_string(info.param.n);
}
class SvdShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(SvdShapes, RandomMatrix) {
  const auto [m, n] = GetParam();
  const Mat a0 = random_matrix(m, n, 100 + m * 31 + n);
  const SvdResult r = run_svd(a0, m, n);
  // Fatal, since the factors mean nothing to the checks below if the decomposition reports
  // failure.
  ASSERT_EQ(r.rc, 0);
  EXPECT_LT(reconstruction_ratio(a0, m, n, r), 20.0);
  EXPECT_LT(orthogonality_ratio(r.v, n, n, n), 20.0);
  // At most min(m, n) columns of U can be orthonormal: five vectors of length 3 cannot be mutually
  // orthogonal.
  EXPECT_LT(orthogonality_ratio(r.u, m, n, std::min(m, n)), 20.0);
  for (int k = 0; k + 1 < n; ++k) EXPECT_GE(r.s[k], r.s[k + 1]);
  const Mat lambda = gram_eigenvalues(a0, m, n);
  // Errors in the eigenvalues of A^T A scale with the largest one, so the bound is relative to
  // s[0] squared and small values are checked only absolutely.
  const double top = r.s[0] * r.s[0];
  for (int k = 0; k < n; ++k)
    EXPECT_NEAR(r.s[k] * r.s[k], lambda[k], 50 * kEps * top * std::max(m, n)) << k;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SvdShapes,
                         ::testing::Values(Shape{1, 1}, Shape{2, 2}, Shape{5, 3}, Shape{3, 5},
                                           Shape{40, 40}, Shape{90, 37}, Shape{33, 70},
                                           Shape{230, 230}),
                         shape_name);

TEST(Svd, IllConditionedKnownSingularValues) {
  for (int n : {20, 120}) {
    const Mat q1 = random_orthogonal(n, 7), q2 = random_orthogonal(n, 8);
    Mat sigma(n), a(static_cast<size_t>(n) * n, 0.0);
    // Runs evenly in the exponent from 1 at k = 0 to 1e-15 at k = n - 1. The divisor requires n of
    // at least 2.
    for (int k = 0; k < n; ++k) sigma[k] = std::pow(10.0, -15.0 * k / (n - 1));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double t = 0;
        for (int k = 0; k < n; ++k) t += q1[i * n + k] * sigma[k] * q2[j * n + k];
        a[i * n + j] = t;
      }
    const SvdResult r = run_svd(a, n, n);
    ASSERT_EQ(r.rc, 0);
    EXPECT_LT(reconstruction_ratio(a, n, n, r), 20.0);
    EXPECT_LT(orthogonality_ratio(r.u, n, n, n), 20.0);
    EXPECT_LT(orthogonality_ratio(r.v, n, n, n), 20.0);
    // The bound is absolute: for n = 20 it is about 8.9e-14, so singular values well below that
    // only have to come out near zero.
    for (int k = 0; k < n; ++k) EXPECT_NEAR(r.s[k], sigma[k], 20 * n * kEps) << k;
  }
}

TEST(Svd, DiagonalSignsAndOrder) {
  const Mat a0 = {1, 0, 0, 0, -3, 0, 0, 0, 2};
  const SvdResult r = run_svd(a0, 3, 3);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.s, (Mat{3, 2, 1}));
  // U and V by rows; column k belongs to s[k].
  EXPECT_EQ(r.u, (Mat{0, 0, 1, 1, 0, 0, 0, 1, 0}));
  // The minus sign of -3 is carried by V: column 0 is e_1 in U and -e_1 in V, and 3 * 1 * -1 gives
  // back -3.
  EXPECT_EQ(r.v, (Mat{0, 0, 1, -1, 0, 0, 0, 1, 0}));
}

TEST(Svd, EqualValuesKeepTheirOrder) {
  const Mat a0 = {1, 0, 0, 0, 1, 0, 0, 0, 2};
  const SvdResult r = run_svd(a0, 3, 3);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.s, (Mat{2, 1, 1}));
  // Columns come out as e_2, e_1, e_0, which matches one exchange of the first and last columns;
  // the middle one stays put.
  EXPECT_EQ(r.u, (Mat{0, 0, 1, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(r.v, r.u);
}

TEST(Svd, ZeroMatrix) {
  const Mat a0(12, 0.0);
  const SvdResult r = run_svd(a0, 4, 3);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.s, (Mat{0, 0, 0}));
}

TEST(Svd, StorageModes) {
  const int m = 30, n = 12;
  const Mat a0 = random_matrix(m, n, 5);
  const SvdResult ref = run_svd(a0, m, n);
  Mat work(vm::svd_work_size(m, n));
  // V over A's array, no U.
  Mat a = a0, s(n), e(n);
  // The same pointer serves as input and as V. The n x n result fits because m is at least n, and
  // it occupies the first n rows.
  ASSERT_EQ(vm::svd_decompose(m, n, a.data(), a.data(), s.data(), e.data(), n, work.data()), 0);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(s[k], ref.s[k], 1e-13 * ref.s[0]);
    // Absolute values are compared because a singular vector is determined only up to its sign.
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(std::fabs(a[i * n + k]), std::fabs(ref.v[i * n + k]), 1e-10);
  }
  // U in A, no V.
  a = a0;
  ASSERT_EQ(vm::svd_decompose(m, n, a.data(), nullptr, s.data(), e.data(), n, work.data()), 0);
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(s[k], ref.s[k], 1e-13 * ref.s[0]);
    for (int i = 0; i < m; ++i)
      EXPECT_NEAR(std::fabs(a[i * n + k]), std::fabs(ref.u[i * n + k]), 1e-10);
  }
}

TEST(Svd, TinyEntriesBecomeExactZeros) {
  // Rank-one matrix u v^T with some exact and some tiny (1e-15) entries.
  const int m = 4, n = 3;
  const Mat u = {1, 1e-16, 2, 0}, v = {3, 0, 1e-17};
  Mat a0(m * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) a0[i * n + j] = u[i] * v[j];
  const SvdResult r = run_svd(a0, m, n);
  ASSERT_EQ(r.rc, 0);
  // Scaled to unit length, the 1e-16 in u would be about 4.5e-17, yet exactly 0.0 is required.
  // Only column 0 is examined, as the matrix has rank one.
  EXPECT_EQ(r.u[1 * n + 0], 0.0);
  EXPECT_EQ(r.u[3 * n + 0], 0.0);
  EXPECT_EQ(r.v[1 * n + 0], 0.0);
  EXPECT_EQ(r.v[2 * n + 0], 0.0);
  EXPECT_GT(r.u[0], 0.0);  // positive sum keeps the sign
}

}  // namespace
