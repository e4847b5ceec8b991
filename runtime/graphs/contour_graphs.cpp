// Surfaces over two variables: a filled colour map of the fit on the
// plotting grid with labelled contour lines, a colour bar and the
// observations as the call asks (Contour, ContourByLambdaPanel).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>

#include "host/ods_names.h"
#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/colormap.h"
#include "runtime/plot/hull.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

using plot::AxisSpec;
using plot::Box;
using plot::Frame;
using plot::Range;

namespace {

// Observation display codes.
enum ShowObs { kObsNone = 0, kObsOutline = 1, kObsGradient = 2, kObsBoth = 3 };

// The grid rows placed on their lattice: distinct x and y values in order and
// z at each (missing where the call gave no row).
struct Surface {
  std::vector<double> xs, ys, z;
  // The grid's own z when its rows were the whole lattice in order, x
  // slowest (they are z as placed; `z` may hold that column); null
  // otherwise, z is then placed in `z`.
  const double* z_in_place = nullptr;
  bool in_order() const { return z_in_place != nullptr; }
  plot::Lattice lattice() const {
    plot::Lattice g;
    g.nx = static_cast<int>(xs.size());
    g.ny = static_cast<int>(ys.size());
    g.xs = xs.data();
    g.ys = ys.data();
    g.z = z_in_place ? z_in_place : z.data();
    return g;
  }
};

// The distinct values of v in order. A grid has few distinct values in each
// coordinate, each repeated many times in lattice order: while they are few
// they are kept in order as they come, each row looked up where the row before
// was found, or else by binary search; no sort of every row.
std::vector<double> distinct(const std::vector<double>& v) {
  constexpr size_t kFew = 512;
  std::vector<double> out;
  size_t r = 0, last = 0;  // where the value before was found: tried first
  for (; r < v.size() && out.size() < kFew; ++r) {
    double x = v[r];
    if (plot::is_missing(x)) continue;
    if (last < out.size() && out[last] == x) continue;
    if (last + 1 < out.size() && out[last + 1] == x) {
      ++last;
      continue;
    }
    auto at = std::lower_bound(out.begin(), out.end(), x);
    last = static_cast<size_t>(at - out.begin());
    if (at == out.end() || *at != x) out.insert(at, x);
  }
  if (r == v.size()) return out;
  for (; r < v.size(); ++r)
    if (!plot::is_missing(v[r]) && v[r] != v[r - 1]) out.push_back(v[r]);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether the n values all have the bits of v.
bool same_bits(const double* values, size_t n, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  uint64_t differ = 0;
  for (size_t j = 0; j < n; ++j) {
    uint64_t b;
    std::memcpy(&b, values + j, sizeof b);
    differ |= b ^ bits;
  }
  return differ == 0;
}

// Whether the ny grid rows from row_x, row_y are at x and the first rows' y
// values (x is not missing). Rows of the same bits are in place; any other
// is compared as numbers (missing values are not compared).
bool row_in_place(const double* row_x, const double* row_y, const double* first_y, size_t ny,
                  double x) {
  if (same_bits(row_x, ny, x) && std::memcmp(row_y, first_y, ny * sizeof(double)) == 0) return true;
  for (size_t j = 0; j < ny; ++j)
    if (plot::is_missing(row_x[j]) || plot::is_missing(row_y[j]) || row_x[j] != x ||
        row_y[j] != first_y[j])
      return false;
  return true;
}

// The surface of rows that are the whole lattice in order, x slowest (row
// i * ny + j at (xs[i], ys[j]), both increasing, as the module writes its
// grids); false when they are not. The same surface as the general route
// below, from one pass of comparisons instead of searches: a group's
// 51 x 51 Contour is drawn in half the time it takes when the rows are
// placed by sorting the distinct values and searching each row's
// (BM_DrawGraph/1, 191 against 389 us).
bool lattice_in_order(const std::vector<double>& gx, const std::vector<double>& gy,
                      const std::vector<double>& gz, Surface* s) {
  const size_t rows = gx.size();
  if (rows < 4 || gy.size() != rows || gz.size() != rows || plot::is_missing(gx[0])) return false;
  size_t ny = 1;
  while (ny < rows && gx[ny] == gx[0]) ++ny;
  const size_t nx = rows / ny;
  // Fewer distinct values than distinct() keeps in order as they come.
  if (ny < 2 || nx < 2 || nx * ny != rows || nx >= 512 || ny >= 512) return false;
  for (size_t j = 0; j < ny; ++j)
    if (plot::is_missing(gy[j]) || (j > 0 && !(gy[j] > gy[j - 1]))) return false;
  for (size_t i = 0; i < nx; ++i) {
    const double x = gx[i * ny];
    if (plot::is_missing(x) || (i > 0 && !(x > gx[(i - 1) * ny]))) return false;
    if (!row_in_place(&gx[i * ny], &gy[i * ny], gy.data(), ny, x)) return false;
  }
  s->xs.resize(nx);
  for (size_t i = 0; i < nx; ++i) s->xs[i] = gx[i * ny];
  s->ys.assign(gy.begin(), gy.begin() + static_cast<std::ptrdiff_t>(ny));
  s->z_in_place = gz.data();
  return true;
}

// The position of v among the distinct `values`, tried first at the last
// position and the one after it: grid rows come in lattice order.
size_t position(const std::vector<double>& values, double v, size_t* last) {
  if (*last < values.size() && values[*last] == v) return *last;
  if (*last + 1 < values.size() && values[*last + 1] == v) return ++*last;
  *last = static_cast<size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
  return *last;
}

// The general route: the rows' distinct x and y values, and each row's z
// placed at its own.
Surface place_rows(const std::vector<double>& gx, const std::vector<double>& gy,
                   const std::vector<double>& gz) {
  Surface s;
  s.xs = distinct(gx);
  s.ys = distinct(gy);
  size_t nx = s.xs.size(), ny = s.ys.size();
  // A lattice larger than the rows could fill is not a lattice: draw no surface.
  if (nx < 2 || ny < 2 || nx * ny > 4 * gx.size() + 4) {
    s.xs.clear();
    s.ys.clear();
    return s;
  }
  s.z.assign(nx * ny, missing());
  size_t i = 0, j = 0;
  for (size_t r = 0; r < gx.size() && r < gy.size() && r < gz.size(); ++r) {
    if (plot::is_missing(gx[r]) || plot::is_missing(gy[r])) continue;
    s.z[position(s.xs, gx[r], &i) * ny + position(s.ys, gy[r], &j)] = gz[r];
  }
  return s;
}

Surface make_surface(const std::vector<double>& gx, const std::vector<double>& gy,
                     const std::vector<double>& gz) {
  Surface s;
  if (lattice_in_order(gx, gy, gz, &s)) return s;
  return place_rows(gx, gy, gz);
}

// The values of a surface that its drawn cells show: the corners of the
// cells in `cells` (all values when it is empty).
void add_shown(const Surface& surf, const std::vector<char>& cells, Range* r) {
  const plot::Lattice g = surf.lattice();
  if (g.nx < 2 || g.ny < 2) return;
  if (cells.empty()) {
    r->add(g.z, static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny));
    return;
  }
  auto kept = [&](int i, int j) {
    return i >= 0 && j >= 0 && i + 1 < g.nx && j + 1 < g.ny &&
           cells[static_cast<size_t>(i) * static_cast<size_t>(g.ny - 1) + j] != 0;
  };
  for (int i = 0; i < g.nx; ++i)
    for (int j = 0; j < g.ny; ++j)
      if (kept(i, j) || kept(i - 1, j) || kept(i, j - 1) || kept(i - 1, j - 1)) r->add(g.at(i, j));
}

struct ContourSetup {
  const ods::Table* os = nullptr;
  const ods::Table* gs = nullptr;
  std::vector<double> gx, gy, ox, oy, oz;
  std::string xlabel, ylabel, zlabel;
  int show = kObsGradient;
  // With the observations at hand, the surfaces are shown only inside their
  // hull (in the plotted coordinates).
  bool has_hull = false;
  plot::Hull hull;
  // The surfaces to draw, each with the cells of its lattice inside the hull
  // (empty without a hull), and the colour scale of all of them.
  std::vector<Surface> surfaces;
  std::vector<std::vector<char>> cells;
  Range zr;
};

void contour_cell(std::string& s, const Box& b, const std::string& title, const ContourSetup& c,
                  size_t k, const std::vector<double>& levels, bool small, MarkerCount* m) {
  const Surface& surf = c.surfaces[k];
  AxisSpec ax{c.xlabel, {}}, ay{c.ylabel, {}};
  if (surf.in_order()) {
    // Every grid value is one of the lattice's, which increase.
    ax.range.add(surf.xs.front());
    ax.range.add(surf.xs.back());
    ay.range.add(surf.ys.front());
    ay.range.add(surf.ys.back());
  } else {
    ax.range.add(c.gx);
    ay.range.add(c.gy);
  }
  ax.range.add(c.ox);
  ay.range.add(c.oy);
  ax.pad = ay.pad = 0.0;
  Frame f = plot::draw_cell(s, b, title, ax, ay, small);
  plot::Lattice g = surf.lattice();
  plot::SurfaceShown shown;
  if (c.has_hull) {
    shown.hull = &c.hull;
    if (!c.cells[k].empty()) g.cells = c.cells[k].data();
  }
  if (c.show != kObsNone)
    for (size_t i = 0; i < c.ox.size() && i < c.oy.size(); ++i)
      if (!plot::is_missing(c.ox[i]) && !plot::is_missing(c.oy[i]))
        shown.markers.push_back({f.px(c.ox[i]), f.py(c.oy[i])});
  const std::string labels = plot::draw_surface(s, f, g, c.zr.lo, c.zr.hi, levels, shown);
  s += "<rect class=\"fr\"";
  s += " x=\"" + plot::short_num(f.area.x, 6) + "\" y=\"" + plot::short_num(f.area.y, 6) +
       "\" width=\"" + plot::short_num(f.area.w, 6) + "\" height=\"" +
       plot::short_num(f.area.h, 6) + "\"/>";
  if (c.show != kObsNone) {
    ObsTips tips(c.os);
    const std::string xname = plot::escaped(c.xlabel), yname = plot::escaped(c.ylabel),
                      zname = plot::escaped(c.zlabel);
    auto tip = [&](plot::Chunk& out, size_t i) {
      tips.write(out, i, xname, c.ox[i], yname, c.oy[i]);
      (out << ", ").text(zname) << '=';
      out.short_num(i < c.oz.size() ? c.oz[i] : missing(), 5);
    };
    std::function<std::string(size_t)> fill;
    const double zlo = c.zr.lo, zhi = c.zr.hi;
    if (c.show == kObsGradient || c.show == kObsBoth)
      fill = [&](size_t i) {
        double z = i < c.oz.size() ? c.oz[i] : missing();
        if (plot::is_missing(z) || !(zhi > zlo)) return std::string("#ffffff");
        return plot::hex(plot::sequential((z - zlo) / (zhi - zlo)));
      };
    const char* cls = c.show == kObsOutline ? "oh" : c.show == kObsGradient ? "og" : "ogo";
    m->add(plot::draw_markers(s, f, c.ox, c.oy, cls, tip, fill));
  }
  s += labels;
}

// Contour levels strictly inside the range of z.
std::vector<double> levels_for(double zlo, double zhi) {
  std::vector<double> out;
  if (!(zhi > zlo)) return out;
  for (double v : plot::nice_ticks(zlo, zhi, 8).values)
    if (v > zlo && v < zhi) out.push_back(v);
  return out;
}

// The observations and the grid, with the surfaces of the grid's columns
// `draw` (in order) and a colour scale over what they and the columns
// `scale_too` show inside the hull: every column is read in the same pass
// over the grid's rows as its x and y.
ContourSetup setup(const GraphView& v, const std::string& xraw, const std::string& yraw,
                   const std::vector<std::string>& draw,
                   const std::vector<std::string>& scale_too) {
  ContourSetup c;
  std::string xg = v.text(dyn::XGRID), yg = v.text(dyn::YGRID);
  c.os = v.table_or_with(0, col::DepVar);
  c.gs = v.table_or_with(1, xg);
  std::vector<std::string> names{xg, yg};
  names.insert(names.end(), draw.begin(), draw.end());
  for (const std::string& n : scale_too)
    if (std::find(names.begin() + 2, names.end(), n) == names.end()) names.push_back(n);
  std::vector<std::vector<double>> grid = columns(c.gs, names);
  c.gx = std::move(grid[0]);
  c.gy = std::move(grid[1]);
  c.show = static_cast<int>(v.integer(dyn::SHOWOBS, kObsGradient));
  if (c.show < kObsNone || c.show > kObsBoth) c.show = kObsGradient;
  c.ox = column(c.os, xraw);
  c.oy = column(c.os, yraw);
  if (c.show == kObsGradient || c.show == kObsBoth) c.oz = column(c.os, col::DepVar);
  c.has_hull = !c.ox.empty() && !c.oy.empty();
  if (c.has_hull) c.hull = plot::convex_hull(c.ox, c.oy);
  for (size_t k = 2; k < names.size(); ++k) {
    Surface surf = make_surface(c.gx, c.gy, grid[k]);
    std::vector<char> cells;
    if (c.has_hull) cells = plot::cells_in_hull(surf.lattice(), c.hull);
    if (!c.has_hull || c.hull.spans_area) add_shown(surf, cells, &c.zr);
    if (k - 2 < draw.size()) {
      // A surface in place points into its column, which it keeps (a
      // vector moved keeps its buffer).
      if (surf.in_order()) surf.z = std::move(grid[k]);
      c.surfaces.push_back(std::move(surf));
      c.cells.push_back(std::move(cells));
    }
  }
  if (!c.oz.empty()) c.zr.add(c.oz);
  c.zlabel = v.text(dyn::DEPLABEL);
  if (c.zlabel.empty()) c.zlabel = v.text(dyn::DEPNAME);
  return c;
}

// The note that says where the surface is shown, or why it is not.
std::string hull_note(const ContourSetup& c) {
  if (!c.has_hull) return {};
  if (c.hull.spans_area) return "The fit is shown only inside the convex hull of the observations";
  if (c.hull.corners.empty()) return "No surface drawn: no observation to show it around";
  if (!(c.hull.half_w > 0) && !(c.hull.half_h > 0))
    return "No surface drawn: the observations are all at one point";
  return "No surface drawn: the observations lie on one line";
}

constexpr double kBarSpace = 78;

}  // namespace

std::string render_contour(const GraphView& v) {
  std::string xraw = v.text(dyn::XRAW), yraw = v.text(dyn::YRAW);
  ContourSetup c = setup(v, xraw, yraw, {v.text(dyn::ZGRID)}, {});
  c.xlabel = v.text(dyn::XLABEL);
  c.ylabel = v.text(dyn::YLABEL);
  if (c.xlabel.empty()) c.xlabel = xraw;
  if (c.ylabel.empty()) c.ylabel = yraw;
  std::string s;
  MarkerCount m;
  double w = kWidth + 40, h = kHeight + 40;
  plot::svg_open(s, w, h + kNotesHeight, v.title(), v.title());
  Box cell{0, plot::kTitleHeight + 10, w - kBarSpace, h - plot::kTitleHeight - 10};
  contour_cell(s, cell, "", c, 0, levels_for(c.zr.lo, c.zr.hi), false, &m);
  plot::draw_colorbar(s,
                      {w - kBarSpace + 6, plot::kTitleHeight + 30, 16, h - plot::kTitleHeight - 90},
                      c.zr.lo, c.zr.hi, c.zlabel);
  graph_notes(s, w, h + 10, m, hull_note(c));
  plot::svg_close(s);
  return s;
}

std::string render_contour_panel(const GraphView& v) {
  PanelShape p = panel_shape(v);
  std::string xraw = v.text(dyn::XVAR), yraw = v.text(dyn::YVAR);
  std::vector<std::string> znames;
  for (int k = 1; k <= p.plots; ++k) znames.push_back(v.slot_text(dyn::ZVAR, k));
  // Every page of the panel is on the scale of all its entries.
  const ods::Table* grid = v.table_or_with(1, v.text(dyn::XGRID));
  ContourSetup c = setup(v, xraw, yraw, znames, entry_columns(grid, col::PGRID_LBD));
  c.xlabel = v.text(dyn::SHORTXLABEL);
  c.ylabel = v.text(dyn::SHORTYLABEL);
  if (c.xlabel.empty()) c.xlabel = xraw;
  if (c.ylabel.empty()) c.ylabel = yraw;
  bool is_lambda = v.flag(dyn::LBDFLAG);
  std::vector<double> levels = levels_for(c.zr.lo, c.zr.hi);
  double w = panel_width(p.cols) + kBarSpace, h = p.height;
  std::string s;
  MarkerCount m;
  plot::svg_open(s, w, h + kNotesHeight, v.title(), v.title(), p.small);
  auto cells = plot::grid_cells({0, plot::kTitleHeight, w - kBarSpace, h - plot::kTitleHeight},
                                p.rows, p.cols);
  for (int k = 1; k <= p.plots; ++k)
    contour_cell(s, cells[static_cast<size_t>(k - 1)],
                 lambda_title(v.number(dyn::LAMBDA + std::to_string(k), missing()), is_lambda), c,
                 static_cast<size_t>(k - 1), levels, p.small, &m);
  plot::draw_colorbar(s,
                      {w - kBarSpace + 6, plot::kTitleHeight + 30, 16, h - plot::kTitleHeight - 80},
                      c.zr.lo, c.zr.hi, c.zlabel);
  graph_notes(s, w, h + 10, m, hull_note(c));
  plot::svg_close(s);
  return s;
}

}  // namespace vmh::graphs
