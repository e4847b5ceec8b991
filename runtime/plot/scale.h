// Data ranges, linear scales and the choice of tick values.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vmh::plot {

// The smallest and largest non-missing values seen.
struct Range {
  double lo = 0.0, hi = 0.0;
  bool any = false;
  void add(double v);
  void add(const double* v, size_t n);
  void add(const std::vector<double>& v) { add(v.data(), v.size()); }
  void add(const Range& r);
};

// Tick values: multiples of `step` (1, 2 or 5 times a power of ten) within
// [lo, hi], and the places a label needs.
struct Ticks {
  double step = 1.0;
  int decimals = 0;
  std::vector<double> values;
};
Ticks nice_ticks(double lo, double hi, int target = 5);

// A tick label: `decimals` places, or a short exponent form for magnitudes a
// fixed form would make long.
std::string tick_label(double v, const Ticks& t);

// The interval an axis shows for a data range: the range widened by `pad`
// of its length on each side (a single value gets a unit-sized interval).
void axis_interval(const Range& r, double pad, double* lo, double* hi);

// Maps [d0, d1] to [r0, r1].
struct Scale {
  double d0 = 0, d1 = 1, r0 = 0, r1 = 1;
  double operator()(double v) const { return r0 + (v - d0) * (r1 - r0) / (d1 - d0); }
};

}  // namespace vmh::plot
