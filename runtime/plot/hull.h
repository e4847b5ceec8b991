// Where a surface has data: the convex hull of the observations' points and
// the cells of a lattice that reach into it. A fit drawn over the whole
// rectangle of its grid shows values where no observation lies; its cells
// outside the hull are left blank instead.
#pragma once
#include <vector>

#include "runtime/plot/contour.h"

namespace vmh::plot {

// The convex hull of the points (x[i], y[i]) whose coordinates are both
// present, counter-clockwise from the lowest-x point, each corner once: points
// repeated, and points on an edge (within a relative 1e-9 of the points'
// spread), are not corners. Fewer than three corners, or three or more
// enclosing no area (within that tolerance), mean the points lie on one line
// or at one spot: `spans_area` is then false.
struct Hull {
  std::vector<Point> corners;  // in the points' units
  bool spans_area = false;
  // Whether (px, py) lies inside the hull or on its edge (within the
  // tolerance); false for a hull that spans no area.
  bool contains(double px, double py) const;

  // The points' box: corners are kept, and compared, as shares of its sides,
  // so that the tolerance does not depend on the units of either variable.
  double x0 = 0, y0 = 0, half_w = 0, half_h = 0;
  std::vector<Point> unit;  // the corners in shares of the box
  Point to_unit(double px, double py) const;
  // Each edge's line a u + b v + c = 0 in those shares, (a, b) of unit
  // length pointing inwards: a u + b v + c is the distance inside.
  struct Edge {
    double a, b, c;
  };
  std::vector<Edge> edges;
};
Hull convex_hull(const std::vector<double>& x, const std::vector<double>& y);

// Which cells of the lattice meet the hull's inside in an area, cell (i, j)
// at i * (ny-1) + j ((nx-1) x (ny-1), row i first): 1 kept, 0 left out. A cell
// that only touches the hull along an edge or at a corner is left out; a
// cell the hull passes through is kept (and clipped when drawn). All cells
// are left out when the hull spans no area.
std::vector<char> cells_in_hull(const Lattice& g, const Hull& hull);

}  // namespace vmh::plot
