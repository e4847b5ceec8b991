// Recorded graph calls for every graph template, with small data tables shaped
// as the procedure delivers them: the observations table, the plotting grids
// of a one- and a two-variable model, the criterion tables and two scored
// data sets. Values are simple closed forms so tests can say what is drawn.
#pragma once
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/document/document.h"

namespace fixtures {

using vmh::ods::Column;
using vmh::ods::DynVar;
using vmh::ods::Graph;
using vmh::ods::Table;
using vmh::ods::Value;

// Arithmetic carries a quiet NaN along, so one missing input makes every value computed from it
// missing too. It compares unequal even to itself, so look for it with a NaN check, not ==.
inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

inline DynVar var(const std::string& name, Value v) { return DynVar{name, std::move(v)}; }
inline DynVar text(const std::string& name, const std::string& v) {
  return var(name, Value::str(v));
}
inline DynVar integer(const std::string& name, int64_t v) { return var(name, Value::integ(v)); }
inline DynVar number(const std::string& name, double v) { return var(name, Value::num(v)); }
// A default-constructed Value, unlike text(name, ""), which holds a string. The panel calls use it
// for slots that exist but name no column.
inline DynVar none(const std::string& name) { return var(name, Value{}); }

// Takes the columns by value and moves them in. The table starts without rows and is marked as
// graph data; a caller wanting otherwise resets the flag, as criterion_tables does.
inline std::shared_ptr<Table> table(const std::string& name, std::vector<Column> cols) {
  auto t = std::make_shared<Table>();
  t->name = name;
  t->columns = std::move(cols);
  t->graph_data = true;
  return t;
}
inline Column numcol(const std::string& name, const std::string& label = "") {
  return Column{name, label, "", vmh::ods::kColNumber, 0, 0};
}

// Observations: n rows of x1 in [0, 10], x2 in [0, 5], y = sin(x1) + x2/5 +
// a fixed wiggle; the fitted value misses the wiggle. Row 7's fit is missing.
constexpr int kObs = 30;
// A zero-based index, so the row affected carries Obs = 8. Plots that need the fit or the residual
// therefore show 29 markers, and plots of observed values show 30.
constexpr int kMissingFitRow = 7;
inline std::shared_ptr<Table> outstat() {
  // Cells are matched to these nine columns by position alone, so a column added or moved here
  // needs the same change in the row built below.
  auto t = table("OutputStatistics",
                 {Column{"Obs", "", "", vmh::ods::kColInteger, 0, 0},
                  Column{"id1", "Site", "Id", vmh::ods::kColText, 8, 0},
                  Column{"DepVar", "Height", "Variable", vmh::ods::kColNumber, 0, 0},
                  Column{"x1", "Distance east", "Variable", vmh::ods::kColNumber, 0, 0},
                  Column{"x2", "x2", "Variable", vmh::ods::kColNumber, 0, 0},
                  numcol("Pred", "Predicted Value"), numcol("Residual", "Residual"),
                  numcol("_R_LAMBDA0", "Residual"), numcol("_R_LAMBDA1", "Residual")});
  for (int i = 0; i < kObs; ++i) {
    // 7 and 30 share no factor, so (i * 7) % 30 meets each of 0..29 once: x2 is evenly spaced but
    // shuffled against x1. For i = 5 it is 35 % 30 = 5, giving 25 / 29, about 0.86. The leading
    // 10.0 and 5.0 keep the divisions in floating point.
    double x1 = 10.0 * i / (kObs - 1), x2 = 5.0 * ((i * 7) % kObs) / (kObs - 1);
    double fit = std::sin(x1) + x2 / 5, y = fit + 0.3 * std::cos(3.0 * i);
    double pred = i == kMissingFitRow ? nan() : fit;
    // The residual needs its own test because it is taken from fit, which stays finite in the
    // missing row. The two scaled residual columns are multiples of res and so go missing with it.
    double res = i == kMissingFitRow ? nan() : y - fit;
    t->rows.push_back({Value::integ(i + 1), Value::str(std::string("s").append(std::to_string(i))),
                       Value::num(y), Value::num(x1), Value::num(x2), Value::num(pred),
                       Value::num(res), Value::num(res * 0.5), Value::num(res * 2)});
  }
  return t;
}

// One-variable grid: 41 points over [0, 10]; point 20's band is missing.
constexpr int kGrid1 = 41;
// Point 20 lies at x = 10 * 20 / 40 = 5, inside the range, so the gap cuts the band into two
// pieces instead of shortening one end.
constexpr int kBandGapPoint = 20;
inline std::shared_ptr<Table> grid1() {
  auto t = table(
      "graphStatistics",
      {numcol("_XGRID0", "Distance east"), numcol("PGRID_OPT_LBD", "Predicted"),
       numcol("UCLM_OPT_LBD"), numcol("LCLM_OPT_LBD"), numcol("_PGRID_LBD0"), numcol("_UCLM_LBD0"),
       numcol("_LCLM_LBD0"), numcol("_PGRID_LBD1"), numcol("_UCLM_LBD1"), numcol("_LCLM_LBD1")});
  for (int r = 0; r < kGrid1; ++r) {
    double x = 10.0 * r / (kGrid1 - 1), f = std::sin(x) + 0.5;
    // Only the limits of the optimal fit use this half-width. Its predicted value stays present at
    // the gap, so the fit line is unbroken, and the bands of the other two entries are complete.
    double band = r == kBandGapPoint ? nan() : 0.25;
    t->rows.push_back({Value::num(x), Value::num(f), Value::num(f + band), Value::num(f - band),
                       Value::num(f * 0.8), Value::num(f * 0.8 + 0.3), Value::num(f * 0.8 - 0.3),
                       Value::num(0.5), Value::num(0.9), Value::num(0.1)});
  }
  return t;
}

// Two-variable grid: 21 x 21 over [0, 10] x [0, 5], first coordinate slowest;
// z = sin(x1) + x2/5 (and a flatter surface for the second entry).
constexpr int kGrid2 = 21;
inline std::shared_ptr<Table> grid2() {
  auto t = table("graphStatistics", {numcol("_XGRID0", "Distance east"), numcol("_XGRID1", "x2"),
                                     numcol("PGRID_OPT_LBD", "Predicted"), numcol("_PGRID_LBD0"),
                                     numcol("_PGRID_LBD1")});
  // Row i * 21 + j holds point (i, j); row 23 is i = 1, j = 2, that is x1 = 0.5 and x2 = 0.5. The
  // contour tests compare this order with reversed and incomplete rows, so keep j innermost.
  for (int i = 0; i < kGrid2; ++i)
    for (int j = 0; j < kGrid2; ++j) {
      double x1 = 10.0 * i / (kGrid2 - 1), x2 = 5.0 * j / (kGrid2 - 1);
      double z = std::sin(x1) + x2 / 5;
      t->rows.push_back({Value::num(x1), Value::num(x2), Value::num(z), Value::num(z * 0.5),
                         Value::num(0.2 * x2)});
    }
  return t;
}

// The tables are shared, not copied: calls given the same pointer see the same rows. A test that
// wants other data should put a changed copy in the slot.
inline std::shared_ptr<Graph> graph(const std::string& name,
                                    std::vector<std::shared_ptr<Table>> data,
                                    std::vector<DynVar> dyn, std::vector<DynVar> nested = {}) {
  auto g = std::make_shared<Graph>();
  g->name = name;
  g->label = name + " of Height";
  g->description = name;
  g->template_path = "Stat.Velmarik.Graphics." + name;
  for (auto& t : data) {
    // A null table still takes a slot in both lists, with reference 0, so data and data_refs stay
    // in step and later tables keep their positions.
    g->data_refs.push_back(t ? 1 : 0);
    g->data.push_back(t);
  }
  g->dynamics = std::move(dyn);
  g->nested = std::move(nested);
  return g;
}

// _SHRINKFONTS is passed as the text TRUE or FALSE, not as an integer. It turns TRUE from three
// plots on, so the two-plot panels below pass FALSE.
inline std::vector<DynVar> panel_vars(int rows, int cols, int plots) {
  return {integer("_NROWS", rows), integer("_NCOLS", cols), integer("_NPLOTS", plots),
          text("_SHRINKFONTS", plots < 3 ? "FALSE" : "TRUE"), integer("_HEIGHT", 480)};
}

// The first list is taken by value, so appending leaves the caller's own untouched; that is what
// lets dep be reused in call after call. Repeated names are kept, not merged.
inline std::vector<DynVar> concat(std::vector<DynVar> a, const std::vector<DynVar>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Criterion tables: GCV over a list of 5, 6 search trials, the choice.
inline std::vector<std::shared_ptr<Table>> criterion_tables() {
  auto gcv = table("GCVFunction", {numcol("LogNLambda"), numcol("GCV"),
                                   Column{"Indicator", "", "", vmh::ods::kColText, 1, 0}});
  // Of the three criterion tables, only this one is not marked as graph data.
  gcv->graph_data = false;
  for (int j = 0; j < 5; ++j) {
    double x = -4.0 + j;
    // The parabola has its minimum of 1 at x = -2. The list runs over -4..0 and gives 1.4, 1.1, 1,
    // 1.1, 1.4, so its middle entry coincides with the choice.
    gcv->rows.push_back({Value::num(x), Value::num(1 + 0.1 * (x + 2) * (x + 2)), Value::str(" ")});
  }
  auto trial = table("TrialTable", {numcol("TrialLambda"), numcol("TrialObj", "GCV")});
  // The trials lie on the same parabola but are deliberately not sorted by x: -5 gives 1.9, and
  // the last one, -1.95, gives 1.00025.
  for (double x : {-5.0, -1.0, -3.5, -2.5, -2.1, -1.95})
    trial->rows.push_back({Value::num(x), Value::num(1 + 0.1 * (x + 2) * (x + 2))});
  auto opt = table("OptSmooth", {numcol("OptLambda"), numcol("OptObj", "GCV")});
  opt->rows.push_back({Value::num(-2.0), Value::num(1.0)});
  // The order is part of the call: a test empties slot 0 to stand for a run without a list.
  return {gcv, trial, opt};
}

// The index becomes part of every column name, so a call must name _SSmt0 for table 0 and _SSmt1
// for table 1. n must be at least 2, since x is divided by n - 1. Without limits both limit
// columns exist but are wholly missing.
inline std::shared_ptr<Table> score_table(int i, int n, bool limits) {
  std::string k = std::to_string(i);
  auto t = table("ScoreStatistics", {numcol("_SSmt" + k, "Distance east"), numcol("_SPred" + k),
                                     numcol("_SUCLM" + k), numcol("_SLCLM" + k)});
  for (int o = 0; o < n; ++o) {
    // The x values come unsorted and repeat. For n = 12, (o * 3) % 12 cycles through 0, 3, 6, 9,
    // so each x occurs three times with the same prediction; every row still counts as a marker.
    double x = 10.0 * ((o * 3) % n) / (n - 1), p = std::sin(x);
    t->rows.push_back({Value::num(x), Value::num(p), Value::num(limits ? p + 0.2 : nan()),
                       Value::num(limits ? p - 0.2 : nan())});
  }
  return t;
}

// One recorded call per template.
inline std::vector<std::shared_ptr<Graph>> all_graphs() {
  // These three tables are built once per call of this function and shared by the graphs below, so
  // changing one in place would alter several graphs.
  auto os = outstat();
  auto g1 = grid1();
  auto g2 = grid2();
  std::vector<std::shared_ptr<Graph>> out;
  auto dep = std::vector<DynVar>{text("_DEPNAME", "height"), text("_DEPLABEL", "Height")};
  out.push_back(
      graph("CriterionPlot", criterion_tables(),
            concat(dep, {text("_GCVPLOTLEGEND", "log10(n*Lambda) = -2"), integer("_DFFLAG", 0),
                         number("_TARGETDF", -1), text("_TARGETLABEL", ""),
                         integer("_NOPATHFLAG", 0), integer("_DFLBDFLAG", 0)})));
  // Most of these variables hold column names, not data. _XRAW is looked up in the observations,
  // _XGRID, _YGRID and the limits in the grid, so renaming a fixture column means changing the
  // text here too.
  out.push_back(graph(
      "FitPlot", {os, g1},
      concat(dep, {integer("_CIFLAG", 1), text("_XRAW", "x1"), text("_SHORTXLABEL", "x1"),
                   text("_SHORTYLABEL", "Height"), text("_SMOOTHLABEL", "log10(n*Lambda) = -2"),
                   text("_XGRID", "_XGRID0"), text("_YGRID", "PGRID_OPT_LBD"),
                   text("_CONFLABEL", "95% Confidence Limits"), text("_UCLM", "UCLM_OPT_LBD"),
                   text("_LCLM", "LCLM_OPT_LBD")})));
  out.push_back(graph(
      "Contour", {os, g2},
      concat(dep, {text("_XRAW", "x1"), text("_YRAW", "x2"), text("_XLABEL", "Distance east"),
                   text("_YLABEL", "x2"), text("_SHORTXLABEL", "x1"), text("_SHORTYLABEL", "x2"),
                   text("_ZGRID", "PGRID_OPT_LBD"), text("_YGRID", "_XGRID1"),
                   text("_XGRID", "_XGRID0"), integer("_SHOWOBS", 3)})));
  // The nested list has three slots while _NPLOTS is 2; the last is filled with a missing lambda
  // and valueless names, so the renderer also meets an unused slot.
  out.push_back(graph(
      "FitByLambdaPanel", {os, g1},
      concat(concat({text("_XVAR", "x1")}, dep),
             concat(panel_vars(1, 2, 2), {integer("_CIFLAG", 1), text("_SHORTXLABEL", "x1"),
                                          text("_SHORTYLABEL", "Height"), integer("_LBDFLAG", 1)})),
      {number("_LAMBDA1", 0.001), text("_YVAR1", "_PGRID_LBD0"), text("_UCLM1", "_UCLM_LBD0"),
       text("_LCLM1", "_LCLM_LBD0"), number("_LAMBDA2", 0.01), text("_YVAR2", "_PGRID_LBD1"),
       text("_UCLM2", "_UCLM_LBD1"), text("_LCLM2", "_LCLM_LBD1"), number("_LAMBDA3", nan()),
       none("_YVAR3"), none("_UCLM3"), none("_LCLM3")}));
  out.push_back(
      graph("ContourByLambdaPanel", {os, g2},
            concat({text("_XVAR", "x1"), text("_XLABEL", "Distance east"), text("_YVAR", "x2"),
                    text("_YLABEL", "x2")},
                   concat(dep, concat(panel_vars(1, 2, 2),
                                      {text("_SHORTXLABEL", "x1"), text("_SHORTYLABEL", "x2"),
                                       text("_YGRID", "_XGRID1"), text("_XGRID", "_XGRID0"),
                                       integer("_SHOWOBS", 1), integer("_LBDFLAG", 0)}))),
            {number("_LAMBDA1", -3), text("_ZVAR1", "_PGRID_LBD0"), number("_LAMBDA2", -1),
             text("_ZVAR2", "_PGRID_LBD1"), number("_LAMBDA3", nan()), none("_ZVAR3")}));
  out.push_back(graph("ResidByLambdaPanel", {os, g1},
                      concat(concat({text("_XVAR", "x1")}, dep),
                             concat(panel_vars(1, 2, 2),
                                    {text("_SHORTXLABEL", "x1"), text("_SHORTYLABEL", "Height"),
                                     integer("_SHOWSMOOTH", 1), integer("_LBDFLAG", 0)})),
                      {number("_LAMBDA1", -3), text("_YVAR1", "_R_LAMBDA0"), number("_LAMBDA2", -1),
                       text("_YVAR2", "_R_LAMBDA1")}));
  out.push_back(
      graph("ResidPlot", {os, g1},
            {text("_XVAR", "x1"), text("_SHORTXLABEL", "x1"), text("_VMKSMTLBL", "Smooth"),
             text("_DEPNAME", "height"), text("_LOESS", "Residual")}));
  // Here the slots differ by x variable, not by lambda: the same residuals are drawn against x1
  // and then x2, which doubles the 29 markers.
  out.push_back(graph("ResidPanel", {os, g1},
                      concat(dep, concat(panel_vars(1, 2, 2),
                                         {text("_SHORTYLABEL", "Height"), integer("_SHOWSMOOTH", 1),
                                          none("_LOESS"), none("_VELMARIKLBL")})),
                      {text("_XVAR1", "x1"), text("_SHORTXLABEL1", "x1"), text("_XVAR2", "x2"),
                       text("_SHORTXLABEL2", "x2"), none("_XVAR3"), none("_SHORTXLABEL3")}));
  for (const char* name : {"ResidualHistogram", "QQPlot", "ResidualByPredicted", "RFPlot"})
    out.push_back(graph(name, {os}, {text("_DEPNAME", "height")}));
  out.push_back(graph("ObservedByPredicted", {os}, dep));
  // _OBSERVATIONS is 29 because the row without a fit is not counted. The other statistics are
  // fixed numbers, not computed from the observations table.
  out.push_back(graph("DiagnosticsPanel", {os}, dep,
                      {integer("_OBSERVATIONS", kObs - 1), number("_LOGLBD", -2.0),
                       number("_PENALTY", 0.0123), number("_RSS", 2.5), number("_TRIMA", 20.5),
                       number("_DF", 8.5), number("_RSD", 0.349), number("_GCV", 0.071)}));
  // The two score tables differ in length and in having limits, matching _CLMFLAG1 = 1 and
  // _CLMFLAG2 = 0 in the panel, whose markers add up to 12 + 9 = 21.
  auto s0 = score_table(0, 12, true), s1 = score_table(1, 9, false);
  out.push_back(
      graph("ScorePlot", {s0},
            {text("_XPRED", "_SSmt0"), text("_YPRED", "_SPred0"), text("_DEPNAME", "height"),
             text("_DEPLABEL", "Height"), text("_XNAME", "x1"), text("_SHORTXLABEL", "x1"),
             text("_SHORTYLABEL", "Height"), text("_DNAME", "GRID"), integer("_CLMFLAG", 1),
             text("_UPPER", "_SUCLM0"), text("_LOWER", "_SLCLM0")}));
  out.push_back(
      graph("ScorePanel", {s0, s1},
            concat(concat({text("_XVAR", "x1")}, dep),
                   concat(panel_vars(1, 2, 2),
                          {text("_SHORTXLABEL", "x1"), text("_SHORTYLABEL", "Height")})),
            {text("_XVAR1", "_SSmt0"), text("_YVAR1", "_SPred0"), text("_DNAME1", "GRID"),
             integer("_CLMFLAG1", 1), text("_UPPER1", "_SUCLM0"), text("_LOWER1", "_SLCLM0"),
             text("_XVAR2", "_SSmt1"), text("_YVAR2", "_SPred1"), text("_DNAME2", "LINE"),
             integer("_CLMFLAG2", 0), text("_UPPER2", "_SUCLM1"), text("_LOWER2", "_SLCLM1"),
             none("_XVAR3"), none("_YVAR3"), none("_DNAME3"), integer("_CLMFLAG3", 0)}));
  // Tests find a call by its name, and one compares the number of calls with its own list of
  // cases, so a graph added here needs a case there.
  return out;
}

}  // namespace fixtures
