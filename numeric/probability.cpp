// Normal distribution and error functions.
#include <cmath>

#include "numeric/kernels.h"

namespace vm {
namespace {

constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kSqrt2Ln2 = 1.1774100225154747;

// Rational Chebyshev approximations of W. J. Cody (1969) for erf and erfc.
// |x| <= 0.46875: erf(x) = x*A(x^2)/B(x^2).
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
// B's leading coefficient, 1, is not stored, so den starts at y in erf_small; kD and kQ work
// alike.
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
// 0.46875 < |x| <= 4: erfc(x) = exp(-x^2)*C(x)/D(x).
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
// |x| > 4: erfc(x) = exp(-x^2)/x*(1/sqrt(pi) - w*P(w)/Q(w)), w = 1/x^2.
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

constexpr double kXSmall = 4.2e-16;
constexpr double kTailCut = 1003.7843389117924;
constexpr double kExpCut = -708.3964185;

// x*A(y)/B(y) for |x| <= 0.46875.
double erf_small(double x, double a) {
  // Tiny a is not squared, which could underflow; with y = 0 the result is x*3209.38/2844.24,
  // about 1.12838*x, the leading term 2/sqrt(pi)*x.
  const double y = a > kXSmall ? a * a : 0.0;
  double num = kA[4] * y;
  double den = y;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * y;
    den = (den + kB[i]) * y;
  }
  return x * (num + kA[3]) / (den + kB[3]);
}

// erfc(a) for a > 0.46875.
double erfc_tail(double a) {
  if (a > kTailCut) return 0.0;
  if (a <= 4.0) {
    double num = kC[8] * a;
    double den = a;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * a;
      den = (den + kD[i]) * a;
    }
    const double r = (num + kC[7]) / (den + kD[7]);
    return std::exp(-a * a) * r;
  }
  // Past a of about 26.6, exp(-a*a) falls below the smallest normal double, so the tail is cut to
  // exactly 0.
  if (!(-a * a >= kExpCut)) return 0.0;
  const double w = 1.0 / (a * a);
  double num = kP[5] * w;
  double den = w;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * w;
    den = (den + kQ[i]) * w;
  }
  double r = w * (num + kP[4]) / (den + kQ[4]);
  r = (kInvSqrtPi - r) / a;
  return std::exp(-a * a) * r;
}

double horner(const double* c, int degree, double x) {
  double v = c[degree];
  for (int i = degree - 1; i >= 0; --i) v = v * x + c[i];
  return v;
}

}  // namespace

// Near zero 1 - erf loses little, as erf stays below 0.5; elsewhere erfc(-a) = 2 - erfc(a) handles
// negative x.
double erfc_cody(double x) {
  const double a = std::fabs(x);
  if (a <= 0.46875) return 1.0 - erf_small(x, a);
  const double tail = erfc_tail(a);
  return x >= 0.0 ? tail : 2.0 - tail;
}

double erf_cody(double x) {
  const double a = std::fabs(x);
  if (a <= 0.46875) return erf_small(x, a);
  const double tail = erfc_tail(a);
  return x >= 0.0 ? 1.0 - tail : -(1.0 - tail);
}

// Phi(x) = erfc(-x/sqrt(2))/2. For negative x, 1 + erf would cancel: at x = -10 the result is
// about 7.6e-24, but 1 + erf rounds to 0.
double normal_cdf(double x) {
  if (x > 0.0) return std::ldexp(1.0 + erf_cody(x * kInvSqrt2), -1);
  return std::ldexp(erfc_cody(-x * kInvSqrt2), -1);
}

// For |x| up to 1/32, 1 + x would drop low bits of x (1e-17 would give ln 1 = 0), so the result is
// built from u = 2x/(2 + x) as u + u^3/12 + ....
double log1p_accurate(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  const double u = x / (0.5 * x + 1.0);
  const double u2 = u * u;
  return u + u * u2 * (0.08333333333333427 - 0.0023812878804825234 * u2) /
                 (1.0 - 0.178575454351365 * u2);
}

// Evaluates (1 - Phi(x))/phi(x) for x > 0 through the convergents a/b of its continued fraction;
// for x = 5 they start 0.2, 5/26 = 0.1923, 0.19286. Returns 0 once two neighbours agree, or 1 at
// step 101, with that convergent still stored in *r.
int mills_ratio_cf(double x, double* r) {
  const double w = 1.0 / (x * x);
  double a_prev = 0.0;
  double a_cur = 1.0 / x;
  double b_prev = 1.0;
  double b_cur = 1.0;
  double prev = 1.0 / x;
  double c = w;
  for (int k = 1; k <= 101; ++k) {
    const double a = a_cur + c * a_prev;
    const double b = b_cur + c * b_prev;
    const double m = a / b;
    a_prev = a_cur;
    a_cur = a;
    b_prev = b_cur;
    b_cur = b;
    c += w;
    if (k == 101) {
      *r = m;
      return 1;
    }
    if (std::fabs(m - prev) <= 5.551115123125785e-16 * m) {
      *r = m;
      return 0;
    }
    prev = m;
  }
  return 1;  // not reached
}

int mills_ratio(double x, double* r) {
  if (x >= 5.0) return mills_ratio_cf(x, r);
  double v = std::exp(0.5 * x * x + kLnSqrt2Pi);
  // Below -10, Phi(-x) differs from 1 by less than rounding, so the factor is left out.
  if (x >= -10.0) v *= normal_cdf(-x);
  *r = v;
  return 0;
}

// Gives ln Phi(x), ln(1 - Phi(x)) and ln phi(x). The smaller tail comes first and the other is
// ln(1 - tail). On a return of 1 only *logdens has been written.
int log_normal_tails(double x, double* lower, double* upper, double* logdens) {
  *logdens = -0.5 * x * x - kLnSqrt2Pi;
  const double a = std::fabs(x);
  double b;
  if (a >= 5.0) {
    double r;
    if (mills_ratio(a, &r) != 0) return 1;
    // Adding logarithms keeps far tails finite: at |x| = 40 the tail itself is below the double
    // range, yet b is about -804.6.
    b = std::log(r) + *logdens;
  } else {
    b = std::log(0.5 * erfc_cody(a * kInvSqrt2));
  }
  // b is the logarithm of the tail beyond |x|.
  if (x > 0.0) {
    *upper = b;
    *lower = log1p_accurate(-std::exp(b));
  } else {
    *lower = b;
    *upper = log1p_accurate(-std::exp(b));
  }
  return 0;
}

// Solves ln Phi(x) = ln p by Newton's method for small positive p. The start lies left of the root
// (-8.58 against -8.22 for p = 1e-16), and because ln Phi is concave and increasing, the steps
// approach the root from that side.
double normal_quantile_tail(double p) {
  const double lp = std::log(p);
  const double tol = std::fabs(lp) * 1e-12;
  const double floor_value = -std::sqrt(-2.0 * std::log(2.225073858507202e-306));
  double x = -std::sqrt(-2.0 * lp);
  for (int k = 1; k <= 30; ++k) {
    double lower, upper, logdens;
    if (log_normal_tails(x, &lower, &upper, &logdens) != 0) return floor_value;
    const double d = lower - lp;
    x -= std::exp(lower - logdens) * d;  // Newton step for ln Phi(x) = ln p
    // The test follows the update, so x includes the last correction. Meeting the tolerance only
    // at step 30 still returns floor_value, about -37.52.
    if (std::fabs(d) < tol) return k < 30 ? x : floor_value;
  }
  return floor_value;
}

double normal_quantile(double p) {
  // Rational approximations in t = sqrt(-2 ln a) - sqrt(2 ln 2), a = min(p, 1-p).
  static constexpr double kN[8] = {1.4756646266356057,   3.827787912267809,     3.926527220876258,
                                   2.0524292014826053,   0.5906175347671243,    0.09433047102597236,
                                   0.007748014532123519, 0.00023850990628812184};
  // Hides the file-level kD within this function.
  static constexpr double kD[8] = {1.0,
                                   2.757985744718407,
                                   3.0193046324086072,
                                   1.6853868285749263,
                                   0.5155497927835685,
                                   0.08675117268832777,
                                   0.007472090148248392,
                                   0.00023846672191006805};
  static constexpr double kM[9] = {
      1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
      0.1971184884114817,     0.9208235553699621,    2.302486886454419,
      2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
  static constexpr double kE[8] = {
      1.389640654034189e-05, 0.000977052221781334, 0.020255719894916695, 0.1775558927085442,
      0.7785719242838022,    1.8195065884540687,   2.152916059924272,    1.0};
  // Zero and NaN both give this finite value, so neither reaches the logarithm below.
  if (!(p != 0.0) || std::isnan(p)) return -37.64030867301701;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) return normal_quantile_tail(p);
  const double a = p > 0.5 ? 1.0 - p : p;
  // t is about 0 at p = 0.5, and so is the quantile. For p = 0.975, a = 0.025 and t = 1.5388; the
  // first branch gives z = 1.96, kept positive because p > 0.5.
  const double t = std::sqrt(-2.0 * std::log(a)) - kSqrt2Ln2;
  double z;
  if (a > 0.01) {
    z = t * horner(kN, 7, t) / horner(kD, 7, t);
  } else {
    const double u = 1.0 / t;
    z = t * horner(kM, 8, u) / horner(kE, 7, u);
  }
  return p > 0.5 ? z : -z;
}

}  // namespace vm
