// Colour maps: a perceptually uniform sequential map for surfaces and
// magnitudes, and a diverging map for signed quantities centred on zero. Both
// stay readable for the common forms of colour blindness.
#pragma once
#include <string>

namespace vmh::plot {

struct Rgb {
  unsigned char r, g, b;
};

// t in [0, 1] (clamped; a missing t gives the middle colour).
Rgb sequential(double t);
Rgb diverging(double t);  // 0.5 is the neutral midpoint

// "#rrggbb".
std::string hex(Rgb c);

}  // namespace vmh::plot
