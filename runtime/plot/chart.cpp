#include "runtime/plot/chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "runtime/plot/colormap.h"
#include "runtime/plot/line_labels.h"
#include "runtime/plot/png.h"
#include "runtime/plot/svg.h"

namespace vmh::plot {

namespace {

void num(std::string& s, double v) { append_num(s, v, 1); }

void attr(std::string& s, const char* name, double v) {
  ((Chunk(s) << ' ').text(name) << "=\"").num(v) << '"';
}

// Appends a path command and its coordinates: "M12 3.5", "h40", ...
void cmd(std::string& d, char c, double a) { (Chunk(d) << c).num(a); }
void cmd(Chunk& d, char c, double a, double b) { ((d << c).num(a) << ' ').num(b); }
void cmd(std::string& d, char c, double a, double b) {
  Chunk path(d);
  cmd(path, c, a, b);
}

// A <path> of a class.
void path_el(std::string& s, const char* cls, const std::string& d) {
  if (d.empty()) return;
  s += "<path class=\"";
  s += cls;
  s += "\" d=\"";
  s += d;
  s += "\"/>";
}

// Number of colour steps of a filled surface and its colour bar.
constexpr int kSurfaceSteps = 32;

// The colour of each step, looked up once.
const Rgb& step_colour(int k) {
  static const auto colours = [] {
    std::array<Rgb, kSurfaceSteps> c;
    for (int i = 0; i < kSurfaceSteps; ++i)
      c[static_cast<size_t>(i)] = sequential((i + 0.5) / kSurfaceSteps);
    return c;
  }();
  return colours[static_cast<size_t>(k)];
}

// The tooltips of the graph being drawn.
struct TipBudget {
  bool active = false;  // inside draw_with_tip_budget
  bool off = false;     // drawing again without tooltips
  size_t used = 0;
};
thread_local TipBudget g_tips;
thread_local size_t t_expected_size = 0;
struct TooManyTips {};

}  // namespace

const char* plot_css() {
  return R"(.vg{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;font-size:12px;background:#fff}
.vg text{fill:#222}
.vg .gt{font-size:14px;font-weight:600}
.vg .ct{font-size:12px;font-weight:600}
.vg .tk{font-size:11px;fill:#444}
.vg .al{font-size:12px}
.vg.sm .al{font-size:11px}.vg.sm .ct{font-size:11px}
.vg .fr{fill:none;stroke:#8a8f96}
.vg .gl{stroke:#ebedf0}
.vg .tm{stroke:#8a8f96}
.vg .ob{fill:#0072b2;fill-opacity:.45;stroke:#0072b2;stroke-width:.8}
.vg .obp{fill:none;stroke:#0072b2;stroke-opacity:.45;stroke-width:5;stroke-linecap:round}
.vg .oh{fill:none;stroke:#111;stroke-width:1}
.vg .og{stroke:#fff;stroke-width:1.2;stroke-opacity:.9}
.vg .ogo{stroke:#111;stroke-width:1}
.vg .fit{fill:none;stroke:#d55e00;stroke-width:2}
.vg .bd{fill:#d55e00;fill-opacity:.16;stroke:none}
.vg .ref{fill:none;stroke:#6b7178;stroke-dasharray:5 4}
.vg .zl{fill:none;stroke:#6b7178}
.vg .smo{fill:none;stroke:#009e73;stroke-width:2}
.vg .crv{fill:none;stroke:#0072b2;stroke-width:1.6}
.vg .cpt{fill:#0072b2;stroke:#fff;stroke-width:.8}
.vg .tr{fill:#e69f00;fill-opacity:.8;stroke:#8a5d00;stroke-width:.8}
.vg .sel{fill:#d55e00;stroke:#111;stroke-width:1.2}
.vg .tgt{fill:none;stroke:#cc79a7;stroke-width:1.5;stroke-dasharray:7 4}
.vg .bar{fill:#56b4e9;fill-opacity:.65;stroke:#2f7fab;stroke-width:.6}
.vg .nd{fill:none;stroke:#d55e00;stroke-width:2}
.vg .cl{fill:none;stroke:#000;stroke-opacity:.55;stroke-width:.8}
.vg .cll{font-size:11px;fill:#111;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-opacity:.85}
.vg .lg{font-size:11px}
.vg .sbx{fill:#f7f8fa;stroke:#c1c7cf}
.vg .sbl{font-size:11px}
.vg .sbv{font-size:11px;font-variant-numeric:tabular-nums}
.vg .note{font-size:11px;fill:#555;font-style:italic}
.vg .hm{fill:#f4f5f7;stroke:none}
.vg .hl{fill:none;stroke:#4d535a;stroke-width:.8}
)";
}

std::string draw_with_tip_budget(const std::function<std::string()>& draw) {
  struct Restore {
    TipBudget saved = g_tips;
    ~Restore() { g_tips = saved; }
  } restore;
  g_tips = {true, false, 0};
  try {
    return draw();
  } catch (const TooManyTips&) {
    g_tips = {true, true, 0};
  }
  return draw();
}

bool tips_left_out() { return g_tips.off; }

void expect_size(size_t bytes) { t_expected_size = bytes; }

double text_width(const std::string& t, double font_px) {
  return 0.58 * font_px * static_cast<double>(t.size());
}

void svg_open(std::string& s, double w, double h, const std::string& label,
              const std::string& title, bool small) {
  s.reserve(std::max<size_t>(16384, t_expected_size));
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"vg";
  if (small) s += " sm";
  s += '"';
  attr(s, "width", w);
  attr(s, "height", h);
  // Shrunk to fit a narrow page, the graph stops at the width where its
  // smallest text is kMinTextPx high (the page scrolls it sideways beyond).
  s += " style=\"min-width:";
  num(s, std::ceil(w * kMinTextPx / kSmallestFont));
  s += "px\" viewBox=\"0 0 ";
  num(s, w);
  s += ' ';
  num(s, h);
  s += "\" role=\"img\" aria-label=\"";
  append_escaped(s, label);
  s += "\">";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>";
  if (!title.empty()) draw_text(s, w / 2, 19, title, "gt");
}

void svg_close(std::string& s) { s += "</svg>"; }

void draw_text(std::string& s, double x, double y, const std::string& text, const char* cls,
               const char* anchor) {
  Chunk t(s);
  ((t << "<text x=\"").num(x) << "\" y=\"").num(y) << '"';
  if (cls && *cls) (t << " class=\"").text(cls) << '"';
  if (anchor && std::string_view(anchor) != "start") (t << " text-anchor=\"").text(anchor) << '"';
  (t << '>').escaped(text) << "</text>";
}

std::vector<Box> grid_cells(const Box& area, int rows, int cols) {
  std::vector<Box> out;
  if (rows < 1) rows = 1;
  if (cols < 1) cols = 1;
  double w = area.w / cols, h = area.h / rows;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out.push_back({area.x + c * w, area.y + r * h, w, h});
  return out;
}

Frame draw_cell(std::string& s, const Box& cell, const std::string& title, const AxisSpec& x,
                const AxisSpec& y, bool small) {
  const double fs = kSmallestFont;  // the tick labels'
  Frame f;
  axis_interval(x.range, x.pad, &f.xlo, &f.xhi);
  axis_interval(y.range, y.pad, &f.ylo, &f.yhi);
  double top = title.empty() ? 8 : (small ? 18 : 22);
  double bottom = (x.label.empty() ? 20 : 38) * (small ? 0.9 : 1.0);
  // Y tick labels decide the left margin.
  double h_guess = cell.h - top - bottom;
  Ticks yt =
      nice_ticks(f.ylo, f.yhi, std::max(3, std::min(y.ticks, static_cast<int>(h_guess / 45))));
  if (y.integer_ticks && yt.step < 1) yt = nice_ticks(f.ylo, f.yhi, 1);
  std::vector<std::string> ylabels;
  double ylw = 0;
  for (double v : yt.values) {
    ylabels.push_back(tick_label(v, yt));
    ylw = std::max(ylw, text_width(ylabels.back(), fs));
  }
  double left = ylw + 10 + (y.label.empty() ? 4 : (small ? 16 : 19));
  double right = 12;
  f.area = {cell.x + left, cell.y + top, std::max(20.0, cell.w - left - right),
            std::max(20.0, cell.h - top - bottom)};
  int xtarget = std::max(2, std::min(x.ticks, static_cast<int>(f.area.w / (small ? 70 : 80))));
  Ticks xt = nice_ticks(f.xlo, f.xhi, xtarget);
  if (x.integer_ticks && xt.step < 1) xt = nice_ticks(f.xlo, f.xhi, 1);

  if (!title.empty()) draw_text(s, f.area.x + f.area.w / 2, cell.y + top - 7, title, "ct");
  // Grid lines and tick marks.
  std::string grid, ticks;
  {
    Chunk g(grid), t(ticks);
    for (double v : xt.values) {
      cmd(g, 'M', f.px(v), f.area.y);
      (g << 'v').num(f.area.h);
      cmd(t, 'M', f.px(v), f.area.y + f.area.h);
      t << "v4";
    }
    for (double v : yt.values) {
      cmd(g, 'M', f.area.x, f.py(v));
      (g << 'h').num(f.area.w);
      cmd(t, 'M', f.area.x, f.py(v));
      t << "h-4";
    }
  }
  path_el(s, "gl", grid);
  s += "<rect class=\"fr\"";
  attr(s, "x", f.area.x);
  attr(s, "y", f.area.y);
  attr(s, "width", f.area.w);
  attr(s, "height", f.area.h);
  s += "/>";
  path_el(s, "tm", ticks);
  // Tick labels.
  s += "<g class=\"tk\" text-anchor=\"middle\">";
  for (double v : xt.values)
    draw_text(s, f.px(v), f.area.y + f.area.h + 6 + fs, tick_label(v, xt), nullptr, "start");
  s += "</g><g class=\"tk\" text-anchor=\"end\">";
  for (size_t k = 0; k < yt.values.size(); ++k)
    draw_text(s, f.area.x - 7, f.py(yt.values[k]) + fs * 0.35, ylabels[k], nullptr, "start");
  s += "</g>";
  // Axis labels.
  if (!x.label.empty())
    draw_text(s, f.area.x + f.area.w / 2, f.area.y + f.area.h + 6 + fs + (small ? 14 : 17), x.label,
              "al");
  if (!y.label.empty()) {
    double lx = cell.x + (small ? 11 : 13), ly = f.area.y + f.area.h / 2;
    s += "<text class=\"al\" text-anchor=\"middle\" transform=\"rotate(-90 ";
    num(s, lx);
    s += ' ';
    num(s, ly);
    s += ")\"";
    attr(s, "x", lx);
    attr(s, "y", ly);
    s += '>';
    append_escaped(s, y.label);
    s += "</text>";
  }
  return f;
}

Drawn draw_markers(std::string& s, const Frame& f, const std::vector<double>& x,
                   const std::vector<double>& y, const char* cls, const TipFn& tip,
                   const std::function<std::string(size_t)>& fill) {
  Drawn d;
  size_t n = std::min(x.size(), y.size());
  std::vector<size_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (!is_missing(x[i]) && !is_missing(y[i])) keep.push_back(i);
  d.total = keep.size();
  if (keep.size() > kMaxMarkers) {
    // Points on the same 2-pixel spot look the same: draw one of them.
    std::unordered_set<uint64_t> seen;
    seen.reserve(keep.size());
    std::vector<size_t> kept;
    for (size_t i : keep) {
      auto cx = static_cast<uint64_t>(std::max(0.0, (f.px(x[i]) - f.area.x) / 2 + 1));
      auto cy = static_cast<uint64_t>(std::max(0.0, (f.py(y[i]) - f.area.y) / 2 + 1));
      if (seen.insert(cx << 32 | cy).second) kept.push_back(i);
    }
    keep.swap(kept);
    if (keep.size() > kMaxMarkers) {
      std::vector<size_t> sample;
      double stride = static_cast<double>(keep.size()) / kMaxMarkers;
      for (size_t k = 0; k < kMaxMarkers; ++k)
        sample.push_back(keep[static_cast<size_t>(static_cast<double>(k) * stride)]);
      keep.swap(sample);
    }
  }
  d.shown = keep.size();
  if (d.thinned() && !fill) {
    // Many points: dots on one path, no tooltips.
    s += "<path class=\"obp\" d=\"";
    {
      Chunk dots(s);
      for (size_t i : keep) {
        cmd(dots, 'M', f.px(x[i]), f.py(y[i]));
        dots << "h0";
      }
    }
    s += "\"/>";
    return d;
  }
  s += "<g class=\"";
  s += cls;
  s += "\">";
  const bool tips = tip && !d.thinned() && !g_tips.off;
  if (tips && g_tips.active && (g_tips.used += keep.size()) > kMaxTips) throw TooManyTips{};
  {
    Chunk out(s);
    for (size_t i : keep) {
      ((out << "<circle cx=\"").num(f.px(x[i])) << "\" cy=\"").num(f.py(y[i])) << "\" r=\"3\"";
      if (fill) {
        const std::string c = fill(i);
        if (!c.empty()) (out << " fill=\"").text(c) << '"';
      }
      if (tips) {
        out << "><title>";
        tip(out, i);
        out << "</title></circle>";
      } else {
        out << "/>";
      }
    }
  }
  s += "</g>";
  return d;
}

void draw_line(std::string& s, const Frame& f, const std::vector<double>& x,
               const std::vector<double>& y, const char* cls) {
  std::string d;
  {
    Chunk path(d);
    bool pen = false;
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      if (is_missing(x[i]) || is_missing(y[i])) {
        pen = false;
        continue;
      }
      cmd(path, pen ? ' ' : 'M', f.px(x[i]), f.py(y[i]));
      pen = true;
    }
  }
  path_el(s, cls, d);
}

void draw_band(std::string& s, const Frame& f, const std::vector<double>& x,
               const std::vector<double>& lo, const std::vector<double>& hi, const char* cls) {
  std::string d;
  {
    Chunk path(d);
    size_t n = std::min({x.size(), lo.size(), hi.size()});
    size_t i = 0;
    while (i < n) {
      while (i < n && (is_missing(x[i]) || is_missing(lo[i]) || is_missing(hi[i]))) ++i;
      size_t start = i;
      while (i < n && !is_missing(x[i]) && !is_missing(lo[i]) && !is_missing(hi[i])) ++i;
      if (i - start < 2) continue;
      for (size_t k = start; k < i; ++k) cmd(path, k == start ? 'M' : ' ', f.px(x[k]), f.py(hi[k]));
      for (size_t k = i; k-- > start;) cmd(path, ' ', f.px(x[k]), f.py(lo[k]));
      path << 'Z';
    }
  }
  path_el(s, cls, d);
}

void draw_bars(std::string& s, const Frame& f, const std::vector<double>& edges,
               const std::vector<double>& heights, const char* cls) {
  std::string d;
  for (size_t k = 0; k < heights.size() && k + 1 < edges.size(); ++k) {
    if (is_missing(heights[k]) || !(heights[k] > 0)) continue;
    double x0 = f.px(edges[k]), x1 = f.px(edges[k + 1]), y0 = f.py(0), y1 = f.py(heights[k]);
    cmd(d, 'M', x0, y0);
    cmd(d, 'V', y1);
    cmd(d, 'H', x1);
    cmd(d, 'V', y0);
    d += 'Z';
  }
  path_el(s, cls, d);
}

void draw_hline(std::string& s, const Frame& f, double y, const char* cls) {
  if (is_missing(y) || y < f.ylo || y > f.yhi) return;
  std::string d;
  cmd(d, 'M', f.area.x, f.py(y));
  cmd(d, 'h', f.area.w);
  path_el(s, cls, d);
}

void draw_vline(std::string& s, const Frame& f, double x, const char* cls) {
  if (is_missing(x) || x < f.xlo || x > f.xhi) return;
  std::string d;
  cmd(d, 'M', f.px(x), f.area.y);
  cmd(d, 'v', f.area.h);
  path_el(s, cls, d);
}

void draw_abline(std::string& s, const Frame& f, double a, double b, const char* cls) {
  if (is_missing(a) || is_missing(b)) return;
  // Clip y = a + b x to the frame.
  double x0 = f.xlo, x1 = f.xhi;
  if (b != 0) {
    double xa = (f.ylo - a) / b, xb = (f.yhi - a) / b;
    if (xa > xb) std::swap(xa, xb);
    x0 = std::max(x0, xa);
    x1 = std::min(x1, xb);
  } else if (a < f.ylo || a > f.yhi) {
    return;
  }
  if (!(x1 > x0)) return;
  std::string d;
  cmd(d, 'M', f.px(x0), f.py(a + b * x0));
  cmd(d, 'L', f.px(x1), f.py(a + b * x1));
  path_el(s, cls, d);
}

namespace {

// True when the n values step up evenly (the module's evaluation grids do).
bool evenly_spaced(const double* v, int n) {
  if (n < 2 || !(v[1] > v[0])) return false;
  const double step = v[1] - v[0];
  for (int i = 2; i < n; ++i)
    if (std::fabs(v[i] - v[i - 1] - step) > 1e-6 * step) return false;
  return true;
}

// The hull's corners in pixels, as one closed subpath.
void hull_subpath(Chunk& d, const Frame& f, const Hull& hull) {
  for (size_t k = 0; k < hull.corners.size(); ++k)
    cmd(d, k ? 'L' : 'M', f.px(hull.corners[k].x), f.py(hull.corners[k].y));
  d << 'Z';
}

// The contour lines of every level as one path, written in place (nothing
// when there is none); returns each level's lines in pixels.
std::vector<std::vector<std::vector<Point>>> contour_path(std::string& s, const Frame& f,
                                                          const Lattice& g,
                                                          const std::vector<double>& levels) {
  const size_t before = s.size();
  s += "<path class=\"cl\" d=\"";
  const size_t start = s.size();
  const auto per_level = contour_levels(g, levels);
  std::vector<std::vector<std::vector<Point>>> pixels(levels.size());
  {
    Chunk path(s);
    for (size_t l = 0; l < levels.size(); ++l)
      for (const auto& pl : per_level[l]) {
        if (pl.size() < 2) continue;
        std::vector<Point>& at = pixels[l].emplace_back();
        at.reserve(pl.size());
        for (size_t k = 0; k < pl.size(); ++k) {
          at.push_back({f.px(pl[k].x), f.py(pl[k].y)});
          cmd(path, k ? ' ' : 'M', at.back().x, at.back().y);
        }
      }
  }
  if (s.size() == start)
    s.resize(before);
  else
    s += "\"/>";
  return pixels;
}

// An edge of the hull in pixels, as a line a x + b y + c = 0 whose normal
// (a, b) has unit length and points inwards.
struct Side {
  double a, b, c;
};

// The hull's edges (none without a hull), each pointing towards the
// corners' centre.
std::vector<Side> hull_sides(const Frame& f, const Hull* hull) {
  std::vector<Side> sides;
  if (!hull) return sides;
  const auto& corners = hull->corners;
  Point centre{0, 0};
  for (const Point& q : corners) {
    centre.x += f.px(q.x) / static_cast<double>(corners.size());
    centre.y += f.py(q.y) / static_cast<double>(corners.size());
  }
  for (size_t k = 0; k < corners.size(); ++k) {
    const Point p{f.px(corners[k].x), f.py(corners[k].y)};
    const Point q{f.px(corners[(k + 1) % corners.size()].x),
                  f.py(corners[(k + 1) % corners.size()].y)};
    const double len = std::sqrt((q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y));
    if (!(len > 0)) continue;
    Side e{-(q.y - p.y) / len, (q.x - p.x) / len, 0};
    e.c = -(e.a * p.x + e.b * p.y);
    if (e.a * centre.x + e.b * centre.y + e.c < 0) e = {-e.a, -e.b, -e.c};
    sides.push_back(e);
  }
  return sides;
}

// The label of each level on one of its lines (`pixels`), inside the hull
// when there is one, clear of the other labels and, where that can be, of
// the markers; their markup goes to `labels`.
void label_contour_lines(const Frame& f, const std::vector<double>& levels,
                         const std::vector<std::vector<std::vector<Point>>>& pixels,
                         const SurfaceShown& shown, std::string* labels) {
  std::vector<std::string> texts;
  std::vector<LineLabel> want;
  for (size_t l = 0; l < levels.size(); ++l) {
    texts.push_back(short_num(levels[l], 4));
    want.push_back({&pixels[l], text_width(texts.back(), kLineLabelFont) + 4, kLineLabelFont + 2});
  }
  // A place is inside when it is on the inner side of every edge, within a
  // hundredth of a pixel.
  const std::vector<Side> sides = hull_sides(f, shown.hull);
  auto inside = [&](const Point& p) {
    for (const Side& e : sides)
      if (e.a * p.x + e.b * p.y + e.c < -0.01) return false;
    return true;
  };
  const PixelBox area{f.area.x, f.area.y, f.area.x + f.area.w, f.area.y + f.area.h};
  const auto places = place_line_labels(want, area, inside, shown.markers, 4);
  std::string text;
  for (size_t l = 0; l < levels.size(); ++l)
    if (places[l].placed)
      draw_text(text, places[l].at.x, places[l].at.y + kLineLabelFont * 0.35, texts[l], nullptr);
  if (!text.empty()) *labels += "<g class=\"cll\" text-anchor=\"middle\">" + text + "</g>";
}

// Contour lines, with their labels' markup going to `labels`.
void draw_contour_lines(std::string& s, const Frame& f, const Lattice& g,
                        const std::vector<double>& levels, const SurfaceShown& shown,
                        std::string* labels) {
  const auto pixels = contour_path(s, f, g, levels);
  label_contour_lines(f, levels, pixels, shown, labels);
}

// With a hull: what lies outside it is painted over (the frame's area with
// the hull cut out), and the hull is outlined.
void mask_outside(std::string& s, const Frame& f, const SurfaceShown& shown) {
  if (!shown.hull || !shown.hull->spans_area) return;
  std::string d;
  {
    Chunk path(d);
    cmd(path, 'M', f.area.x, f.area.y);
    (path << 'h').num(f.area.w);
    (path << 'v').num(f.area.h);
    (path << 'h').num(-f.area.w);
    path << 'Z';
    hull_subpath(path, f, *shown.hull);
  }
  s += "<path class=\"hm\" fill-rule=\"evenodd\" d=\"" + d + "\"/>";
  std::string outline;
  {
    Chunk path(outline);
    hull_subpath(path, f, *shown.hull);
  }
  path_el(s, "hl", outline);
}

// The colour step of a cell's mean z over [zlo, zhi] (the middle one when
// the range is empty).
struct StepOf {
  double zlo, span;
  int operator()(double z) const {
    if (!(span > 0)) return kSurfaceSteps / 2;
    int k = static_cast<int>((z - zlo) / span * kSurfaceSteps);
    return std::clamp(k, 0, kSurfaceSteps - 1);
  }
};

// The colour step of cell (i, j); -1 when it is not drawn or a corner is
// missing.
int cell_step(const Lattice& g, int i, int j, const StepOf& step_of) {
  const double a = g.at(i, j), b = g.at(i + 1, j), c = g.at(i + 1, j + 1), d = g.at(i, j + 1);
  if (!g.drawn(i, j) || is_missing(a) || is_missing(b) || is_missing(c) || is_missing(d)) return -1;
  return step_of((a + b + c + d) / 4);
}

// The surface of an evenly spaced lattice as an image: one pixel per cell,
// transparent where a corner is missing, stretched over the cells without
// smoothing: a fraction of the size of paths, which counts in a report of
// thousands of surfaces. A palette image whose colours are numbered as they
// first appear, row by row from the top. False, and nothing written, when
// the image cannot be made.
bool surface_image(std::string& s, const Frame& f, const Lattice& g, const StepOf& step_of) {
  const int w = g.nx - 1, h = g.ny - 1;
  // The step of each cell first (kSurfaceSteps: not drawn), cells taken in
  // the order z is stored; the image's top row is the highest y.
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
  for (int i = 0; i < w; ++i)
    for (int j = 0; j < h; ++j) {
      const int k = cell_step(g, i, j, step_of);
      pixels[static_cast<size_t>(h - 1 - j) * w + i] =
          static_cast<uint8_t>(k < 0 ? kSurfaceSteps : k);
    }
  // Then the steps by their colours' indices, numbered row by row; steps of
  // the same colour share its index.
  std::vector<std::array<uint8_t, 4>> palette;
  std::array<int, kSurfaceSteps + 1> index_of;  // by step; the last: transparent
  index_of.fill(-1);
  for (uint8_t& px : pixels) {
    int& index = index_of[px];
    if (index < 0) {
      std::array<uint8_t, 4> c{0, 0, 0, 0};
      if (px < kSurfaceSteps) {
        const Rgb& rgb = step_colour(px);
        c = {rgb.r, rgb.g, rgb.b, 255};
      }
      auto at = std::find(palette.begin(), palette.end(), c);
      if (at == palette.end()) at = palette.insert(at, c);
      index = static_cast<int>(at - palette.begin());
    }
    px = static_cast<uint8_t>(index);
  }
  const size_t before = s.size();
  const double x0 = f.px(g.xs[0]), x1 = f.px(g.xs[g.nx - 1]);
  const double y0 = f.py(g.ys[g.ny - 1]), y1 = f.py(g.ys[0]);
  s += "<image preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\"";
  attr(s, "x", x0);
  attr(s, "y", y0);
  attr(s, "width", x1 - x0);
  attr(s, "height", y1 - y0);
  s += " href=\"";
  if (!append_palette_png_data_uri(s, w, h, pixels.data(), palette)) {
    s.resize(before);
    return false;
  }
  s += "\"/>";
  return true;
}

// The surface as one path per colour step; runs of cells with the same step
// along x merge.
void surface_paths(std::string& s, const Frame& f, const Lattice& g, const StepOf& step_of) {
  std::vector<std::string> paths(kSurfaceSteps);
  for (int j = 0; j + 1 < g.ny; ++j) {
    double y0 = f.py(g.ys[j + 1]), y1 = f.py(g.ys[j]);
    int run_step = -1, run_start = 0;
    auto flush = [&](int end) {
      if (run_step < 0) return;
      std::string& p = paths[static_cast<size_t>(run_step)];
      double x0 = f.px(g.xs[run_start]), x1 = f.px(g.xs[end]);
      cmd(p, 'M', x0, y0);
      cmd(p, 'H', x1);
      cmd(p, 'V', y1);
      cmd(p, 'H', x0);
      p += 'Z';
    };
    for (int i = 0; i + 1 < g.nx; ++i) {
      const int k = cell_step(g, i, j, step_of);
      if (k != run_step) {
        flush(i);
        run_step = k;
        run_start = i;
      }
    }
    flush(g.nx - 1);
  }
  s += "<g shape-rendering=\"crispEdges\">";
  for (int k = 0; k < kSurfaceSteps; ++k) {
    if (paths[static_cast<size_t>(k)].empty()) continue;
    s += "<path fill=\"" + hex(step_colour(k)) + "\" d=\"";
    s += paths[static_cast<size_t>(k)];
    s += "\"/>";
  }
  s += "</g>";
}

}  // namespace

std::string draw_surface(std::string& s, const Frame& f, const Lattice& g, double zlo, double zhi,
                         const std::vector<double>& levels, const SurfaceShown& shown) {
  std::string labels;
  if (g.nx >= 2 && g.ny >= 2 && (!shown.hull || shown.hull->spans_area)) {
    const StepOf step_of{zlo, zhi - zlo};
    const bool image =
        evenly_spaced(g.xs, g.nx) && evenly_spaced(g.ys, g.ny) && surface_image(s, f, g, step_of);
    if (!image) surface_paths(s, f, g, step_of);
    draw_contour_lines(s, f, g, levels, shown, &labels);
  }
  mask_outside(s, f, shown);
  return labels;
}

void draw_colorbar(std::string& s, const Box& bar, double zlo, double zhi,
                   const std::string& label) {
  // The colour steps as one pixel each, highest on top, stretched over the
  // bar: the same image for every bar, made once.
  static const std::string steps = [] {
    std::vector<std::array<uint8_t, 4>> colours;
    std::vector<uint8_t> rows;
    for (int k = kSurfaceSteps - 1; k >= 0; --k) {
      const Rgb& c = step_colour(k);
      rows.push_back(static_cast<uint8_t>(colours.size()));
      colours.push_back({c.r, c.g, c.b, 255});
    }
    std::string uri;
    append_palette_png_data_uri(uri, 1, kSurfaceSteps, rows.data(), colours);
    return uri;
  }();
  s += "<image preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\"";
  attr(s, "x", bar.x);
  attr(s, "y", bar.y);
  attr(s, "width", bar.w);
  attr(s, "height", bar.h);
  s += " href=\"" + steps + "\"/><rect class=\"fr\"";
  attr(s, "x", bar.x);
  attr(s, "y", bar.y);
  attr(s, "width", bar.w);
  attr(s, "height", bar.h);
  s += "/>";
  if (!(zhi > zlo)) return;
  Ticks t = nice_ticks(zlo, zhi, std::max(3, static_cast<int>(bar.h / 50)));
  s += "<g class=\"tk\">";
  for (double v : t.values) {
    double y = bar.y + bar.h - (v - zlo) / (zhi - zlo) * bar.h;
    draw_text(s, bar.x + bar.w + 4, y + 4, tick_label(v, t), nullptr, "start");
  }
  s += "</g>";
  if (!label.empty()) draw_text(s, bar.x + bar.w / 2, bar.y - 8, label, "al");
}

void draw_legend(std::string& s, double cx, double y, const std::vector<LegendItem>& items) {
  double total = 0;
  std::vector<double> widths;
  for (const auto& it : items) {
    widths.push_back(22 + text_width(it.text, 11) + 18);
    total += widths.back();
  }
  double x = cx - total / 2;
  s += "<g class=\"lg\">";
  for (size_t k = 0; k < items.size(); ++k) {
    const LegendItem& it = items[k];
    std::string cls = it.cls;
    switch (it.kind) {
      case LegendItem::Marker:
        s += "<circle class=\"" + cls + "\"";
        attr(s, "cx", x + 9);
        attr(s, "cy", y - 4);
        s += " r=\"3.5\"/>";
        break;
      case LegendItem::Line:
      case LegendItem::Dash: {
        std::string d;
        cmd(d, 'M', x, y - 4);
        d += "h18";
        path_el(s, it.cls, d);
        break;
      }
      case LegendItem::Band:
        s += "<rect class=\"" + cls + "\"";
        attr(s, "x", x);
        attr(s, "y", y - 10);
        s += " width=\"18\" height=\"12\"/>";
        break;
    }
    draw_text(s, x + 22, y, it.text, nullptr, "start");
    x += widths[k];
  }
  s += "</g>";
}

void draw_stat_box(std::string& s, const Box& b, const std::string& title,
                   const std::vector<std::pair<std::string, std::string>>& rows) {
  double line = std::min(18.0, (b.h - 30) / std::max<size_t>(rows.size(), 1));
  double bh = 30 + line * static_cast<double>(rows.size());
  double by = b.y + std::max(0.0, (b.h - bh) / 2);
  s += "<rect class=\"sbx\"";
  attr(s, "x", b.x + 8);
  attr(s, "y", by);
  attr(s, "width", b.w - 16);
  attr(s, "height", bh);
  s += " rx=\"3\"/>";
  draw_text(s, b.x + b.w / 2, by + 18, title, "ct");
  for (size_t k = 0; k < rows.size(); ++k) {
    double y = by + 34 + line * static_cast<double>(k);
    draw_text(s, b.x + 18, y, rows[k].first, "sbl", "start");
    draw_text(s, b.x + b.w - 18, y, rows[k].second, "sbv", "end");
  }
}

}  // namespace vmh::plot
