/*
 * Maps a number to a colour by blending neighbouring anchors of a fixed table, and spells a colour
 * as hex text.
 */
#include "runtime/plot/colormap.h"

#include <cmath>

#include "runtime/plot/svg.h"

namespace vmh::plot {

namespace {

// Anchors equally spaced in t; linear interpolation between them.
// Sequential: dark blue-violet through teal to yellow, lightness rising
// monotonically.
constexpr Rgb kSequential[] = {{68, 1, 84},    {71, 45, 123},  {59, 82, 139},
                               {44, 114, 142}, {33, 145, 140}, {40, 174, 128},
                               {94, 201, 98},  {173, 220, 48}, {253, 231, 37}};

template <size_t N>
Rgb lookup(const Rgb (&a)[N], double t) {
  // Comes before the clamps: a NaN would pass both, and its cast to size_t is undefined.
  if (is_missing(t)) t = 0.5;
  if (t < 0) t = 0;
  if (t > 1) t = 1;
  double pos = t * (N - 1);
  size_t i = static_cast<size_t>(pos);
  // At t = 1, i is 8, the last anchor, and a[i + 1] would be out of bounds.
  if (i >= N - 1) return a[N - 1];
  double f = pos - static_cast<double>(i);
  auto mix = [f](unsigned char x, unsigned char y) {
    // The bytes promote to int, so y - x may be negative: 59 to 44 at f = 0.4 gives 53.
    return static_cast<unsigned char>(std::lround(x + (y - x) * f));
  };
  return {mix(a[i].r, a[i + 1].r), mix(a[i].g, a[i + 1].g), mix(a[i].b, a[i + 1].b)};
}

}  // namespace

Rgb sequential(double t) { return lookup(kSequential, t); }

std::string hex(Rgb c) {
  static const char* d = "0123456789abcdef";
  std::string s = "#";
  for (unsigned char v : {c.r, c.g, c.b}) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

}  // namespace vmh::plot
