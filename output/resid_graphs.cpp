// Residual and diagnostics graphs of one dependent: the residuals at every
// list entry against each model variable (always in panels), the residuals
// at the selected value against each model variable, and the diagnostics.
#include <cmath>

#include "host/ods_names.h"
#include "output/fit_summary.h"
#include "output/graphics.h"

namespace vm {

namespace {

// Sends the residual and diagnostics graphs of the dependent in `cx`, using values and table
// references that are already there; apart from a few statistics it computes nothing from the
// data. Each graph is a GraphCall that receives its references, then its template variables, and
// is then sent to the ODS manager. The three functions outside the inner namespace open a group,
// send their graphs into it and release it at the end. Model variables are numbered from 0 through
// n_par + n_smooth - 1, and that count drives both the loops over single graphs and the panel
// layout.
int32_t model_variables(const RunState* rs) { return rs->n_par + rs->n_smooth; }

// One panel for variable `v`, whose plots run over the list entries, so the plot count comes from
// n_list and not from the number of variables. The panel number `p` counts from 0, while the
// description shows p + 1.
void resid_by_lambda_panel(RunState* rs, GraphContext* cx, const VariableDescriptor& v,
                           const PanelLayout& l, int32_t p) {
  const int32_t plots = panel_plots(l, cx->n_list, p);
  GraphCall g("ResidByLambdaPanel",
              message(kMsgResidByLambdaLabel, arg_name(*cx->dep), arg_double(cx->sel_lognlambda)),
              message(kMsgPanelDesc, arg_int(p + 1)), tpl::ResidByLambdaPanel);
  g.refs(2, cx->ref_tables);
  x_panel_head(&g, *cx, v, l, p, plots);
  g.integer(dyn::SHOWSMOOTH, rs->plot_rbys_smooth ? 1 : 0);
  g.integer(dyn::LBDFLAG, rs->has_lambda_list ? 1 : 0);
  entry_slots(&g, rs, *cx, l, p, dyn::YVAR, col::R_LAMBDA, false);
  g.send(rs->ods_manager);
}

// Without the residual smooth, the smooth's label and the LOESS column name are sent as null
// instead of being left out, so the template variables are set in both cases.
void resid_plot(RunState* rs, GraphContext* cx, const VariableDescriptor& v) {
  const bool smooth = rs->plot_residuals_smooth;
  GraphCall g(
      "ResidPlot",
      message(kMsgResidPlotLabel, arg_name(v), arg_name(*cx->dep), arg_double(cx->sel_lognlambda)),
      message(kMsgResidByVariable, arg_name(v)), tpl::ResidPlot);
  g.refs(2, cx->ref_tables);
  g.text(dyn::XVAR, text_name(v));
  g.text(dyn::SHORTXLABEL, text_short_label(v));
  g.text(dyn::VMKSMTLBL, smooth ? message(kMsgResidSmoothLabel) : nullptr);
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::LOESS, smooth ? ods_literal(col::Residual) : nullptr);
  g.send(rs->ods_manager);
}

// Here the plots of a panel run over the model variables at the selected smoothing value, unlike
// resid_by_lambda_panel, where they run over the list entries of one variable.
void resid_panel(RunState* rs, GraphContext* cx, const PanelLayout& l, int32_t p) {
  const int32_t k = model_variables(rs);
  const int32_t plots = panel_plots(l, k, p);
  const bool smooth = rs->plot_residuals_smooth;
  GraphCall g("ResidPanel",
              message(kMsgResidPanelLabel, arg_name(*cx->dep), arg_double(cx->sel_lognlambda)),
              message(kMsgPanelDesc, arg_int(p + 1)), tpl::ResidPanel);
  g.refs(2, cx->ref_tables);
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  panel_shape(&g, l, plots);
  g.text(dyn::SHRINKFONTS, shrink_fonts(plots));
  g.text(dyn::SHORTYLABEL, text_short_label(*cx->dep));
  g.integer(dyn::HEIGHT, panel_height(l, p, 480));
  // Constant in this panel: what varies with the residual smooth option is whether LOESS and
  // VELMARIKLBL carry a text or null.
  g.integer(dyn::SHOWSMOOTH, 1);
  g.text(dyn::LOESS, smooth ? ods_literal(col::Residual) : nullptr);
  g.text(dyn::VELMARIKLBL, smooth ? message(kMsgPanelSmoothLabel) : nullptr);
  // All six slots are written, also in a panel that is not full. Slots count from 1 and variables
  // from 0: with per_panel = 6, slot 2 of panel p = 1 is variable 1 * 6 + 2 - 1 = 7.
  for (int32_t slot = 1; slot <= 6; ++slot) {
    const int32_t index = p * l.per_panel + slot - 1;
    const bool used = slot <= plots;
    // The variable is looked up for used slots only, because past the last plot `index` can lie
    // beyond the model variables.
    const VariableDescriptor* v = used ? &model_variable(rs, index) : nullptr;
    g.nested_text(dyn::XVAR, slot, v ? text_name(*v) : nullptr);
    g.nested_text(dyn::SHORTXLABEL, slot, v ? text_short_label(*v) : nullptr);
  }
  g.force_nested();
  g.send(rs->ods_manager);
}

// The eight statistics of the diagnostics panel, in its nested list.
void diagnostics_statistics(GraphCall* g, const GraphContext& cx) {
  const double n = cx.n_used;
  g->nested_named_integer(dyn::OBSERVATIONS, static_cast<int32_t>(n), kAttrObsInt);
  g->nested_named_number(dyn::LOGLBD, cx.sel_lognlambda);
  g->nested_named_number(dyn::PENALTY, cx.penalty);
  g->nested_named_number(dyn::RSS, shown_rss(cx.rss, cx.sigma));
  g->nested_named_number(dyn::TRIMA, cx.trace);
  const double df = n - cx.trace;
  // A difference below kStatEps1, negative ones included, is shown as 0. With n = 100 and a trace
  // of 95.5 the value is 4.5. std::isless is false for a NaN and raises no invalid-operation
  // exception, which a plain < would do and which run_step traps; a NaN therefore passes through
  // as it is.
  g->nested_named_number(dyn::DF, std::isless(df, kStatEps1) ? 0.0 : df);
  // Stays missing when the trace is within kStatEps2 of zero; shown_root_variance is then not
  // called at all.
  double rsd = host_missing();
  if (!std::isless(std::fabs(cx.trace), kStatEps2))
    rsd = shown_root_variance(cx.rss, cx.trace, cx.sigma);
  g->nested_named_number(dyn::RSD, rsd);
  g->nested_named_number(dyn::GCV, cx.sel_gcv);
}

}  // namespace

void residual_smooth_panels(RunState* rs, GraphContext* cx) {
  // The layout depends only on the length of the list, so one layout serves every variable: with 3
  // panels and 2 variables, 6 graphs are sent.
  const PanelLayout l = panel_layout(cx->n_list);
  Object* outer = open_graph_group(rs, "ResidSmtPanel", message(kMsgResidSmoothGroup));
  for (int32_t v = 0; v < model_variables(rs); ++v) {
    const VariableDescriptor& var = model_variable(rs, v);
    // The group of a variable is opened inside the outer one and released before the next variable
    // starts, which keeps the graphs of different variables apart.
    Object* inner =
        open_graph_group(rs, "ResidSmtPanelVar", message(kMsgResidByVariable, arg_name(var)));
    for (int32_t p = 0; p < l.panels; ++p) resid_by_lambda_panel(rs, cx, var, l, p);
    ods_release(inner);
  }
  ods_release(outer);
}

void residual_graphs(RunState* rs, GraphContext* cx) {
  Object* group = open_graph_group(rs, "ResidPanel", message(kMsgResidPanelGroup));
  const int32_t k = model_variables(rs);
  // Either one graph per variable or panels of several, never both. The panel layout here is taken
  // from the number of variables.
  if (rs->plot_residuals_unpack) {
    for (int32_t v = 0; v < k; ++v) resid_plot(rs, cx, model_variable(rs, v));
  } else {
    const PanelLayout l = panel_layout(k);
    for (int32_t p = 0; p < l.panels; ++p) resid_panel(rs, cx, l, p);
  }
  ods_release(group);
}

void diagnostics_graphs(RunState* rs, GraphContext* cx) {
  // One row per single graph: its request flag, graph name, template path and message numbers.
  // `with_label` marks the row that also sends the label of the dependent; a new single graph
  // needs a row here and a larger array.
  struct Single {
    uint8_t request;
    const char* name;
    const char* path;
    int label;
    int description;
    bool with_label;
  };
  const Single singles[5] = {
      {rs->plot_rhist, "ResidualHistogram", tpl::ResidualHistogram, kMsgHistogramLabel,
       kMsgHistogramDesc, false},
      {rs->plot_qq, "QQPlot", tpl::QQPlot, kMsgQqLabel, kMsgQqDesc, false},
      {rs->plot_rbyp, "ResidualByPredicted", tpl::ResidualByPredicted, kMsgResidByPredLabel,
       kMsgResidByPredDesc, false},
      {rs->plot_obyp, "ObservedByPredicted", tpl::ObservedByPredicted, kMsgObsByPredLabel,
       kMsgObsByPredDesc, true},
      {rs->plot_rf, "RFPlot", tpl::RFPlot, kMsgRfLabel, kMsgRfDesc, false},
  };
  // Checked before the group is opened, so that a run without any diagnostics request leaves no
  // empty group behind.
  bool any = rs->plot_diagnostics != 0;
  for (const Single& s : singles) any = any || s.request;
  if (!any) return;

  Object* group = open_graph_group(rs, "DiagnosticPlots", message(kMsgDiagnosticsGroup));
  // Built once, since the label message of each single graph and of the panel takes the same two
  // arguments.
  const MsgArg dep = arg_name(*cx->dep);
  const MsgArg sel = arg_double(cx->sel_lognlambda);
  for (const Single& s : singles) {
    if (!s.request) continue;
    GraphCall g(s.name, message(s.label, dep, sel), message(s.description), s.path);
    // Only the first reference table is passed, whereas the residual graphs above pass two.
    g.refs(1, &cx->ref_tables[0]);
    g.text(dyn::DEPNAME, cx->dep_name);
    if (s.with_label) g.text(dyn::DEPLABEL, cx->dep_label);
    g.send(rs->ods_manager);
  }
  // Independent of the single graphs: when both are requested, the panel follows them in the same
  // group.
  if (rs->plot_diagnostics) {
    GraphCall g("DiagnosticsPanel", message(kMsgDiagnosticsLabel, dep, sel),
                message(kMsgDiagnosticsDesc), tpl::DiagnosticsPanel);
    g.refs(1, &cx->ref_tables[0]);
    g.text(dyn::DEPNAME, cx->dep_name);
    g.text(dyn::DEPLABEL, cx->dep_label);
    diagnostics_statistics(&g, *cx);
    g.force_nested();
    g.send(rs->ods_manager);
  }
  ods_release(group);
}

}  // namespace vm
