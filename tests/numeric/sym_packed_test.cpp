/*
 * Checks the factorisation and inversion of symmetric matrices that are stored as the upper
 * triangle packed by columns. A helper factors a copy and then inverts it, handing the pivot
 * record from one step to the next, and the result is compared with known inverses or multiplied
 * back against A. Singular pivots, and zero diagonals that force 2x2 pivot blocks, get cases of
 * their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numeric/kernels.h"

namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kTol = 1.110223024625157e-14;
using Vec = std::vector<double>;

// Swaps the indices below the diagonal, so (1, 2) and (2, 1) both map to 2 * 3 / 2 + 1 = 4.
long pk(int i, int j) { return i <= j ? (long)j * (j + 1) / 2 + i : (long)i * (i + 1) / 2 + j; }

Vec invert(int n, Vec ap, std::vector<int>* kpvt, int* count) {
  // -999 equals none of the pivot values that the small cases expect, so an entry left unset there
  // would show.
  kpvt->assign(n, -999);
  Vec work(n);
  *count = vm::sym_packed_factor(n, kTol, ap.data(), kpvt->data());
  // Works on the factored array and its pivots, so it has to follow the factorisation.
  vm::sym_packed_invert(n, ap.data(), kpvt->data(), work.data());
  return ap;
}

// ||A X - I||_F / (||A||_F ||X||_F n eps) for packed A and X.
double inverse_ratio(int n, const Vec& a, const Vec& x) {
  double r = 0, na = 0, nx = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double t = 0;
      for (int k = 0; k < n; ++k) t += a[pk(i, k)] * x[pk(k, j)];
      r += (t - (i == j)) * (t - (i == j));
      na += a[pk(i, j)] * a[pk(i, j)];
      nx += x[pk(i, j)] * x[pk(i, j)];
    }
  // Dividing by both norms allows for a larger residual when A is badly conditioned and X is
  // therefore large.
  return std::sqrt(r) / (std::sqrt(na) * std::sqrt(nx) * n * kEps);
}

TEST(SymPacked, SmallCases) {
  std::vector<int> kpvt;
  int count;
  // [[0, 1], [1, 0]] needs a 2x2 block and is its own inverse.
  Vec x = invert(2, {0, 1, 0}, &kpvt, &count);
  EXPECT_EQ(count, 0);
  // A 2x2 block marks both of its entries negative, whereas the 1x1 pivots below record a
  // zero-based index.
  EXPECT_EQ(kpvt, (std::vector<int>{-1, -1}));
  EXPECT_EQ(x, (Vec{0, 1, 0}));
  // Diagonal 4, -2, 1.
  x = invert(3, {4, 0, -2, 0, 0, 1}, &kpvt, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(kpvt, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(x, (Vec{0.25, 0, -0.5, 0, 0, 1}));
  // A positive diagonal with one entry below the tolerance.
  x = invert(3, {2, 0, 1e-15, 0, 0, 5}, &kpvt, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kpvt[1], 1);
  EXPECT_EQ(x[0], 0.5);
  EXPECT_EQ(x[5], 0.2);
  // n = 1.
  x = invert(1, {3}, &kpvt, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(kpvt[0], 0);
  EXPECT_DOUBLE_EQ(x[0], 1.0 / 3);
  invert(1, {1e-15}, &kpvt, &count);
  EXPECT_EQ(count, 1);
}

TEST(SymPacked, ExactlyZeroPivotDoesNotDivide) {
  // Row and column 1 are zero: singular position with a zero diagonal.
  std::vector<int> kpvt;
  int count;
  const Vec x = invert(3, {2, 0, 0, 1, 0, 3}, &kpvt, &count);
  EXPECT_EQ(count, 1);
  // The singular row and column of the result are plain zeros, not infinities.
  EXPECT_EQ(x[pk(1, 1)], 0.0);
  EXPECT_EQ(x[pk(0, 1)], 0.0);
  EXPECT_EQ(x[pk(1, 2)], 0.0);
  // The regular part is inverted: [[2, 1], [1, 3]]^-1 = [[3, -1], [-1, 2]]/5.
  EXPECT_NEAR(x[pk(0, 0)], 0.6, 1e-15);
  EXPECT_NEAR(x[pk(0, 2)], -0.2, 1e-15);
  EXPECT_NEAR(x[pk(2, 2)], 0.4, 1e-15);
}

TEST(SymPacked, IndefiniteMatricesNeedingTwoByTwoPivots) {
  for (int n : {2, 3, 5, 8, 17, 40}) {
    for (int variant = 0; variant < 3; ++variant) {
      std::mt19937_64 gen(n * 10 + variant);
      std::uniform_real_distribution<double> dist(-1, 1);
      Vec a(n * (n + 1) / 2);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i) {
          double v = dist(gen);
          // Variant 0 has a zero diagonal, variant 1 a diagonal below about 1e-3 in size, and
          // variant 2 leaves it at the scale of the other entries.
          if (i == j) v = variant == 0 ? 0.0 : (variant == 1 ? 1e-3 * v : v);
          a[pk(i, j)] = v;
        }
      std::vector<int> kpvt;
      int count;
      const Vec x = invert(n, a, &kpvt, &count);
      EXPECT_EQ(count, 0);
      EXPECT_LT(inverse_ratio(n, a, x), 30.0) << n << " " << variant;
      if (variant == 0) {
        bool two_by_two = false;
        // With a zero diagonal no 1x1 pivot is available at the first step, so at least one
        // negative entry must appear.
        for (int c : kpvt) two_by_two |= c < 0;
        EXPECT_TRUE(two_by_two);
      }
    }
  }
}

}  // namespace
