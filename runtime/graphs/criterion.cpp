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

std::string render_criterion(const GraphView& v) {
  const ods::Table* gcv = v.table(0);
  const ods::Table* trial = v.table(1);
  const ods::Table* opt = v.table(2);
  if (!trial) trial = v.table_with(col::TrialLambda);
  if (!opt) opt = v.table_with(col::OptLambda);
  if (!gcv) gcv = v.table_with(col::LogNLambda);
  // The criterion: GCV, or the likelihood that SELECT= chose (the list's
  // column, else the label of the search's or the choice's values).
  std::string crit = col::GCV;
  for (const char* name : {col::ML, col::REML})
    if (column_index(gcv, name) >= 0) crit = name;
  for (const auto& [t, name] : {std::pair{trial, col::TrialObj}, std::pair{opt, col::OptObj}}) {
    const std::string label = column_index(t, name) >= 0 ? column_label(t, name) : "";
    if (crit == col::GCV && (label == col::ML || label == col::REML)) crit = label;
  }
  std::vector<double> lx = column(gcv, col::LogNLambda), ly = column(gcv, crit);
  std::vector<double> tx = column(trial, col::TrialLambda), ty = column(trial, col::TrialObj);
  std::vector<double> ox = column(opt, col::OptLambda), oy = column(opt, col::OptObj);
  bool df = v.flag(dyn::DFFLAG);
  bool df_with_list = v.flag(dyn::DFLBDFLAG);
  bool no_path = v.flag(dyn::NOPATHFLAG);
  double target = v.number(dyn::TARGETDF, -1);
  if (no_path) tx.clear(), ty.clear();
  // With a DF target the trials are degrees of freedom: they get a cell of
  // their own beside the GCV of the list, when there is one.
  bool gcv_cell = !lx.empty() || !df;
  bool df_cell = df && (!tx.empty() || !df_with_list || lx.empty());
  std::string chosen_label = v.text(dyn::GCVPLOTLEGEND);
  if (chosen_label.empty()) chosen_label = "Selected";

  std::string s;
  double w = kWidth, h = kHeight + (gcv_cell && df_cell ? 120 : 0);
  plot::svg_open(s, w, h, v.title(), v.title());
  Box area{0, plot::kTitleHeight, w, h - plot::kTitleHeight - kLegend};
  auto cells = plot::grid_cells(area, gcv_cell && df_cell ? 2 : 1, 1);
  size_t next = 0;
  std::vector<LegendItem> legend;
  if (gcv_cell) {
    AxisSpec ax{"log10(n\xce\xbb)", {}}, ay{crit, {}};
    ax.range.add(lx);
    ay.range.add(ly);
    bool opt_is_gcv = !df || df_with_list;
    if (opt_is_gcv) ax.range.add(ox), ay.range.add(oy);
    if (!df) ax.range.add(tx), ay.range.add(ty);
    Frame f = plot::draw_cell(s, cells[next++], df_cell ? crit + " over the list" : "", ax, ay);
    if (!lx.empty()) {
      plot::draw_line(s, f, lx, ly, "crv");
      plot::draw_markers(s, f, lx, ly, "cpt", [&](plot::Chunk& out, size_t i) {
        (out << "log10(n\xce\xbb)=").short_num(lx[i], 5) << ", ";
        out.text(crit) << '=';
        out.short_num(ly[i], 6);
      });
      legend.push_back({LegendItem::Line, "crv", crit + " at the list values"});
    }
    if (!df && !tx.empty()) {
      plot::draw_markers(s, f, tx, ty, "tr", [&](plot::Chunk& out, size_t i) {
        (out << "Trial ").integer(static_cast<long long>(i) + 1) << ": log10(n\xce\xbb)=";
        out.short_num(tx[i], 5) << ", ";
        out.text(crit) << '=';
        out.short_num(ty[i], 6);
      });
      legend.push_back({LegendItem::Marker, "tr", "Search trials"});
    }
    if (opt_is_gcv) {
      plot::draw_markers(s, f, ox, oy, "sel",
                         [&](plot::Chunk& out, size_t) { out.escaped(chosen_label); });
      legend.push_back({LegendItem::Marker, "sel", chosen_label});
    }
  }
  if (df_cell) {
    AxisSpec ax{"log10(n\xce\xbb)", {}}, ay{"Degrees of freedom", {}};
    ax.range.add(tx);
    ay.range.add(ty);
    bool has_target = !plot::is_missing(target) && target >= 0;
    if (has_target) ay.range.add(target);
    if (!df_with_list) ax.range.add(ox), ay.range.add(oy);
    Frame f =
        plot::draw_cell(s, cells[next++], gcv_cell ? "Degrees-of-freedom search" : "", ax, ay);
    if (has_target) {
      plot::draw_hline(s, f, target, "tgt");
      std::string tl = v.text(dyn::TARGETLABEL);
      legend.push_back({LegendItem::Dash, "tgt", tl.empty() ? "Target DF" : tl});
    }
    if (!tx.empty()) {
      plot::draw_markers(s, f, tx, ty, "tr", [&](plot::Chunk& out, size_t i) {
        (out << "Trial ").integer(static_cast<long long>(i) + 1) << ": log10(n\xce\xbb)=";
        out.short_num(tx[i], 5) << ", DF=";
        out.short_num(ty[i], 6);
      });
      legend.push_back({LegendItem::Marker, "tr", "Search trials"});
    }
    if (!df_with_list) {
      plot::draw_markers(s, f, ox, oy, "sel",
                         [&](plot::Chunk& out, size_t) { out.escaped(chosen_label); });
      legend.push_back({LegendItem::Marker, "sel", chosen_label});
    }
  }
  plot::draw_legend(s, w / 2, h - 9, legend);
  plot::svg_close(s);
  return s;
}

}  // namespace vmh::graphs
