// The colour map of surfaces and magnitudes: perceptually uniform and
// sequential, readable for the common forms of colour blindness.
#pragma once
#include <string>

namespace vmh::plot {

struct Rgb {
  unsigned char r, g, b;
};

// t in [0, 1] (clamped; a missing t gives the middle colour).
Rgb sequential(double t);

// "#rrggbb".
std::string hex(Rgb c);

}  // namespace vmh::plot
