/*
 * Computes the normal density and its inverse, the mean and spread of a sample, and a smooth curve
 * through a scatter. The functions share no state and can be called in any order. Those that take
 * data vectors drop missing values themselves, so a caller need not filter first.
 */
#include "runtime/plot/stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "runtime/plot/svg.h"

namespace vmh::plot {

double normal_density(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI); }

// A rational first guess refined by two Newton steps on the complementary
// error function.
double normal_quantile(double p) {
  // The negated test also catches a NaN, which comes out as 40. Finite limits replace the
  // infinities at 0 and 1.
  if (!(p > 0.0 && p < 1.0)) return p <= 0.0 ? -40.0 : 40.0;
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  double x;
  if (p < 0.02425) {
    double q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p <= 1 - 0.02425) {
    // The central formula is odd in q, so p = 0.5 gives exactly 0.
    double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  } else {
    // Mirrors the lower tail with the sign flipped; log1p avoids the rounding of forming 1 - p
    // first.
    double q = std::sqrt(-2 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  for (int k = 0; k < 2; ++k) {
    double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    // u is the error in probability over the density at x, the plain Newton step; the divisor
    // below adds a correction for curvature.
    double u = e * std::sqrt(2 * M_PI) * std::exp(x * x / 2);
    x = x - u / (1 + x * u / 2);
  }
  return x;
}

Moments moments(const std::vector<double>& v) {
  Moments m;
  double sum = 0;
  for (double x : v)
    if (!is_missing(x)) {
      sum += x;
      ++m.n;
    }
  // With no usable value the zero defaults are returned, which also avoids dividing by zero.
  if (m.n == 0) return m;
  m.mean = sum / m.n;
  if (m.n < 2) return m;
  double ss = 0;
  for (double x : v)
    if (!is_missing(x)) ss += (x - m.mean) * (x - m.mean);
  m.sd = std::sqrt(ss / (m.n - 1));
  return m;
}

Curve local_smooth(const std::vector<double>& x, const std::vector<double>& y, double span, int m) {
  Curve out;
  std::vector<std::pair<double, double>> pts;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (!is_missing(x[i]) && !is_missing(y[i])) pts.emplace_back(x[i], y[i]);
  size_t n = pts.size();
  if (n < 3) return out;
  // Sorting by x makes the nearest points a contiguous run, and since x0 only grows, the window
  // only has to move right.
  std::sort(pts.begin(), pts.end());
  double lo = pts.front().first, hi = pts.back().first;
  if (!(hi > lo)) return out;
  // Ten points at span 0.5 give a window of 5; it holds at least three points and at most n.
  size_t q = std::max<size_t>(3, static_cast<size_t>(std::ceil(span * static_cast<double>(n))));
  if (q > n) q = n;
  size_t left = 0;  // window [left, left + q) of the q nearest points
  for (int k = 0; k < m; ++k) {
    double x0 = lo + (hi - lo) * k / (m - 1);
    while (left + q < n && x0 - pts[left].first > pts[left + q].first - x0) ++left;
    double h = std::max(x0 - pts[left].first, pts[left + q - 1].first - x0);
    if (!(h > 0)) h = (hi - lo) * 1e-6;
    // Widening h slightly puts the farthest point at u just below 1, so it keeps a small positive
    // weight instead of none.
    h *= 1.0001;
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = left; i < left + q; ++i) {
      double u = std::fabs(pts[i].first - x0) / h;
      double w = 1 - u * u * u;
      w = w * w * w;
      // Centring on x0 makes the intercept of the local line the fitted value itself.
      double dx = pts[i].first - x0;
      sw += w;
      sx += w * dx;
      sy += w * pts[i].second;
      sxx += w * dx * dx;
      sxy += w * dx * pts[i].second;
    }
    if (!(sw > 0)) continue;
    double det = sw * sxx - sx * sx;
    // When nearly all weight sits at one x the slope is undetermined, and the weighted mean of y
    // is used instead.
    double fit = det > 1e-12 * sw * sxx && det > 0 ? (sxx * sy - sx * sxy) / det : sy / sw;
    out.x.push_back(x0);
    out.y.push_back(fit);
  }
  return out;
}

}  // namespace vmh::plot
