/*
 * Collects data bounds that skip missing values, turns them into an axis interval, and picks and
 * labels ticks within an interval. The bounds of a Range mean nothing until `any` is set, so
 * axis_interval tests it first. tick_label relies on the decimals that nice_ticks derives from the
 * step.
 */
#include "runtime/plot/scale.h"

#include <cmath>

#include "runtime/plot/svg.h"

namespace vmh::plot {

void Range::add(double v) {
  if (is_missing(v)) return;
  if (!any) {
    lo = hi = v;
    any = true;
  } else if (v < lo) {
    lo = v;
  } else if (v > hi) {
    hi = v;
  }
}

void Range::add(const double* v, size_t n) {
  size_t i = 0;
  if (!any) {
    while (i < n && is_missing(v[i])) ++i;
    if (i == n) return;
    lo = hi = v[i++];
    any = true;
  }
  // The bounds in locals, so that the loop keeps them in registers.
  double l = lo, h = hi;
  for (; i < n; ++i) {
    // A missing value stands in as the lowest so far, which changes nothing
    // (and is never compared itself).
    const double x = is_missing(v[i]) ? l : v[i];
    l = x < l ? x : l;
    h = x > h ? x : h;
  }
  lo = l;
  hi = h;
}

void Range::add(const Range& r) {
  if (!r.any) return;
  add(r.lo);
  add(r.hi);
}

Ticks nice_ticks(double lo, double hi, int target) {
  Ticks t;
  if (target < 1) target = 1;
  double span = hi - lo;
  // A zero or reversed span would break the logarithm below, so the size of lo, or 1, stands in.
  if (!(span > 0) || is_missing(span)) span = std::fabs(lo) > 0 ? std::fabs(lo) : 1.0;
  double raw = span / target;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / mag;
  // For 0 to 1 with target 5, raw is 0.2, mag 0.1 and f 2, giving step 0.2 and one decimal.
  double m = f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10;
  t.step = m * mag;
  int e = static_cast<int>(std::floor(std::log10(t.step) + 1e-9));
  t.decimals = e < 0 ? -e : 0;
  // The tolerance keeps a tick on a bound that misses a multiple of the step by rounding alone.
  double first = std::ceil(lo / t.step - 1e-9);
  double last = std::floor(hi / t.step + 1e-9);
  for (double k = first; k <= last && t.values.size() < 100; k += 1) {
    double v = k * t.step;
    if (std::fabs(v) < t.step * 1e-9) v = 0.0;
    t.values.push_back(v);
  }
  return t;
}

std::string tick_label(double v, const Ticks& t) {
  double a = std::fabs(v);
  if (a >= 1e6 || t.decimals > 5) return short_num(v, 3);
  std::string s;
  append_num(s, v, t.decimals);
  return s;
}

void axis_interval(const Range& r, double pad, double* lo, double* hi) {
  if (!r.any) {
    *lo = 0.0;
    *hi = 1.0;
    return;
  }
  double span = r.hi - r.lo;
  // The test is relative, so a span of mere rounding noise counts as a single value: 50 gives 45
  // to 55, and 0 gives -1 to 1.
  if (!(span > std::fabs(r.hi) * 1e-12) || is_missing(span)) {
    double w = std::fabs(r.lo) > 0 ? std::fabs(r.lo) * 0.1 : 1.0;
    *lo = r.lo - w;
    *hi = r.hi + w;
    return;
  }
  *lo = r.lo - pad * span;
  *hi = r.hi + pad * span;
}

}  // namespace vmh::plot
