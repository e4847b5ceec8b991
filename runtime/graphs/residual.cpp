// Residuals against the model variables: one variable (ResidPlot), a panel
// of variables (ResidPanel) and one variable at every list entry
// (ResidByLambdaPanel).
#include <algorithm>

#include "host/ods_names.h"
#include "runtime/graphs/cells.h"
#include "runtime/graphs/renderers.h"

namespace vmh::graphs {

using plot::Box;
using plot::LegendItem;
using plot::Range;

namespace {

// The Residual column is searched for only when slot 0 is empty; a table in the slot is taken as
// it is.
const ods::Table* out_table(const GraphView& v) { return v.table_or_with(0, col::Residual); }

// Ends the graph with the legend and m, so it has to follow the last residual_cell, which still
// adds to m. An empty smooth_label shows as "Smooth".
void finish(std::string& s, double w, double h, bool smooth, const std::string& smooth_label,
            const MarkerCount& m) {
  std::vector<LegendItem> legend{{LegendItem::Marker, "ob", "Residual"},
                                 {LegendItem::Line, "zl", "Zero"}};
  if (smooth)
    legend.push_back({LegendItem::Line, "smo", smooth_label.empty() ? "Smooth" : smooth_label});
  close_graph(s, w, h, legend, m);
}

}  // namespace

std::string render_resid_plot(const GraphView& v) {
  const ods::Table* os = out_table(v);
  std::string xname = v.text(dyn::XVAR);
  std::string loess = v.text(dyn::LOESS);
  std::vector<double> x = column(os, xname);
  // LOESS, when given, names the column to plot in place of "Residual", and its presence alone
  // also switches the smooth on.
  std::vector<double> r = column(os, loess.empty() ? "Residual" : loess);
  std::string xlabel = v.text(dyn::SHORTXLABEL);
  if (xlabel.empty()) xlabel = xname;
  Range yr;
  yr.add(r);
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, PanelShape{}, kWidth);
  residual_cell(s, cells[0], "", ObsTips(os), x, r, xlabel, yr, !loess.empty(), false, &m);
  finish(s, kWidth, kHeight, !loess.empty(), v.text(dyn::VMKSMTLBL), m);
  return s;
}

std::string render_resid_panel(const GraphView& v) {
  PanelShape p = panel_shape(v);
  const ods::Table* os = out_table(v);
  std::string loess = v.text(dyn::LOESS);
  // The smooth needs both the flag and a LOESS name. The name still selects the residual column
  // below when the flag is off.
  bool smooth = v.flag(dyn::SHOWSMOOTH) && !loess.empty();
  // The cells differ only in x, so the residuals and their y range are read once and shared.
  std::vector<double> r = column(os, loess.empty() ? "Residual" : loess);
  Range yr;
  yr.add(r);
  double w = panel_width(p.cols), h = p.height;
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, p, w);
  ObsTips tips(os);
  // Slot numbers start at 1 and cells at 0. Each slot reads its own x column, and its label falls
  // back to that column's name.
  for (int k = 1; k <= p.plots; ++k) {
    std::string xname = v.slot_text(dyn::XVAR, k);
    std::string xlabel = v.slot_text(dyn::SHORTXLABEL, k);
    if (xlabel.empty()) xlabel = xname;
    residual_cell(s, cells[static_cast<size_t>(k - 1)], "", tips, column(os, xname), r, xlabel, yr,
                  smooth, p.small, &m);
  }
  finish(s, w, h, smooth, v.text(dyn::VELMARIKLBL), m);
  return s;
}

std::string render_resid_by_lambda(const GraphView& v) {
  PanelShape p = panel_shape(v);
  const ods::Table* os = out_table(v);
  std::string xname = v.text(dyn::XVAR);
  std::string xlabel = v.text(dyn::SHORTXLABEL);
  if (xlabel.empty()) xlabel = xname;
  bool smooth = v.flag(dyn::SHOWSMOOTH);
  bool is_lambda = v.flag(dyn::LBDFLAG);
  std::vector<double> x = column(os, xname);
  // The slots' own columns come first, so that rs[k - 1] belongs to slot k. The entries appended
  // after them only widen the y range: with 2 plots and 5 entries, rs[0] and rs[1] are drawn and
  // the other three just counted.
  std::vector<std::string> names;
  for (int k = 1; k <= p.plots; ++k) names.push_back(v.slot_text(dyn::YVAR, k));
  // Every page of the panel has the y range of all the list's residuals.
  for (const std::string& n : entry_columns(os, col::R_LAMBDA))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  // An unknown name still gets an empty vector, which keeps the positions in step with the slots.
  std::vector<std::vector<double>> rs = columns(os, names);
  Range yr;
  for (const auto& r : rs) yr.add(r);
  double w = panel_width(p.cols), h = p.height;
  std::string s;
  MarkerCount m;
  auto cells = open_graph(s, v, p, w);
  ObsTips tips(os);
  // Here x is fixed and the residuals change from cell to cell, the opposite of
  // render_resid_panel. A slot without a LAMBDA variable passes a missing value to lambda_title.
  for (int k = 1; k <= p.plots; ++k)
    residual_cell(s, cells[static_cast<size_t>(k - 1)],
                  lambda_title(v.number(dyn::LAMBDA + std::to_string(k), missing()), is_lambda),
                  tips, x, rs[static_cast<size_t>(k - 1)], xlabel, yr, smooth, p.small, &m);
  finish(s, w, h, smooth, "", m);
  return s;
}

}  // namespace vmh::graphs
