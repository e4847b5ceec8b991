/*
 * Compares double-precision normal-distribution functions with long double references built on the
 * standard erf, erfc and log1p. The reference distribution function comes from erfc, the reference
 * quantile inverts it by bisection, and most tests bound the relative error between result and
 * reference. Where a value approaches zero or cancels, the bound becomes absolute or a mix of
 * both. The references carry extra digits only on platforms where long double is wider than
 * double.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/kernels.h"

namespace {

using LD = long double;
const LD kSqrt2 = std::sqrt((LD)2);
const LD kSqrt2Pi = std::sqrt(2 * acosl(-1));

// Taking erfc of -x keeps full relative precision in the lower tail; forming 1 minus the upper
// tail would cancel almost everything at x = -8.
LD cdf_ld(LD x) { return 0.5L * std::erfc(-x / kSqrt2); }

// Quantile by bisection on the long-double distribution function.
LD quantile_ld(LD p) {
  // The bracket must contain every quantile asked for: p = 1e-200 lies near -30 and p = 0.999999
  // near 4.75. The 200 halvings of a width of 50 go past the resolution of long double.
  LD lo = -40, hi = 10;
  for (int i = 0; i < 200; ++i) {
    const LD mid = 0.5L * (lo + hi);
    (cdf_ld(mid) < p ? lo : hi) = mid;
  }
  return 0.5L * (lo + hi);
}

// want must not be zero, so callers handle such points separately.
double rel(double got, LD want) { return std::fabs((LD)got - want) / std::fabs(want); }

TEST(ErrorFunctions, AgainstLongDouble) {
  // Some inputs lie on and right next to 0.46875 and 4, where a jump between neighbouring results
  // would show.
  const double xs[] = {-30,   -6.5, -4.0001, -4,   -2.2, -0.5, -0.46875, -0.1, -1e-17, 1e-17,
                       0.003, 0.3,  0.46875, 0.47, 1.0,  3.99, 4.0,      4.5,  9.0,    26.0};
  for (double x : xs) {
    const LD want_c = std::erfc((LD)x);
    const LD want = std::erf((LD)x);
    EXPECT_LT(rel(vm::erfc_cody(x), want_c), 2e-15) << x;
    if (x != 0.0) {
      EXPECT_LT(rel(vm::erf_cody(x), want), 2e-15) << x;
    }
  }
  EXPECT_EQ(vm::erfc_cody(0.0), 1.0);
  EXPECT_EQ(vm::erfc_cody(-30.0), 2.0);
  // The true value, about 5e-319, is below the smallest normal double, and an exact zero is
  // expected for it.
  EXPECT_EQ(vm::erfc_cody(27.0), 0.0);
  EXPECT_EQ(vm::erfc_cody(2000.0), 0.0);
  EXPECT_EQ(vm::erf_cody(5.0), 1.0 - vm::erfc_cody(5.0));
  EXPECT_EQ(vm::erf_cody(-5.0), -(1.0 - vm::erfc_cody(5.0)));
}

TEST(NormalCdf, AgainstLongDouble) {
  // exp(-x^2/2) is taken of a rounded square, so the relative error of the far
  // lower tail grows with x^2.
  for (double x : {-37.0, -8.0, -1.5, -0.2, 0.0, 0.4, 2.0, 6.0}) {
    // The bound is 2e-15 at x = 0 and grows to about 2.8e-13 at x = -37.
    EXPECT_LT(rel(vm::normal_cdf(x), cdf_ld(x)), 2e-16 * (10 + x * x)) << x;
  }
}

TEST(NormalQuantile, KnownValues) {
  const double z975 = vm::normal_quantile(0.975);
  EXPECT_LE(std::fabs(z975 - 1.959963984540054), 4 * 2.220446049250313e-16 * 2);
  EXPECT_EQ(vm::normal_quantile(0.5), 0.0);
  // The ends p = 1 and p = 0 give finite limits instead of infinities. Below, 1 - 5e-18 rounds to
  // 1.0 and so must hit the same limit.
  EXPECT_EQ(vm::normal_quantile(1.0), 7.941345326170997);
  EXPECT_EQ(vm::normal_quantile(0.0), -37.64030867301701);
  EXPECT_EQ(vm::normal_quantile(1.0 - 1e-17 / 2), 7.941345326170997);
  for (double p : {1e-15, 1e-10, 1e-4, 0.01, 0.0100001, 0.2, 0.5000001, 0.8, 0.99, 0.999999}) {
    // Near p = 0.5 the shifted variable t cancels: the error is absolute there.
    const LD want = quantile_ld(p);
    EXPECT_LT(std::fabs(vm::normal_quantile(p) - want), 1e-15 * (1 + std::fabs(want))) << p;
  }
}

TEST(NormalQuantile, ExtremeLowerTailByNewton) {
  for (double p : {1e-20, 1e-50, 1e-200}) {
    const double z = vm::normal_quantile(p);
    EXPECT_LT(rel(z, quantile_ld(p)), 1e-11) << p;
  }
  EXPECT_NEAR(vm::normal_quantile(1e-20), -9.26234, 1e-5);
}

TEST(MillsRatio, ContinuedFractionAndDirect) {
  for (double x : {5.0, 7.0, 20.0}) {
    double r = 0;
    EXPECT_EQ(vm::mills_ratio_cf(x, &r), 0);
    // The ratio is the upper tail divided by the density, so the tail is multiplied by sqrt(2 pi)
    // exp(x^2 / 2).
    const LD want = 0.5L * std::erfc((LD)x / kSqrt2) * kSqrt2Pi * std::exp(0.5L * x * x);
    EXPECT_LT(rel(r, want), 2e-15) << x;
  }
  double r5 = 0;
  vm::mills_ratio_cf(5.0, &r5);
  EXPECT_NEAR(r5, 0.192808, 1e-6);
  for (double x : {-3.0, 0.0, 1.0, 4.9}) {
    double r = 0;
    EXPECT_EQ(vm::mills_ratio(x, &r), 0);
    const LD want = 0.5L * std::erfc((LD)x / kSqrt2) * kSqrt2Pi * std::exp(0.5L * x * x);
    EXPECT_LT(rel(r, want), 1e-14) << x;
  }
}

TEST(LogNormalTails, AgainstLongDouble) {
  for (double x : {-20.0, -6.0, -1.0, 0.0, 2.5, 5.0, 9.0}) {
    double lower, upper, logdens;
    ASSERT_EQ(vm::log_normal_tails(x, &lower, &upper, &logdens), 0);
    const LD lo = std::log(cdf_ld(x));
    // The upper tail comes straight from erfc, because 1 minus the distribution function would
    // have almost no digits left at x = 9.
    const LD up = std::log(0.5L * std::erfc((LD)x / kSqrt2));
    // The bound is relative once the logarithm exceeds 1 in size and absolute below that; at x = 9
    // the lower value is only about -1e-19.
    EXPECT_NEAR(lower, (double)lo, 1e-14 * std::fmax(1.0, std::fabs((double)lo))) << x;
    EXPECT_NEAR(upper, (double)up, 1e-14 * std::fmax(1.0, std::fabs((double)up))) << x;
    EXPECT_NEAR(logdens, (double)(-0.5L * x * x - std::log(kSqrt2Pi)), 1e-14 * (1 + x * x));
  }
}

TEST(Log1pAccurate, AgainstLongDouble) {
  for (double x : {-0.5, -0.03125, -1e-3, -1e-12, 0.0, 1e-17, 1e-5, 0.03, 0.0313, 3.0}) {
    const LD want = std::log1p((LD)x);
    if (x == 0.0) {
      EXPECT_EQ(vm::log1p_accurate(x), 0.0);
    } else {
      // Above 1/32 the sum 1 + x is rounded before the logarithm.
      const double tol = std::fabs(x) > 0.03125 ? 2.3e-16 / std::fabs(x) : 4e-16;
      EXPECT_LT(rel(vm::log1p_accurate(x), want), tol) << x;
    }
  }
}

}  // namespace
