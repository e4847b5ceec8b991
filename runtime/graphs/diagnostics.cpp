// Diagnostics of a fit: the single plots and the panel that gathers them
// with the fit statistics.
#include "host/ods_names.h"
#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

using plot::Box;

namespace {

using CellFn = void (*)(std::string&, const Box&, const DiagData&, bool, MarkerCount*);

// Gives the one cell the full width and the height between the title strip and the bottom 12
// units. The cell runs before thinning_note because the note is written from the marker counts the
// cell leaves in m.
std::string single(const GraphView& v, CellFn cell, double w = kWidth) {
  DiagData d(v);
  std::string s;
  MarkerCount m;
  plot::svg_open(s, w, kHeight, v.title(), v.title());
  cell(s, {0, plot::kTitleHeight, w, kHeight - plot::kTitleHeight - 12}, d, false, &m);
  thinning_note(s, w, kHeight - 4, m);
  plot::svg_close(s);
  return s;
}

// histogram_cell takes no MarkerCount, so this adapter gives it the CellFn signature; m in
// single() then stays as it was constructed.
void histogram(std::string& s, const Box& b, const DiagData& d, bool small, MarkerCount*) {
  histogram_cell(s, b, d, small);
}

}  // namespace

std::string render_histogram(const GraphView& v) { return single(v, histogram); }
std::string render_qq(const GraphView& v) { return single(v, qq_cell); }
std::string render_rbyp(const GraphView& v) { return single(v, rbyp_cell); }
std::string render_obyp(const GraphView& v) { return single(v, obyp_cell); }
std::string render_rf(const GraphView& v) { return single(v, rf_cells, 760); }

std::string render_diagnostics(const GraphView& v) {
  DiagData d(v);
  double w = 960, h = 700;
  std::string s;
  MarkerCount m;
  plot::svg_open(s, w, h, v.title(), v.title(), true);
  // Cells 0 to 5 are indexed below, so the grid has to yield six boxes. The four cells with
  // markers add to the same m, which gives the panel one thinning note for all of them.
  auto cells = plot::grid_cells({0, plot::kTitleHeight, w, h - plot::kTitleHeight - 14}, 2, 3);
  rbyp_cell(s, cells[0], d, true, &m);
  obyp_cell(s, cells[1], d, true, &m);
  qq_cell(s, cells[2], d, true, &m);
  histogram_cell(s, cells[3], d, true);
  rf_cells(s, cells[4], d, true, &m);
  // An absent variable, a text or a value of kind None shows as ".". The digits apply to a Number
  // only: an Integer 150 prints as "150" whatever digits is.
  auto stat = [&](const char* name, int digits) {
    const ods::Value* x = v.var(name);
    if (!x) return std::string(".");
    if (x->kind == ods::Value::Kind::Integer) return std::to_string(x->integer);
    if (x->kind == ods::Value::Kind::Number) return plot::short_num(x->number, digits);
    return std::string(".");
  };
  // The literal with the minus sign is split before "A)" because A is a hex digit: in one piece,
  // \x92A would be read as a single escape.
  plot::draw_stat_box(s, cells[5], "Fit statistics",
                      {{"Observations", stat(dyn::OBSERVATIONS, 8)},
                       {"log10(n\xce\xbb)", stat(dyn::LOGLBD, 5)},
                       {"Penalty", stat(dyn::PENALTY, 5)},
                       {"Residual SS", stat(dyn::RSS, 5)},
                       {"tr(I\xe2\x88\x92"
                        "A)",
                        stat(dyn::TRIMA, 5)},
                       {"Model DF", stat(dyn::DF, 5)},
                       {"Std. deviation", stat(dyn::RSD, 5)},
                       {"GCV", stat(dyn::GCV, 5)}});
  thinning_note(s, w, h - 4, m);
  plot::svg_close(s);
  return s;
}

}  // namespace vmh::graphs
