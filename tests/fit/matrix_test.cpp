// Small dense-matrix routines of the fit, checked against direct computations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "numeric/kernels.h"

namespace {

using vm::apply_q;
using vm::cholesky_pivoted;
using vm::mat_vec;
using vm::packed_quad_forms;
using vm::permute_rows;
using vm::tri_solve;

// A fixed seed repeats the same values on every run with a given standard library, and the tests
// pass different seeds so that their inputs are not copies of one another.
std::vector<double> random_vec(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(g);
  return v;
}

TEST(FitMatrix, MatVecBothDirectionsAndChecks) {
  // The row stride ld is 5 while only n = 4 columns take part, so row 1 starts at a[5] and a
  // routine that stepped by n would read the wrong entries.
  const int m = 3, n = 4, ld = 5;
  std::vector<double> a = random_vec(m * ld, 1), x = random_vec(n, 2), xt = random_vec(m, 3);
  // The nonzero starting values make the scaling of the old output visible: y must keep 0.5 * 1.0,
  // while the 2.0 in yt has to vanish under its factor 0.0.
  std::vector<double> y(m, 1.0), yt(n, 2.0);
  ASSERT_EQ(mat_vec(0, m, n, 2.0, a.data(), ld, x.data(), 1, 0.5, y.data(), 1), 0);
  ASSERT_EQ(mat_vec(1, m, n, -1.0, a.data(), ld, xt.data(), 1, 0.0, yt.data(), 1), 0);
  for (int i = 0; i < m; ++i) {
    long double s = 0;
    for (int j = 0; j < n; ++j) s += (long double)a[i * ld + j] * x[j];
    EXPECT_NEAR(y[i], 0.5 + 2.0 * (double)s, 1e-14);
  }
  for (int j = 0; j < n; ++j) {
    long double s = 0;
    for (int i = 0; i < m; ++i) s += (long double)a[i * ld + j] * xt[i];
    EXPECT_NEAR(yt[j], -(double)s, 1e-14);
  }
  // Each row spoils one argument, and rc is the code expected for it. In the third row ld = 2 is
  // shorter than the n = 3 entries of a row; the last two rows use negative strides.
  struct Bad {
    int m, n, ld, incx, incy, rc;
  } bad[] = {{-1, 2, 2, 1, 1, -1},
             {2, -1, 2, 1, 1, -2},
             {2, 3, 2, 1, 1, -6},
             {2, 2, 2, -1, 1, -8},
             {2, 2, 2, 1, -1, -11}};
  for (const Bad& b : bad) {
    // The output factor is 0.0 here, so a call that scaled y before checking its arguments would
    // leave 0 instead of 7 in the first entry.
    std::vector<double> yy(4, 7.0);
    EXPECT_EQ(mat_vec(0, b.m, b.n, 1.0, a.data(), b.ld, x.data(), b.incx, 0.0, yy.data(), b.incy),
              b.rc);
    EXPECT_EQ(yy[0], 7.0);  // untouched
  }
}

// A = G G^T of rank r: P^T A P = R^T R on the factored columns, n - r left.
TEST(FitMatrix, PivotedCholeskyFullAndDeficientRank) {
  // G is n x r, so r = 5 gives a full-rank A and r = 3 a singular one; the seed moves with r.
  for (int r : {5, 3}) {
    const int n = 5;
    std::vector<double> g = random_vec(n * r, 10 + r), a(n * n), a0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < r; ++k) s += g[i * r + k] * g[j * r + k];
        a[i * n + j] = s;
      }
    if (r < n) {
      // Exact rank deficiency: zero the trailing part so round-off cannot
      // leave tiny positive pivots.
      for (int i = 0; i < n; ++i) a[i * n + n - 1] = a[(n - 1) * n + i] = 0.0;
    }
    // The factorization overwrites a with R, so the original is kept for the comparison.
    a0 = a;
    std::vector<double> work(n);
    std::vector<int> piv(n);
    const int left = cholesky_pivoted(n, n, a.data(), work.data(), piv.data());
    const int rank = n - left;
    if (r == n) {
      ASSERT_EQ(left, 0);
    } else {
      // Only a lower bound holds. The zeroed row and column guarantee one zero pivot, but the
      // first four rows still have rank 3, and round-off there may leave a small positive pivot,
      // so left can be 1 as well as 2.
      ASSERT_GE(left, 1);
    }
    // Check A(piv[i], piv[j]) = sum_k R(k, i) R(k, j) over the factored rows.
    for (int i = 0; i < rank; ++i)
      for (int j = i; j < rank; ++j) {
        double s = 0;
        // R is upper triangular and i <= j, so terms beyond k = i are zero by definition; stopping
        // there also avoids reading the entries below the diagonal, which are not part of R.
        for (int k = 0; k <= i; ++k) s += a[k * n + i] * a[k * n + j];
        // The entries of piv count from 1, hence the two subtractions.
        EXPECT_NEAR(s, a0[(piv[i] - 1) * n + (piv[j] - 1)], 1e-12);
      }
    // The pivots are a permutation.
    std::vector<int> sorted(piv);
    std::sort(sorted.begin(), sorted.end());
    // All n entries are checked, including those past the rank, so columns that were never
    // factored must be listed too.
    for (int i = 0; i < n; ++i) EXPECT_EQ(sorted[i], i + 1);
  }
}

TEST(FitMatrix, TriSolveBothJobs) {
  const int n = 4, ld = 6;
  std::vector<double> r = random_vec(n * ld, 20);
  // Diagonals 2, 3, 4, 5 against off-diagonal entries of magnitude at most 1 keep the system well
  // conditioned, which the 1e-14 bound below relies on.
  for (int i = 0; i < n; ++i) r[i * ld + i] = 2.0 + i;
  const std::vector<double> x = random_vec(n, 21);
  for (int job : {0, 1}) {
    std::vector<double> b(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) {
        // Job 0 multiplies by the upper triangle R, job 1 by its transpose, reading r[k * ld + i]
        // for row i. The part below the diagonal holds random values that never enter b, so a
        // solver that touched it would miss x.
        const double rik =
            job == 0 ? (k >= i ? r[i * ld + k] : 0.0) : (i >= k ? r[k * ld + i] : 0.0);
        b[i] += rik * x[k];
      }
    // The solution replaces the right-hand side in b.
    ASSERT_EQ(tri_solve(job, n, r.data(), ld, b.data()), 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b[i], x[i], 1e-14);
  }
  std::vector<double> b(n);
  // One argument is wrong per call: a job other than 0 or 1, a negative order, and a stride of 3
  // for rows of 4.
  EXPECT_EQ(tri_solve(2, n, r.data(), ld, b.data()), -2);
  EXPECT_EQ(tri_solve(0, -1, r.data(), ld, b.data()), -4);
  EXPECT_EQ(tri_solve(0, n, r.data(), n - 1, b.data()), -6);
}

// apply_q is the inverse of qr_apply_qt on the same factors.
TEST(FitMatrix, ApplyQUndoesQt) {
  const int m = 7, k = 3;
  std::vector<double> a = random_vec(m * k, 30), rdiag(k), work(m);
  // The reflectors stay in a, and both later calls read them from there; the null pointer goes
  // with a count of 0 right-hand sides.
  vm::qr_householder(m, k, 0, k, 1, 1e-14, a.data(), nullptr, rdiag.data());
  const std::vector<double> v0 = random_vec(m, 31);
  std::vector<double> v = v0;
  // This turns v into Q^T v0 in place, and apply_q then multiplies by Q. Since Q Q^T = I, the
  // round trip must return v0; reflectors applied in the wrong order in either step would break
  // it.
  vm::qr_apply_qt(5, m, k, 1, k, m, a.data(), v.data(), work.data());
  ASSERT_EQ(apply_q(m, k, k, a.data(), v.data()), 0);
  for (int i = 0; i < m; ++i) EXPECT_NEAR(v[i], v0[i], 1e-14);
}

TEST(FitMatrix, PackedQuadForms) {
  const int n = 4, na = 3;
  std::vector<double> full = random_vec(n * n, 40), packed;
  // Mirroring the lower triangle upward makes full symmetric, so it describes the same matrix as
  // the packed copy.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) full[j * n + i] = full[i * n + j];
  // The lower triangle is stored row by row, which puts entry (i, j) at i(i+1)/2 + j; entry (2, 1)
  // lands at index 4.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) packed.push_back(full[i * n + j]);
  const std::vector<double> b = random_vec(n * na, 41);
  // The columns of the n x na array b are the vectors, and out takes the lower triangle of B^T A
  // B, 6 values for na = 3.
  std::vector<double> out(na * (na + 1) / 2), work(n), one(1);
  packed_quad_forms(packed.data(), n, b.data(), na, out.data(), work.data());
  // pos follows the packed order (0,0), (1,0), (1,1), (2,0) and so on, so it must advance once per
  // pair.
  int pos = 0;
  for (int k = 0; k < na; ++k)
    for (int l = 0; l <= k; ++l) {
      long double s = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          s += (long double)b[i * na + l] * full[i * n + j] * b[j * na + k];
      EXPECT_NEAR(out[pos++], (double)s, 1e-13);
    }
  std::vector<double> x = random_vec(n, 42);
  // With a single vector the routine is called without scratch space, so this case has to work
  // with a null work pointer.
  packed_quad_forms(packed.data(), n, x.data(), 1, one.data(), nullptr);
  long double s = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) s += (long double)x[i] * full[i * n + j] * x[j];
  EXPECT_NEAR(one[0], (double)s, 1e-13);
}

TEST(FitMatrix, PermuteRowsAndInverse) {
  const int n = 6, stride = 2;
  std::vector<int> perm = {3, 1, 6, 2, 5, 4};
  std::vector<double> a(n * stride);
  for (int i = 0; i < n; ++i) a[i * stride] = 10 + i, a[i * stride + 1] = -1;
  std::vector<double> b = a;
  // The stride of 2 restricts the move to the first column. perm counts from 1 and names the
  // source row: perm[0] = 3 brings the value 12 to the top. Passing 1 instead of 0 below runs the
  // inverse.
  permute_rows(b.data(), n, perm.data(), 0, stride);
  for (int i = 0; i < n; ++i) EXPECT_EQ(b[i * stride], a[(perm[i] - 1) * stride]);
  for (int i = 0; i < n; ++i) EXPECT_EQ(b[i * stride + 1], -1);  // other column untouched
  permute_rows(b.data(), n, perm.data(), 1, stride);
  EXPECT_EQ(a, b);
  EXPECT_EQ(perm, (std::vector<int>{3, 1, 6, 2, 5, 4}));  // signs restored
}

TEST(FitMatrix, WeightedDotAndSwap) {
  const double a[] = {1, 2}, b[] = {3, 4}, s[] = {1, 2};
  // The denominators are s[i]^2 + 1, that is 2 and 5, giving 1.5 + 1.6 = 3.1.
  EXPECT_DOUBLE_EQ(vm::weighted_dot(a, b, s, 1.0, 2), 3.0 / 2.0 + 8.0 / 5.0);
  double x[] = {1, 0, 2, 0}, y[] = {5, 6};
  // Stride 2 in x pairs x[0] with y[0] and x[2] with y[1]; the zeros between are skipped.
  vm::swap_strided(2, x, 2, y, 1);
  EXPECT_EQ(x[0], 5);
  EXPECT_EQ(x[2], 6);
  EXPECT_EQ(y[1], 2);
}

// The reduced penalty Q2^T K Q2 of a thin-plate fit (m = 2) on n points in the
// plane: b (n x n) holds Q^T K Q, t the factors of the null-space matrix.
struct ReducedPenalty {
  // x holds coordinate pairs, so n is half its length. p = 3 counts the polynomials 1, x and y,
  // which a plane penalty with m = 2 leaves free.
  int n, p = 3;
  std::vector<double> t, b, rdiag;
  explicit ReducedPenalty(const std::vector<double>& x) : n(static_cast<int>(x.size() / 2)) {
    t.resize(n * p);
    b.resize(n * n);
    rdiag.resize(p);
    std::vector<double> work(n);
    int start[2];
    // Fatal assertions return from the enclosing function and cannot be used in a constructor, so
    // a failure here is recorded but the construction goes on.
    EXPECT_EQ(vm::build_null_space_matrix(2, n, 2, x.data(), nullptr, 0, p, t.data(), 0, start), 0);
    EXPECT_EQ(vm::semi_kernel_matrix(2, n, 2, x.data(), n, x.data(), b.data()), 0);
    // Factoring t also applies Q^T to the columns of b. The next call applies it to the rows,
    // which completes Q^T K Q; it needs the reflectors left in t, so the order is fixed.
    vm::qr_householder(n, p, n, p, n, 1.110223024625157e-14, t.data(), b.data(), rdiag.data());
    vm::qr_apply_qt(5, n, p, n, p, n, t.data(), b.data(), work.data());
  }
  // The block starts at row p, column p and keeps the row stride n: for n = 40 that is offset 123
  // and size 37 x 37. The eigensolver overwrites it with eigenvectors.
  double* b22() { return b.data() + p * n + p; }
};

// "clusters" alternates the points between two clumps of half-width 1e-3 around (0, 0) and (1, 0);
// "near_duplicate" puts the second point 1e-9 beside the first, which makes the penalty nearly
// singular. Other names leave the uniform points as drawn.
std::vector<double> point_set(const char* kind, int n) {
  std::vector<double> x = random_vec(2 * n, 50);
  if (std::string(kind) == "clusters") {
    for (int i = 0; i < n; ++i) {
      x[2 * i] = (i % 2) + 1e-3 * x[2 * i];
      x[2 * i + 1] = 1e-3 * x[2 * i + 1];
    }
  } else if (std::string(kind) == "near_duplicate") {
    x[2] = x[0] + 1e-9;
    x[3] = x[1];
  }
  return x;
}

// The symmetric eigensolver against the Cholesky factor's singular value
// decomposition (both give B22 = evecs diag(s^2) evecs^T), and by residual
// ratios where the factor does not exist.
TEST(FitMatrix, ReducedPenaltyEigenAgainstCholeskySvd) {
  for (const char* kind : {"uniform", "clusters", "near_duplicate"}) {
    SCOPED_TRACE(kind);
    ReducedPenalty rp(point_set(kind, 40));
    const int n = rp.n, q = n - rp.p;
    const std::vector<double> b0 = rp.b;
    std::vector<double> s(q), work(vm::penalty_eigen_work_size(q));
    ASSERT_EQ(vm::reduced_penalty_eigen(rp.b22(), n, q, s.data(), work.data()), 0);
    // The s are square roots of the eigenvalues in descending order, as checked below, so this is
    // the largest eigenvalue.
    const double top = s[0] * s[0];
    double norm_b = 0, rec = 0, orth = 0;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        const double bij = b0[(rp.p + i) * n + rp.p + j];
        long double r = 0, o = 0;
        for (int k = 0; k < q; ++k) {
          // Eigenvectors are columns: r rebuilds entry (i, j) from them, while o is the product of
          // columns i and j and should equal the identity.
          r += (long double)rp.b22()[i * n + k] * s[k] * s[k] * rp.b22()[j * n + k];
          o += (long double)rp.b22()[k * n + i] * rp.b22()[k * n + j];
        }
        norm_b += bij * bij;
        rec += std::pow((double)r - bij, 2);
        orth += std::pow((double)o - (i == j ? 1.0 : 0.0), 2);
      }
    constexpr double eps = 2.220446049250313e-16;
    // Dividing by the norm, the order and eps makes the bound independent of scale and size. For q
    // = 37 the orthogonality check below allows about 2.5e-13.
    EXPECT_LT(std::sqrt(rec) / (std::sqrt(norm_b) * q * eps), 30.0);
    EXPECT_LT(std::sqrt(orth) / (q * eps), 30.0);
    for (int k = 1; k < q; ++k) EXPECT_LE(s[k], s[k - 1]);

    // The factor route, where the pivoted Cholesky completes.
    std::vector<double> l(q * q), cwork(q), e(q), sv(q), svd_work(vm::svd_work_size(q, q));
    std::vector<int> piv(q);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) l[i * q + j] = b0[(rp.p + i) * n + rp.p + j];
    // A nonzero return means some rows were left unfactored, so this point set ends with the
    // residual checks. The pivots are not needed afterwards, because a symmetric permutation keeps
    // the eigenvalues.
    if (cholesky_pivoted(q, q, l.data(), cwork.data(), piv.data()) != 0) continue;
    // R is transposed into a lower factor L and the upper part cleared, since the decomposition
    // reads the full square. The permuted block is L L^T, so the squared singular values are its
    // eigenvalues.
    for (int i = 0; i < q; ++i)
      for (int j = i + 1; j < q; ++j) {
        l[j * q + i] = l[i * q + j];
        l[i * q + j] = 0.0;
      }
    ASSERT_EQ(vm::svd_decompose(q, q, l.data(), nullptr, sv.data(), e.data(), q, svd_work.data()),
              0);
    // The tolerance scales with the largest eigenvalue because the small ones are determined only
    // to that absolute accuracy.
    for (int k = 0; k < q; ++k) EXPECT_NEAR(s[k] * s[k], sv[k] * sv[k], 1e-12 * top) << k;
  }
}

TEST(FitMatrix, ReducedPenaltyEigenRefusesIndefinite) {
  ReducedPenalty rp(point_set("uniform", 12));
  const int n = rp.n, q = n - rp.p;
  // With a positive first entry c, the first pass turns it into -c, and fabs keeps the shift at 2c
  // for the other rows. A negative diagonal entry rules out a positive semi-definite matrix.
  for (int i = 0; i < q; ++i) rp.b22()[i * n + i] -= 2.0 * std::fabs(rp.b22()[0]);
  std::vector<double> s(q), work(vm::penalty_eigen_work_size(q));
  EXPECT_EQ(vm::reduced_penalty_eigen(rp.b22(), n, q, s.data(), work.data()), 1);
  EXPECT_EQ(vm::reduced_penalty_eigen(rp.b22(), n, q, s.data(), nullptr), -1);
}

// The rank-p update gives the basis that applying every reflector gives, and
// the hat diagonal from it equals the one read off that dense basis.
TEST(FitMatrix, HatBasisUpdateAndDiagonal) {
  ReducedPenalty rp(point_set("uniform", 30));
  const int n = rp.n, p = rp.p, q = n - p;
  std::vector<double> s(q), work(vm::penalty_eigen_work_size(q));
  ASSERT_EQ(vm::reduced_penalty_eigen(rp.b22(), n, q, s.data(), work.data()), 0);
  std::vector<double> z(n * n), g(p * n), hwork(n), diag(n);
  vm::form_hat_basis(rp.t.data(), n, p, rp.b22(), n, z.data(), hwork.data());
  vm::hat_basis_update(rp.t.data(), n, p, rp.b22(), n, g.data());
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j) {
      // m begins as the block-diagonal matrix of the identity and the eigenvectors, and the loop
      // subtracts the product of the reflector columns with g. The limit c <= k skips the entries
      // of t above the diagonal, which belong to R.
      double m = k < p ? (j == k ? 1.0 : 0.0) : (j >= p ? rp.b22()[(k - p) * n + j - p] : 0.0);
      for (int c = 0; c < p && c <= k; ++c) m -= rp.t[k * p + c] * g[c * n + j];
      EXPECT_NEAR(m, z[k * n + j], 1e-13) << k << "," << j;
    }
  // Setting nu to an eigenvalue gives that direction the weight 1/2, and l = q - 2 leaves out the
  // two smallest, so the truncation is exercised too.
  const double nu = s[3] * s[3];
  const int l = q - 2;
  vm::hat_diagonal(rp.t.data(), g.data(), rp.b22(), n, p, s.data(), l, nu, diag.data(),
                   hwork.data());
  for (int k = 0; k < n; ++k) {
    double a = 0;
    // The p null-space columns are not penalized and count with weight 1; the others are damped by
    // s^2 / (s^2 + nu).
    for (int j = 0; j < p; ++j) a += z[k * n + j] * z[k * n + j];
    for (int j = 0; j < l; ++j)
      a += s[j] * s[j] / (s[j] * s[j] + nu) * std::pow(z[k * n + p + j], 2);
    EXPECT_NEAR(diag[k], a, 1e-13) << k;
  }
}

}  // namespace

namespace {

// The reduced penalty's eigen-decomposition: a positive semi-definite matrix
// whose null direction comes out slightly negative or positive in rounding is
// decomposed (B = E diag(s^2) E^T, the null direction with s = 0); a matrix
// negative beyond rounding is refused.
TEST(FitMatrix, ReducedPenaltyNullDirectionAndIndefinite) {
  const int q = 4;
  // B = V diag(lam) V^T with an orthonormal V from a QR of a random matrix.
  std::vector<double> v = random_vec(q * q, 77);
  for (int j = 0; j < q; ++j) {  // Gram-Schmidt on the columns
    for (int k = 0; k < j; ++k) {
      // The product uses the column as already reduced by the earlier k, which loses less
      // orthogonality to rounding than projecting the original column.
      double dot = 0;
      for (int i = 0; i < q; ++i) dot += v[i * q + j] * v[i * q + k];
      for (int i = 0; i < q; ++i) v[i * q + j] -= dot * v[i * q + k];
    }
    double nrm = 0;
    for (int i = 0; i < q; ++i) nrm += v[i * q + j] * v[i * q + j];
    for (int i = 0; i < q; ++i) v[i * q + j] /= std::sqrt(nrm);
  }
  // Next to a largest eigenvalue of 4, a value of 1e-17 of either sign is below double rounding
  // and has to pass, while -1e-3 is far beyond it and must return 1.
  struct Case {
    double smallest;
    int rc;
  } cases[] = {{1e-3, 0}, {-1e-17, 0}, {1e-17, 0}, {-1e-3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smallest);
    const double lam[q] = {4.0, 2.0, 1.0, c.smallest};
    std::vector<double> b(q * q, 0.0);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j)
        for (int k = 0; k < q; ++k) b[i * q + j] += v[i * q + k] * lam[k] * v[j * q + k];
    const std::vector<double> b0 = b;
    std::vector<double> s(q), work(vm::penalty_eigen_work_size(q));
    ASSERT_EQ(vm::reduced_penalty_eigen(b.data(), q, q, s.data(), work.data()), c.rc);
    if (c.rc != 0) continue;
    // Rounding of about 1e-16 in a zero eigenvalue becomes 1e-8 after the square root, hence the
    // wide 1e-7 below. For the 1e-3 case the expected value is about 0.0316.
    const double want_last = c.smallest > 1e-10 ? std::sqrt(c.smallest) : 0.0;
    EXPECT_NEAR(s[3], want_last, 1e-7);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s[k] * s[k], lam[k], 1e-12);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        double e = 0;
        for (int k = 0; k < q; ++k) e += b[i * q + k] * s[k] * s[k] * b[j * q + k];
        EXPECT_NEAR(e, b0[i * q + j], 1e-12);
      }
  }
}

}  // namespace
