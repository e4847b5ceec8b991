// Curves over one smoothing variable: the fit with the observations and its
// confidence band (FitPlot, FitByLambdaPanel) and the predictions at SCORE
// points (ScorePlot, ScorePanel).
#include <algorithm>
#include <numeric>

#include "host/ods_names.h"
#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

using plot::AxisSpec;
using plot::Box;
using plot::Frame;
using plot::LegendItem;
using plot::Range;

namespace {

// Whatever table sits in slot 0 wins, even without a DepVar column; the column is searched for
// only when the slot is empty.
const ods::Table* out_table(const GraphView& v) { return v.table_or_with(0, col::DepVar); }
// With slot 1 empty and an empty col the result is null, since column_index finds no column for an
// empty name. The columns read from it are then empty.
const ods::Table* grid_table(const GraphView& v, const std::string& col) {
  return v.table_or_with(1, col);
}

// The vectors run parallel in the order of the grid table's rows; nothing sorts them here, unlike
// ScoreCurve. Empty lo and hi mean that no band is drawn.
struct FitCurve {
  std::vector<double> x, fit, lo, hi;
};

// SVG paints in document order, so the band goes first, the markers over it and the fitted line on
// top. The tooltips name the two axes by their labels, and the number of markers is added to the
// caller's m.
void fit_cell(std::string& s, const Box& b, const std::string& title, const AxisSpec& ax,
              const AxisSpec& ay, const FitCurve& c, const ObsTips& tips,
              const std::vector<double>& ox, const std::vector<double>& oy, bool small,
              MarkerCount* m) {
  Frame f = plot::draw_cell(s, b, title, ax, ay, small);
  if (!c.lo.empty()) plot::draw_band(s, f, c.x, c.lo, c.hi, "bd");
  m->add(obs_markers(s, f, tips, ox, oy, ax.label, ay.label));
  plot::draw_line(s, f, c.x, c.fit, "fit");
}

}  // namespace

std::string render_fit(const GraphView& v) {
  const ods::Table* os = out_table(v);
  std::string xg = v.text(dyn::XGRID), yg = v.text(dyn::YGRID);
  const ods::Table* gs = grid_table(v, xg);
  std::string xname = v.text(dyn::XRAW);
  std::vector<double> ox = column(os, xname), oy = column(os, col::DepVar);
  // Both columns come from the same table, so each has one value per grid row or is empty when its
  // column is absent.
  FitCurve c{column(gs, xg), column(gs, yg), {}, {}};
  bool ci = v.flag(dyn::CIFLAG);
  if (ci) {
    c.lo = column(gs, v.text(dyn::LCLM));
    c.hi = column(gs, v.text(dyn::UCLM));
  }
  AxisSpec ax{v.text(dyn::SHORTXLABEL), {}}, ay{v.text(dyn::SHORTYLABEL), {}};
  if (ax.label.empty()) ax.label = xname;
  ax.range.add(ox);
  ax.range.add(c.x);
  // The limits count towards the y range so that the band fits into the plot; without CIFLAG they
  // are empty and have no values to add.
  for (const auto* col : {&oy, &c.fit, &c.lo, &c.hi}) ay.range.add(*col);

  std::string s;
  MarkerCount m;
  // A default PanelShape serves as the single plot, and only cells[0] is used. The axis ranges are
  // complete by now, as fit_cell takes both axes as const.
  auto cells = open_graph(s, v, PanelShape{}, kWidth);
  fit_cell(s, cells[0], "", ax, ay, c, ObsTips(os), ox, oy, false, &m);
  std::vector<LegendItem> legend{{LegendItem::Marker, "ob", "Observed"}};
  std::string smooth = v.text(dyn::SMOOTHLABEL);
  legend.push_back({LegendItem::Line, "fit", smooth.empty() ? "Fit" : "Fit, " + smooth});
  // Tests the limits and not CIFLAG, as fit_cell does: with the flag set but no lower limit
  // column, neither a band nor its legend entry appears.
  if (!c.lo.empty()) {
    std::string cl = v.text(dyn::CONFLABEL);
    legend.push_back({LegendItem::Band, "bd", cl.empty() ? "Confidence limits" : cl});
  }
  close_graph(s, kWidth, kHeight, legend, m);
  return s;
}

std::string render_fit_panel(const GraphView& v) {
  PanelShape p = panel_shape(v);
  const ods::Table* os = out_table(v);
  // All plots of the panel share the one grid column "_XGRID0", so gx is read once and copied into
  // each curve.
  const ods::Table* gs = grid_table(v, "_XGRID0");
  std::string xname = v.text(dyn::XVAR);
  std::vector<double> ox = column(os, xname), oy = column(os, col::DepVar);
  std::vector<double> gx = column(gs, "_XGRID0");
  bool ci = v.flag(dyn::CIFLAG);
  bool is_lambda = v.flag(dyn::LBDFLAG);
  std::vector<FitCurve> curves;
  AxisSpec ax{v.text(dyn::SHORTXLABEL), {}}, ay{v.text(dyn::SHORTYLABEL), {}};
  if (ax.label.empty()) ax.label = xname;
  ax.range.add(ox);
  ax.range.add(gx);
  ay.range.add(oy);
  // This loop only collects curves and ranges, and a second loop draws. Drawing here would give
  // the first cells a narrower y axis than the later ones. Slots count from 1 in the variable
  // names, while curves and cells count from 0.
  for (int k = 1; k <= p.plots; ++k) {
    FitCurve c{gx, column(gs, v.slot_text(dyn::YVAR, k)), {}, {}};
    if (ci) {
      c.lo = column(gs, v.slot_text(dyn::LCLM, k));
      c.hi = column(gs, v.slot_text(dyn::UCLM, k));
    }
    for (const auto* col : {&c.fit, &c.lo, &c.hi}) ay.range.add(*col);
    curves.push_back(std::move(c));
  }
  // Every page of the panel has the y range of all the list's fits (and
  // their limits, when drawn).
  std::vector<std::string> others = entry_columns(gs, col::PGRID_LBD);
  // The limits of the other entries join only when bands are drawn, otherwise unseen values would
  // stretch the axis.
  if (ci)
    for (const char* prefix : {col::UCLM_LBD, col::LCLM_LBD})
      for (std::string& n : entry_columns(gs, prefix)) others.push_back(std::move(n));
  // Without a grid table there are no such names, the slots' columns are empty too, and the y
  // range rests on the observations alone.
  for (const auto& col : columns(gs, others)) ay.range.add(col);
  double w = panel_width(p.cols), h = p.height;
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, p, w);
  ObsTips tips(os);
  // A slot without a LAMBDA variable passes a missing value to lambda_title. Slot k uses cells[k -
  // 1] and curves[k - 1], the order in which the first loop filled them.
  for (int k = 1; k <= p.plots; ++k)
    fit_cell(s, cells[static_cast<size_t>(k - 1)],
             lambda_title(v.number(dyn::LAMBDA + std::to_string(k), missing()), is_lambda), ax, ay,
             curves[static_cast<size_t>(k - 1)], tips, ox, oy, p.small, &m);
  std::vector<LegendItem> legend{{LegendItem::Marker, "ob", "Observed"},
                                 {LegendItem::Line, "fit", "Fit"}};
  if (ci) legend.push_back({LegendItem::Band, "bd", "Confidence limits"});
  close_graph(s, w, h, legend, m);
  return s;
}

namespace {

// A SCORE data set's predictions in the order of x, for the line and band.
struct ScoreCurve {
  // Sorted by x, parallel and free of missing x values; y, lo and hi may still hold missing values
  // as gaps. lo and hi stay empty when no limits were asked for.
  std::vector<double> x, y, lo, hi;
  const ods::Table* t = nullptr;
  // In table order with missing values kept, so that index i of a marker is still the row it came
  // from.
  std::vector<double> raw_x, raw_y;
};

// Finds the data set by its x column, then sorts row indexes instead of values so that y and the
// limits follow their x. A raw_x of 3, missing, 1 gives idx 0, 2, sorted to 2, 0, hence x = 1, 3,
// while raw_x keeps all three rows.
ScoreCurve score_curve(const GraphView& v, const std::string& xc, const std::string& yc,
                       const std::string& loc, const std::string& hic, bool clm) {
  ScoreCurve c;
  c.t = v.table_with(xc);
  c.raw_x = column(c.t, xc);
  c.raw_y = column(c.t, yc);
  std::vector<double> lo = clm ? column(c.t, loc) : std::vector<double>{};
  std::vector<double> hi = clm ? column(c.t, hic) : std::vector<double>{};
  std::vector<size_t> idx;
  for (size_t i = 0; i < c.raw_x.size(); ++i)
    if (!plot::is_missing(c.raw_x[i])) idx.push_back(i);
  // The missing values had to go first: NaN compares false with every number, which breaks the
  // ordering std::stable_sort requires. Rows of equal x keep their table order.
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return c.raw_x[a] < c.raw_x[b]; });
  for (size_t i : idx) {
    c.x.push_back(c.raw_x[i]);
    // An absent column reads as an empty vector; filling up with missing values keeps y, and the
    // limits below, as long as x.
    c.y.push_back(i < c.raw_y.size() ? c.raw_y[i] : missing());
    if (clm) {
      c.lo.push_back(i < lo.size() ? lo[i] : missing());
      c.hi.push_back(i < hi.size() ? hi[i] : missing());
    }
  }
  return c;
}

// Line and band use the sorted vectors, the markers the raw ones, so row index 4 shows as "Point
// 5" wherever it falls along x. The markers are written last and lie over the line, the reverse of
// fit_cell.
void score_cell(std::string& s, const Box& b, const std::string& title, const AxisSpec& ax,
                const AxisSpec& ay, const ScoreCurve& c, bool small, MarkerCount* m) {
  Frame f = plot::draw_cell(s, b, title, ax, ay, small);
  if (!c.lo.empty()) plot::draw_band(s, f, c.x, c.lo, c.hi, "bd");
  plot::draw_line(s, f, c.x, c.y, "fit");
  m->add(plot::draw_markers(s, f, c.raw_x, c.raw_y, "cpt", [&](plot::Chunk& out, size_t i) {
    (out << "Point ").integer(static_cast<long long>(i) + 1) << ": ";
    (out.escaped(ax.label) << '=').short_num(c.raw_x[i], 5) << ", predicted=";
    out.short_num(c.raw_y[i], 5);
  }));
}

}  // namespace

std::string render_score(const GraphView& v) {
  bool clm = v.flag(dyn::CLMFLAG);
  ScoreCurve c = score_curve(v, v.text(dyn::XPRED), v.text(dyn::YPRED), v.text(dyn::LOWER),
                             v.text(dyn::UPPER), clm);
  AxisSpec ax{v.text(dyn::SHORTXLABEL), {}}, ay{v.text(dyn::SHORTYLABEL), {}};
  // The fallback is the XNAME text, not the XPRED column that the values are read from.
  if (ax.label.empty()) ax.label = v.text(dyn::XNAME);
  ax.range.add(c.x);
  // Takes y from the sorted vectors, so a prediction whose x is missing does not widen the axis.
  for (const auto* col : {&c.y, &c.lo, &c.hi}) ay.range.add(*col);
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, PanelShape{}, kWidth);
  std::string dname = v.text(dyn::DNAME);
  score_cell(s, cells[0], dname.empty() ? "" : "Scored data set " + dname, ax, ay, c, false, &m);
  std::vector<LegendItem> legend{{LegendItem::Line, "fit", "Predicted"},
                                 {LegendItem::Marker, "cpt", "Scored points"}};
  if (clm) legend.push_back({LegendItem::Band, "bd", "Confidence limits"});
  close_graph(s, kWidth, kHeight, legend, m);
  return s;
}

std::string render_score_panel(const GraphView& v) {
  PanelShape p = panel_shape(v);
  std::vector<ScoreCurve> curves;
  AxisSpec ax{v.text(dyn::SHORTXLABEL), {}}, ay{v.text(dyn::SHORTYLABEL), {}};
  if (ax.label.empty()) ax.label = v.text(dyn::XVAR);
  // Each slot has its own limits flag but the legend is shared: flags 0, 1, 0 give one band entry
  // for the whole panel.
  bool any_clm = false;
  for (int k = 1; k <= p.plots; ++k) {
    bool clm = v.integer(dyn::CLMFLAG + std::to_string(k), 0) != 0;
    any_clm = any_clm || clm;
    curves.push_back(score_curve(v, v.slot_text(dyn::XVAR, k), v.slot_text(dyn::YVAR, k),
                                 v.slot_text(dyn::LOWER, k), v.slot_text(dyn::UPPER, k), clm));
    // This reference holds only until the next push_back, which may move the curves; it is not
    // used beyond this pass of the loop.
    const ScoreCurve& c = curves.back();
    ax.range.add(c.x);
    for (const auto* col : {&c.y, &c.lo, &c.hi}) ay.range.add(*col);
  }
  double w = panel_width(p.cols), h = p.height;
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, p, w);
  for (int k = 1; k <= p.plots; ++k)
    score_cell(s, cells[static_cast<size_t>(k - 1)], v.slot_text(dyn::DNAME, k), ax, ay,
               curves[static_cast<size_t>(k - 1)], p.small, &m);
  std::vector<LegendItem> legend{{LegendItem::Line, "fit", "Predicted"},
                                 {LegendItem::Marker, "cpt", "Scored points"}};
  if (any_clm) legend.push_back({LegendItem::Band, "bd", "Confidence limits"});
  close_graph(s, w, h, legend, m);
  return s;
}

}  // namespace vmh::graphs
