// Where the labels of contour lines go: on a line of their level, inside the
// part of the picture where the surface is shown, clear of each other and,
// where that can be, of the observations' markers.
#pragma once
#include <functional>
#include <vector>

#include "runtime/plot/contour.h"

namespace vmh::plot {

// A label of w x h pixels to be centred on one of `lines` (polylines in
// pixels).
struct LineLabel {
  const std::vector<std::vector<Point>>* lines = nullptr;
  double w = 0, h = 0;
};

// The pixel rectangle [x0, x1] x [y0, y1].
struct PixelBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The centre of each label, in the order given, or no value for a label that
// has no place: every placed label's box lies within `area` with its corners
// and centre `shown`, and overlaps no other placed box. Among the places
// that qualify a label takes the one that covers the fewest of the `markers`
// (pixel positions of markers of radius `marker_r`), then the one nearest the
// middle of the longest line.
struct LabelPlace {
  bool placed = false;
  Point at{0, 0};
};
std::vector<LabelPlace> place_line_labels(const std::vector<LineLabel>& labels,
                                          const PixelBox& area,
                                          const std::function<bool(const Point&)>& shown,
                                          const std::vector<Point>& markers, double marker_r);

}  // namespace vmh::plot
