// CriterionPlot: the GCV function over log10(n*lambda) at the list entries,
// the trials of the smoothing-parameter search, the chosen value and, when a
// degrees-of-freedom target drove the search, the target line.
#include <cmath>

#include "host/ods_names.h"
#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

using plot::AxisSpec;
using plot::Box;
using plot::Frame;
using plot::LegendItem;

namespace {

// What the plot draws: the list's criterion values, the search's trials and
// the choice, with the flags of the call.
struct CriterionData {
  std::string crit;  // GCV, or the likelihood SELECT= chose
  std::vector<double> lx, ly, tx, ty, ox, oy;
  bool df = false;            // a DF target drove the search: the trials are DF
  bool df_with_list = false;  // ... and the choice is on the list
  double target = -1;
  std::string chosen_label;
};

// The criterion: GCV, or the likelihood that SELECT= chose (the list's
// column, else the label of the search's or the choice's values).
std::string criterion_name(const ods::Table* gcv, const ods::Table* trial, const ods::Table* opt) {
  std::string crit = col::GCV;
  for (const char* name : {col::ML, col::REML})
    if (column_index(gcv, name) >= 0) crit = name;
  for (const auto& [t, name] : {std::pair{trial, col::TrialObj}, std::pair{opt, col::OptObj}}) {
    const std::string label = column_index(t, name) >= 0 ? column_label(t, name) : "";
    if (crit == col::GCV && (label == col::ML || label == col::REML)) crit = label;
  }
  return crit;
}

CriterionData criterion_data(const GraphView& v) {
  const ods::Table* gcv = v.table(0);
  const ods::Table* trial = v.table(1);
  const ods::Table* opt = v.table(2);
  if (!trial) trial = v.table_with(col::TrialLambda);
  if (!opt) opt = v.table_with(col::OptLambda);
  if (!gcv) gcv = v.table_with(col::LogNLambda);
  CriterionData d;
  d.crit = criterion_name(gcv, trial, opt);
  d.lx = column(gcv, col::LogNLambda);
  d.ly = column(gcv, d.crit);
  d.tx = column(trial, col::TrialLambda);
  d.ty = column(trial, col::TrialObj);
  d.ox = column(opt, col::OptLambda);
  d.oy = column(opt, col::OptObj);
  d.df = v.flag(dyn::DFFLAG);
  d.df_with_list = v.flag(dyn::DFLBDFLAG);
  d.target = v.number(dyn::TARGETDF, -1);
  if (v.flag(dyn::NOPATHFLAG)) d.tx.clear(), d.ty.clear();
  d.chosen_label = v.text(dyn::GCVPLOTLEGEND);
  if (d.chosen_label.empty()) d.chosen_label = "Selected";
  return d;
}

// The search's trials, each with its value of `what` in its tooltip.
void draw_trials(std::string& s, const Frame& f, const CriterionData& d, const std::string& what,
                 std::vector<LegendItem>* legend) {
  plot::draw_markers(s, f, d.tx, d.ty, "tr", [&](plot::Chunk& out, size_t i) {
    (out << "Trial ").integer(static_cast<long long>(i) + 1) << ": log10(n\xce\xbb)=";
    out.short_num(d.tx[i], 5) << ", ";
    out.text(what) << '=';
    out.short_num(d.ty[i], 6);
  });
  legend->push_back({LegendItem::Marker, "tr", "Search trials"});
}

void draw_choice(std::string& s, const Frame& f, const CriterionData& d,
                 std::vector<LegendItem>* legend) {
  plot::draw_markers(s, f, d.ox, d.oy, "sel",
                     [&](plot::Chunk& out, size_t) { out.escaped(d.chosen_label); });
  legend->push_back({LegendItem::Marker, "sel", d.chosen_label});
}

// The criterion over log10(n lambda): the list's curve, the trials when they
// are criterion values, and the choice when it was made on the criterion.
void criterion_cell(std::string& s, const Box& cell, const CriterionData& d, bool two_cells,
                    std::vector<LegendItem>* legend) {
  AxisSpec ax{"log10(n\xce\xbb)", {}}, ay{d.crit, {}};
  ax.range.add(d.lx);
  ay.range.add(d.ly);
  bool opt_is_crit = !d.df || d.df_with_list;
  if (opt_is_crit) ax.range.add(d.ox), ay.range.add(d.oy);
  if (!d.df) ax.range.add(d.tx), ay.range.add(d.ty);
  Frame f = plot::draw_cell(s, cell, two_cells ? d.crit + " over the list" : "", ax, ay);
  if (!d.lx.empty()) {
    plot::draw_line(s, f, d.lx, d.ly, "crv");
    plot::draw_markers(s, f, d.lx, d.ly, "cpt", [&](plot::Chunk& out, size_t i) {
      (out << "log10(n\xce\xbb)=").short_num(d.lx[i], 5) << ", ";
      out.text(d.crit) << '=';
      out.short_num(d.ly[i], 6);
    });
    legend->push_back({LegendItem::Line, "crv", d.crit + " at the list values"});
  }
  if (!d.df && !d.tx.empty()) draw_trials(s, f, d, d.crit, legend);
  if (opt_is_crit) draw_choice(s, f, d, legend);
}

// The degrees-of-freedom search: its trials, the target line and the choice
// when it was not made on the list.
void df_search_cell(std::string& s, const Box& cell, const CriterionData& d, bool two_cells,
                    const std::string& target_label, std::vector<LegendItem>* legend) {
  AxisSpec ax{"log10(n\xce\xbb)", {}}, ay{"Degrees of freedom", {}};
  ax.range.add(d.tx);
  ay.range.add(d.ty);
  bool has_target = !plot::is_missing(d.target) && d.target >= 0;
  if (has_target) ay.range.add(d.target);
  if (!d.df_with_list) ax.range.add(d.ox), ay.range.add(d.oy);
  Frame f = plot::draw_cell(s, cell, two_cells ? "Degrees-of-freedom search" : "", ax, ay);
  if (has_target) {
    plot::draw_hline(s, f, d.target, "tgt");
    legend->push_back({LegendItem::Dash, "tgt", target_label.empty() ? "Target DF" : target_label});
  }
  if (!d.tx.empty()) draw_trials(s, f, d, "DF", legend);
  if (!d.df_with_list) draw_choice(s, f, d, legend);
}

}  // namespace

std::string render_criterion(const GraphView& v) {
  const CriterionData d = criterion_data(v);
  // With a DF target the trials are degrees of freedom: they get a cell of
  // their own beside the criterion of the list, when there is one.
  const bool crit_cell = !d.lx.empty() || !d.df;
  const bool df_cell = d.df && (!d.tx.empty() || !d.df_with_list || d.lx.empty());
  const bool two_cells = crit_cell && df_cell;

  std::string s;
  double w = kWidth, h = kHeight + (two_cells ? 120 : 0);
  plot::svg_open(s, w, h, v.title(), v.title());
  Box area{0, plot::kTitleHeight, w, h - plot::kTitleHeight - kLegend};
  auto cells = plot::grid_cells(area, two_cells ? 2 : 1, 1);
  size_t next = 0;
  std::vector<LegendItem> legend;
  if (crit_cell) criterion_cell(s, cells[next++], d, two_cells, &legend);
  if (df_cell) df_search_cell(s, cells[next++], d, two_cells, v.text(dyn::TARGETLABEL), &legend);
  plot::draw_legend(s, w / 2, h - 9, legend);
  plot::svg_close(s);
  return s;
}

}  // namespace vmh::graphs
