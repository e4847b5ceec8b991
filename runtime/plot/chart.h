// The drawing layer of the graphs: an SVG root, cells with axes, and the
// marks drawn in a cell's frame (markers, lines, bands, bars, reference
// lines, a filled surface with contour lines, a colour bar, legends and a
// statistics box). Everything is written as text into a std::string; styling
// is by class names, whose rules `plot_css` gives, so that the report and
// stand-alone files share one stylesheet.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "runtime/plot/contour.h"
#include "runtime/plot/hull.h"
#include "runtime/plot/scale.h"

namespace vmh::plot {

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

// The style rules of the classes the drawing layer writes.
const char* plot_css();

// Opens the root element (`small` shrinks the text for crowded panels) and
// writes the graph title across the top when it is not empty.
void svg_open(std::string& s, double w, double h, const std::string& label,
              const std::string& title, bool small = false);
void svg_close(std::string& s);
// Room svg_open sets aside for the next drawing on this thread (at least
// 16 KB): the size of the last graph of its kind, so that the text is not
// copied as it grows.
void expect_size(size_t bytes);

// The smallest font size of any text the layer writes (px at full size), and
// the smallest size a text may be shown at: a graph is not shrunk below the
// width that keeps the one at the other.
constexpr double kSmallestFont = 11, kMinTextPx = 9;

// Height the title takes at the top of the graph.
constexpr double kTitleHeight = 28;

struct AxisSpec {
  std::string label;
  Range range;
  double pad = 0.04;  // share of the range added on each side
  int ticks = 5;      // about how many tick values
  bool integer_ticks = false;
};

// The plotting area of a cell in pixels and the data interval it shows.
struct Frame {
  Box area;
  double xlo = 0, xhi = 1, ylo = 0, yhi = 1;
  double px(double x) const { return area.x + (x - xlo) * area.w / (xhi - xlo); }
  double py(double y) const { return area.y + area.h - (y - ylo) * area.h / (yhi - ylo); }
};

// Lays out a cell (title, tick labels, axis labels), draws its frame, grid
// lines, ticks and labels, and returns the frame the marks are drawn in.
Frame draw_cell(std::string& s, const Box& cell, const std::string& title, const AxisSpec& x,
                const AxisSpec& y, bool small = false);

// Splits the area below the title into rows x cols cells.
std::vector<Box> grid_cells(const Box& area, int rows, int cols);

// Markers drawn and markers asked for: a scatter of more than kMaxMarkers
// points is thinned (points that fall on the same screen spot are drawn once,
// then an even sample) and drawn without tooltips.
struct Drawn {
  size_t shown = 0, total = 0;
  bool thinned() const { return shown < total; }
};
constexpr size_t kMaxMarkers = 3000;

// Tooltips of one graph: its markers carry a <title> as long as the graph has
// at most kMaxTips of them; a graph that would have more is drawn again with
// none (tips_left_out() is then true, for its note).
constexpr size_t kMaxTips = 1000;
std::string draw_with_tip_budget(const std::function<std::string()>& draw);
bool tips_left_out();
class Chunk;
using TipFn = std::function<void(Chunk& out, size_t i)>;
// `fill`, when given, returns a colour for point i (empty: the class's own).
Drawn draw_markers(std::string& s, const Frame& f, const std::vector<double>& x,
                   const std::vector<double>& y, const char* cls, const TipFn& tip = nullptr,
                   const std::function<std::string(size_t)>& fill = nullptr);

// A polyline through (x, y) in order, broken where a value is missing.
void draw_line(std::string& s, const Frame& f, const std::vector<double>& x,
               const std::vector<double>& y, const char* cls);
// The region between lo and hi over x, broken where a value is missing.
void draw_band(std::string& s, const Frame& f, const std::vector<double>& x,
               const std::vector<double>& lo, const std::vector<double>& hi, const char* cls);
// Bars over [edges[k], edges[k+1]] from 0 to heights[k].
void draw_bars(std::string& s, const Frame& f, const std::vector<double>& edges,
               const std::vector<double>& heights, const char* cls);
void draw_hline(std::string& s, const Frame& f, double y, const char* cls);
void draw_vline(std::string& s, const Frame& f, double x, const char* cls);
// The line y = a + b x across the frame.
void draw_abline(std::string& s, const Frame& f, double a, double b, const char* cls);
// Text at a pixel position.
void draw_text(std::string& s, double x, double y, const std::string& text, const char* cls,
               const char* anchor = "middle");

// Where a surface is shown, and what its labels keep clear of.
struct SurfaceShown {
  const Hull* hull = nullptr;  // when given, the surface is shown only inside it
  std::vector<Point> markers;  // pixel centres of the markers drawn over it
};
// Font size of the contour lines' labels.
constexpr double kLineLabelFont = 11;
// A filled surface over a lattice (colours by `sequential` over [zlo, zhi])
// with contour lines at `levels`. With a hull, what lies outside it in the
// frame is painted over and the hull outlined (a hull that spans no area
// leaves the frame empty). Returns the markup of the lines' labels, to be
// written after the marks drawn over the surface: one label a level, on one
// of its lines, inside the hull, clear of the other labels and, where that
// can be, of the markers.
std::string draw_surface(std::string& s, const Frame& f, const Lattice& g, double zlo, double zhi,
                         const std::vector<double>& levels, const SurfaceShown& shown = {});
// A vertical colour bar for [zlo, zhi] in `bar`, ticks on its right.
void draw_colorbar(std::string& s, const Box& bar, double zlo, double zhi,
                   const std::string& label);

// A legend row centred at (cx, y).
struct LegendItem {
  enum Kind { Marker, Line, Band, Dash } kind;
  const char* cls;
  std::string text;
};
void draw_legend(std::string& s, double cx, double y, const std::vector<LegendItem>& items);

// A two-column box of labels and values.
void draw_stat_box(std::string& s, const Box& b, const std::string& title,
                   const std::vector<std::pair<std::string, std::string>>& rows);

// Approximate width of text in pixels at the base font size.
double text_width(const std::string& t, double font_px = 12);

}  // namespace vmh::plot
