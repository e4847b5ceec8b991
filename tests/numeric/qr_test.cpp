/*
 * Checks a Householder QR factorisation, the application of its Q^T and an upper triangular solve
 * by their mathematical properties, with a few small cases pinned exactly. Seeded random matrices
 * are factored in place; R is rebuilt from the upper triangle and a separate diagonal array, and
 * Q^T from the reflectors applied to the identity. Residuals are divided by matrix norm, size and
 * machine epsilon, so one bound serves shapes from 1x1 to 300x5. The factored array and its
 * diagonal array belong together: neither holds R alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "numeric/kernels.h"

namespace {

// 2^-52, the gap between 1.0 and the next double; the residual ratios below are counted in this
// unit.
constexpr double kEps = 2.220446049250313e-16;
constexpr double kTol14 = 1.110223024625157e-14;

std::vector<double> random_matrix(int m, int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> a(static_cast<size_t>(m) * n);
  for (double& v : a) v = dist(gen);
  return a;
}

double frob(const std::vector<double>& a) {
  double s = 0;
  for (double v : a) s += v * v;
  return std::sqrt(s);
}

// Q (m x m, by rows) from the factored matrix, by applying Q^T to the identity
// and transposing.
std::vector<double> form_qt(int m, int n, const std::vector<double>& f) {
  std::vector<double> qt(static_cast<size_t>(m) * m, 0.0), work(m);
  for (int i = 0; i < m; ++i) qt[i * m + i] = 1.0;
  // The fifth and sixth arguments are row strides: n for the factored matrix, m for the square
  // identity being overwritten.
  vm::qr_apply_qt(3, m, n, m, n, m, f.data(), qt.data(), work.data());
  return qt;  // Q^T by rows: column k of it is Q^T e_k
}

struct Shape {
  int m, n;
};
// GoogleTest finds this overload by argument-dependent lookup and prints 5x3 for a failing
// parameter instead of its raw bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.m << "x" << s.n; }
std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
  return std::to_string(info.param.m) + "x" + std::to_string(info.param.n);
}

class QrShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(QrShapes, ReproducesAAndGivesR) {
  const auto [m, n] = GetParam();
  const std::vector<double> a0 = random_matrix(m, n, 11 + m * 7 + n);
  std::vector<double> a = a0, rdiag(n);
  // R has only k nonzero rows. For 4x7, k is 4 and columns 4 to 6 lie wholly to the right of the
  // triangle.
  const int k = std::min(m, n);
  std::vector<double> b0 = random_matrix(m, 3, 5), b = b0;
  EXPECT_EQ(vm::qr_householder(m, n, 3, n, 3, kTol14, a.data(), b.data(), rdiag.data()), 0);

  // R with rdiag on its diagonal.
  std::vector<double> r(static_cast<size_t>(k) * n, 0.0);
  for (int i = 0; i < k; ++i) {
    // The diagonal must come from rdiag, because the factorisation leaves reflector data in the
    // diagonal places of a.
    r[i * n + i] = rdiag[i];
    for (int j = i + 1; j < n; ++j) r[i * n + j] = a[i * n + j];
  }
  const std::vector<double> qt = form_qt(m, n, a);
  // Q*R reproduces A; Q is orthogonal.
  std::vector<double> resid(static_cast<size_t>(m) * n);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      double s = 0;
      // Q(i, l) is read as qt[l * m + i], the transposed place. Stopping at k loses nothing, since
      // R would be zero in the rows below.
      for (int l = 0; l < k; ++l) s += qt[l * m + i] * r[l * n + j];
      resid[i * n + j] = s - a0[i * n + j];
    }
  }
  EXPECT_LT(frob(resid) / (frob(a0) * m * kEps), 10.0);
  double orth = 0;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) {
      double s = 0;
      for (int l = 0; l < m; ++l) s += qt[i * m + l] * qt[j * m + l];
      orth = std::max(orth, std::fabs(s - (i == j)));
    }
  }
  EXPECT_LT(orth / (m * kEps), 10.0);

  // qr_apply_qt on the original columns gives R, in both vector layouts.
  std::vector<double> c3 = a0, work(m);
  std::vector<double> c5(static_cast<size_t>(n) * m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) c5[j * m + i] = a0[i * n + j];
  EXPECT_EQ(vm::qr_apply_qt(3, m, n, n, n, n, a.data(), c3.data(), work.data()), 0);
  EXPECT_EQ(vm::qr_apply_qt(5, m, n, n, n, m, a.data(), c5.data(), work.data()), 0);
  // An absolute bound taken from the norm of the whole matrix, since entries that should be zero
  // allow no relative one.
  const double scale = frob(a0) * m * kEps * 10;
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) {
      // r has only k rows, so the test on i also prevents a read past its end when m exceeds n.
      const double want = i < k ? r[i * n + j] : 0.0;
      EXPECT_NEAR(c3[i * n + j], i <= j ? want : 0.0, scale) << i << "," << j;
      EXPECT_NEAR(c5[j * m + i], c3[i * n + j], scale);
    }
  }
  // The right-hand side became Q^T B.
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int l = 0; l < m; ++l) s += qt[i * m + l] * b0[l * 3 + j];
      EXPECT_NEAR(b[i * 3 + j], s, frob(b0) * m * kEps * 10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, QrShapes,
                         ::testing::Values(Shape{1, 1}, Shape{5, 3}, Shape{12, 12}, Shape{40, 6},
                                           Shape{300, 5}, Shape{4, 7}),
                         shape_name);

TEST(Qr, RankDeficientColumnAndSolve) {
  // Column 1 equals column 0.
  const int m = 6, n = 3;
  std::vector<double> a(m * n);
  for (int i = 0; i < m; ++i) {
    // With equal columns 0 and 1 the system has many solutions. Fixing the component of the
    // dependent column at zero leaves (2, 0, -0.5), which is how y is built.
    a[i * n + 0] = a[i * n + 1] = 1.0 + i;
    a[i * n + 2] = std::cos(i * 1.3);
  }
  std::vector<double> y(m);
  for (int i = 0; i < m; ++i) y[i] = 2.0 * a[i * n] - 0.5 * a[i * n + 2];
  std::vector<double> rdiag(n);
  EXPECT_EQ(vm::qr_householder(m, n, 1, n, 1, kTol14, a.data(), y.data(), rdiag.data()), 1);
  // Exact zeros are required here and in a, because the solve below has to recognise the pivot as
  // zero and not divide by a rounding remainder.
  EXPECT_EQ(rdiag[1], 0.0);
  EXPECT_EQ(a[1 * n + 1], 0.0);
  std::vector<double> x(n);
  EXPECT_EQ(vm::tri_solve_upper(n, 1, n, 1, 1, a.data(), y.data(), x.data(), rdiag.data()), 1);
  EXPECT_NEAR(x[0], 2.0, 1e-13);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_NEAR(x[2], -0.5, 1e-13);
}

TEST(Qr, ZeroLeadingElement) {
  std::vector<double> a = {0.0, 3.0, 4.0};  // 3 x 1
  std::vector<double> rdiag(1);
  EXPECT_EQ(vm::qr_householder(3, 1, 0, 1, 1, kTol14, a.data(), nullptr, rdiag.data()), 0);
  EXPECT_EQ(a[0], 1.0);  // beta = 1
  // The norm of (0, 3, 4) is 5. A zero leading element gives no sign to follow, and this pins the
  // outcome as the negated norm.
  EXPECT_DOUBLE_EQ(rdiag[0], -5.0);
}

TEST(TriSolveUpper, AgainstDirectProductAndInPlace) {
  const int n = 7, nrhs = 3;
  std::vector<double> r = random_matrix(n, n, 3);
  // Diagonal entries move from [-1, 1) to [3, 5), which keeps the system well conditioned enough
  // for the 1e-13 bounds.
  for (int i = 0; i < n; ++i) r[i * n + i] += 4.0;
  std::vector<double> xs = random_matrix(nrhs, n, 4);  // wanted solutions
  std::vector<double> b(n * nrhs);
  for (int i = 0; i < nrhs; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      // Only the upper triangle enters the product, while r is filled below the diagonal too; a
      // solver that read those entries would miss xs.
      for (int k = j; k < n; ++k) s += r[j * n + k] * xs[i * n + k];
      b[j * nrhs + i] = s;
    }
  std::vector<double> x(nrhs * n);
  // Right-hand sides are columns of b with stride nrhs, but solutions are rows of x with stride n.
  // With a null diagonal array the pivots come from r itself.
  EXPECT_EQ(vm::tri_solve_upper(n, nrhs, n, nrhs, n, r.data(), b.data(), x.data(), nullptr), 0);
  for (size_t k = 0; k < x.size(); ++k) EXPECT_NEAR(x[k], xs[k], 1e-13);
  // In place with one right-hand side.
  std::vector<double> v(n);
  for (int j = 0; j < n; ++j) v[j] = b[j * nrhs];
  EXPECT_EQ(vm::tri_solve_upper(n, 1, n, 1, 1, r.data(), v.data(), v.data(), nullptr), 0);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(v[j], xs[j], 1e-13);
  // A zero pivot gives a zero component and counts once per right-hand side.
  r[2 * n + 2] = 0.0;
  // One zero pivot with three right-hand sides is expected to return 1.
  EXPECT_EQ(vm::tri_solve_upper(n, nrhs, n, nrhs, n, r.data(), b.data(), x.data(), nullptr), 1);
  for (int i = 0; i < nrhs; ++i) EXPECT_EQ(x[i * n + 2], 0.0);
}

}  // namespace
