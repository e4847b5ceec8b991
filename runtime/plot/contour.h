// Contour lines of a function sampled on a rectangular lattice, by marching
// squares. Cells with a missing corner are left out, so a line ends there.
#pragma once
#include <cstddef>
#include <vector>

namespace vmh::plot {

struct Point {
  double x, y;
};

// A lattice: nx values along x, ny along y (both increasing), z at
// (xs[i], ys[j]) in z[i * ny + j]. `cells`, when given, says which cells
// ((nx-1) x (ny-1), cell (i, j) at i * (ny-1) + j) are drawn: a cell marked 0
// is left out as a cell with a missing corner is.
struct Lattice {
  int nx = 0, ny = 0;
  const double* xs = nullptr;
  const double* ys = nullptr;
  const double* z = nullptr;
  const char* cells = nullptr;
  double at(int i, int j) const { return z[static_cast<std::size_t>(i) * ny + j]; }
  bool drawn(int i, int j) const {
    return !cells || cells[static_cast<std::size_t>(i) * (ny - 1) + j] != 0;
  }
};

// The lines where z equals each of `levels` (in their order), in data
// coordinates, joined into polylines (a closed line repeats its first point
// at the end), from one pass over the cells: each cell is visited once, for
// the levels between its lowest and highest corner. A cell with a missing
// corner, or not drawn, has no line.
std::vector<std::vector<std::vector<Point>>> contour_levels(const Lattice& g,
                                                            const std::vector<double>& levels);

}  // namespace vmh::plot
