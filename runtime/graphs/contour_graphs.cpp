// Surfaces over two variables: a filled colour map of the fit on the
// plotting grid with labelled contour lines, a colour bar and the
// observations as the call asks (Contour, ContourByLambdaPanel).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>

#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/colormap.h"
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
  // slowest (they are z as placed); null otherwise, z is then placed in `z`.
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

// The surface of rows that are the whole lattice in order, x slowest (row
// i * ny + j at (xs[i], ys[j]), both increasing, as the module writes its
// grids); false when they are not. The same surface as the general route
// below, from one pass of comparisons instead of searches.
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
    const double* row_x = &gx[i * ny];
    const double* row_y = &gy[i * ny];
    // A row the same bits as the first row's y and this row's x (not
    // missing, checked above) is in place; any other is compared as numbers.
    if (same_bits(row_x, ny, x) && std::memcmp(row_y, gy.data(), ny * sizeof(double)) == 0)
      continue;
    for (size_t j = 0; j < ny; ++j)  // missing values are not compared
      if (plot::is_missing(row_x[j]) || plot::is_missing(row_y[j]) || row_x[j] != x ||
          row_y[j] != gy[j])
        return false;
  }
  s->xs.resize(nx);
  for (size_t i = 0; i < nx; ++i) s->xs[i] = gx[i * ny];
  s->ys.assign(gy.begin(), gy.begin() + static_cast<std::ptrdiff_t>(ny));
  s->z_in_place = gz.data();
  return true;
}

Surface make_surface(const std::vector<double>& gx, const std::vector<double>& gy,
                     const std::vector<double>& gz) {
  Surface s;
  if (lattice_in_order(gx, gy, gz, &s)) return s;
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
  // The position of v among the distinct values, tried first at the last
  // position and the one after it: grid rows come in lattice order.
  auto position = [](const std::vector<double>& values, double v, size_t* last) {
    if (*last < values.size() && values[*last] == v) return *last;
    if (*last + 1 < values.size() && values[*last + 1] == v) return ++*last;
    *last = static_cast<size_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
    return *last;
  };
  size_t i = 0, j = 0;
  for (size_t r = 0; r < gx.size() && r < gy.size() && r < gz.size(); ++r) {
    if (plot::is_missing(gx[r]) || plot::is_missing(gy[r])) continue;
    s.z[position(s.xs, gx[r], &i) * ny + position(s.ys, gy[r], &j)] = gz[r];
  }
  return s;
}

struct ContourSetup {
  const ods::Table* os = nullptr;
  const ods::Table* gs = nullptr;
  std::vector<double> gx, gy, ox, oy, oz;
  std::string xlabel, ylabel, zlabel;
  int show = kObsGradient;
};

void contour_cell(std::string& s, const Box& b, const std::string& title, const ContourSetup& c,
                  const std::vector<double>& gz, double zlo, double zhi,
                  const std::vector<double>& levels, bool small, MarkerCount* m) {
  Surface surf = make_surface(c.gx, c.gy, gz);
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
  plot::draw_surface(s, f, surf.lattice(), zlo, zhi, levels);
  s += "<rect class=\"fr\"";
  s += " x=\"" + plot::short_num(f.area.x, 6) + "\" y=\"" + plot::short_num(f.area.y, 6) +
       "\" width=\"" + plot::short_num(f.area.w, 6) + "\" height=\"" +
       plot::short_num(f.area.h, 6) + "\"/>";
  if (c.show == kObsNone) return;
  ObsTips tips(c.os);
  const std::string xname = plot::escaped(c.xlabel), yname = plot::escaped(c.ylabel),
                    zname = plot::escaped(c.zlabel);
  auto tip = [&](plot::Chunk& out, size_t i) {
    tips.write(out, i, xname, c.ox[i], yname, c.oy[i]);
    (out << ", ").text(zname) << '=';
    out.short_num(i < c.oz.size() ? c.oz[i] : missing(), 5);
  };
  std::function<std::string(size_t)> fill;
  if (c.show == kObsGradient || c.show == kObsBoth)
    fill = [&](size_t i) {
      double z = i < c.oz.size() ? c.oz[i] : missing();
      if (plot::is_missing(z) || !(zhi > zlo)) return std::string("#ffffff");
      return plot::hex(plot::sequential((z - zlo) / (zhi - zlo)));
    };
  const char* cls = c.show == kObsOutline ? "oh" : c.show == kObsGradient ? "og" : "ogo";
  m->add(plot::draw_markers(s, f, c.ox, c.oy, cls, tip, fill));
}

// Contour levels strictly inside the range of z.
std::vector<double> levels_for(double zlo, double zhi) {
  std::vector<double> out;
  if (!(zhi > zlo)) return out;
  for (double v : plot::nice_ticks(zlo, zhi, 8).values)
    if (v > zlo && v < zhi) out.push_back(v);
  return out;
}

// The observations and the grid; the surfaces of the grid's columns `zs` go
// to *z, read in the same pass over the grid's rows as its x and y.
ContourSetup setup(const GraphView& v, const std::string& xraw, const std::string& yraw,
                   const std::vector<std::string>& zs, std::vector<std::vector<double>>* z) {
  ContourSetup c;
  std::string xg = v.text("_XGRID"), yg = v.text("_YGRID");
  c.os = v.table_or_with(0, "DepVar");
  c.gs = v.table_or_with(1, xg);
  std::vector<std::string> names{xg, yg};
  names.insert(names.end(), zs.begin(), zs.end());
  std::vector<std::vector<double>> grid = columns(c.gs, names);
  c.gx = std::move(grid[0]);
  c.gy = std::move(grid[1]);
  z->assign(std::make_move_iterator(grid.begin() + 2), std::make_move_iterator(grid.end()));
  c.show = static_cast<int>(v.integer("_SHOWOBS", kObsGradient));
  if (c.show < kObsNone || c.show > kObsBoth) c.show = kObsGradient;
  if (c.show != kObsNone) {
    c.ox = column(c.os, xraw);
    c.oy = column(c.os, yraw);
    c.oz = column(c.os, "DepVar");
  }
  c.zlabel = v.text("_DEPLABEL");
  if (c.zlabel.empty()) c.zlabel = v.text("_DEPNAME");
  return c;
}

constexpr double kBarSpace = 78;

}  // namespace

std::string render_contour(const GraphView& v) {
  std::string xraw = v.text("_XRAW"), yraw = v.text("_YRAW");
  std::vector<std::vector<double>> zs;
  ContourSetup c = setup(v, xraw, yraw, {v.text("_ZGRID")}, &zs);
  c.xlabel = v.text("_XLABEL");
  c.ylabel = v.text("_YLABEL");
  if (c.xlabel.empty()) c.xlabel = xraw;
  if (c.ylabel.empty()) c.ylabel = yraw;
  const std::vector<double>& gz = zs[0];
  Range zr;
  zr.add(gz);
  if (c.show == kObsGradient || c.show == kObsBoth) zr.add(c.oz);
  std::string s;
  MarkerCount m;
  double w = kWidth + 40, h = kHeight + 40;
  plot::svg_open(s, w, h + 16, v.title(), v.title());
  Box cell{0, plot::kTitleHeight + 10, w - kBarSpace, h - plot::kTitleHeight - 10};
  contour_cell(s, cell, "", c, gz, zr.lo, zr.hi, levels_for(zr.lo, zr.hi), false, &m);
  plot::draw_colorbar(s,
                      {w - kBarSpace + 6, plot::kTitleHeight + 30, 16, h - plot::kTitleHeight - 90},
                      zr.lo, zr.hi, c.zlabel);
  thinning_note(s, w, h + 10, m);
  plot::svg_close(s);
  return s;
}

std::string render_contour_panel(const GraphView& v) {
  PanelShape p = panel_shape(v);
  std::string xraw = v.text("_XVAR"), yraw = v.text("_YVAR");
  std::vector<std::string> znames;
  for (int k = 1; k <= p.plots; ++k) znames.push_back(v.slot_text("_ZVAR", k));
  std::vector<std::vector<double>> zs;
  ContourSetup c = setup(v, xraw, yraw, znames, &zs);
  c.xlabel = v.text("_SHORTXLABEL");
  c.ylabel = v.text("_SHORTYLABEL");
  if (c.xlabel.empty()) c.xlabel = xraw;
  if (c.ylabel.empty()) c.ylabel = yraw;
  bool is_lambda = v.flag("_LBDFLAG");
  Range zr;
  for (const auto& z : zs) zr.add(z);
  if (c.show == kObsGradient || c.show == kObsBoth) zr.add(c.oz);
  std::vector<double> levels = levels_for(zr.lo, zr.hi);
  double w = panel_width(p.cols) + kBarSpace, h = p.height;
  std::string s;
  MarkerCount m;
  plot::svg_open(s, w, h + 16, v.title(), v.title(), p.small);
  auto cells = plot::grid_cells({0, plot::kTitleHeight, w - kBarSpace, h - plot::kTitleHeight},
                                p.rows, p.cols);
  for (int k = 1; k <= p.plots; ++k)
    contour_cell(s, cells[static_cast<size_t>(k - 1)],
                 lambda_title(v.number("_LAMBDA" + std::to_string(k), missing()), is_lambda), c,
                 zs[static_cast<size_t>(k - 1)], zr.lo, zr.hi, levels, p.small, &m);
  plot::draw_colorbar(s,
                      {w - kBarSpace + 6, plot::kTitleHeight + 30, 16, h - plot::kTitleHeight - 80},
                      zr.lo, zr.hi, c.zlabel);
  thinning_note(s, w, h + 10, m);
  plot::svg_close(s);
  return s;
}

}  // namespace vmh::graphs
