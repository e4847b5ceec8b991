// Fit and contour graphs of one dependent: the fitted curve (one smoothing
// variable) or surface (two variables in all) at the selected smoothing value,
// and the fits at every entry of the smoothing-value list, one graph per entry
// or gathered in panels.
#include "host/ods_names.h"
#include "output/graphics.h"

namespace vm {

namespace {

// The axes of a two-variable model: with two smoothing variables X and Y are
// the first and the second; with one smoothing and one parametric variable X
// is the parametric one.
struct Axes {
  // Points into the descriptor arrays of the run state, so an Axes value is good only while those
  // arrays live.
  const VariableDescriptor* x;
  const VariableDescriptor* y;
  // The grid's columns of the two axes: a family and its number.
  const char* x_family;
  // Must agree with graph_statistics, which numbers col::XGRID by smoothing variable and
  // col::SGRID by parametric variable, each from 0.
  int32_t x_grid;
  const char* y_family;
  int32_t y_grid;
};

// Call it only after two_variables() holds. Any n_smooth other than 2 falls to the second branch,
// which reads par_desc[0] and smooth_desc[0] without checking that they exist.
Axes contour_axes(const RunState* rs) {
  if (rs->n_smooth == 2)
    return {&rs->smooth_desc[0], &rs->smooth_desc[1], col::XGRID, 0, col::XGRID, 1};
  return {&rs->par_desc[0], &rs->smooth_desc[0], col::SGRID, 0, col::XGRID, 0};
}

bool one_variable(const RunState* rs) { return rs->n_smooth == 1 && rs->n_par == 0; }
// Counts both kinds of variable, so two smoothing variables and one parametric one give 3. Neither
// test holds then, and no fit graph is drawn.
bool two_variables(const RunState* rs) { return rs->n_smooth + rs->n_par == 2; }

// Description of the graph of list entry j.
HostString* entry_description(const RunState* rs, const GraphContext& cx, int32_t j) {
  // A LAMBDA= list is described on its own scale: an entry of 2 with n = 50 reads as 10^2 / 50 =
  // 2. When both list flags are set, the log form wins.
  if (rs->has_lambda_list && !rs->has_log_lambda_list)
    return message(kMsgLambdaDesc, arg_double(list_smoothing_value(rs, cx, j)));
  return message(kMsgLogLambdaDesc, arg_double(rs->log_lambda_eval[j]));
}

// A FitPlot at the selected value (entry < 0) or at list entry `entry`.
void fit_plot(RunState* rs, GraphContext* cx, int32_t entry) {
  // Reads the first smoothing variable only, so the caller must have checked one_variable().
  const VariableDescriptor& x = rs->smooth_desc[0];
  const bool at_entry = entry >= 0;
  // A list entry follows the panel options even when it is drawn as a graph of its own.
  const bool clm = at_entry ? rs->plot_fitpanel_clm : rs->plot_fit_clm;
  // Stays on the log scale for a LAMBDA= list too; only the description of an entry changes scale.
  const MsgArg value = arg_double(at_entry ? rs->log_lambda_eval[entry] : cx->sel_lognlambda);
  HostString* label = clm ? message(kMsgFitPlotClmLabel, arg_name(*cx->dep), arg_name(x),
                                    arg_double(cx->conf_percent), value)
                          : message(kMsgFitPlotLabel, arg_name(*cx->dep), arg_name(x), value);
  HostString* description = at_entry ? entry_description(rs, *cx, entry) : message(kMsgFitPlotDesc);
  GraphCall g("FitPlot", label, description, tpl::FitPlot);
  // These are the slots that output_statistics and graph_statistics bind their tables to, so both
  // steps must run before this graph is sent.
  g.refs(2, cx->ref_tables);
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  g.integer(dyn::CIFLAG, clm ? 1 : 0);
  g.text(dyn::XRAW, text_name(x));
  g.text(dyn::SHORTXLABEL, text_short_label(x));
  g.text(dyn::SHORTYLABEL, text_short_label(*cx->dep));
  g.text(dyn::SMOOTHLABEL, message(kMsgSmoothLabel, value));
  g.text(dyn::XGRID, ods_literal("_XGRID0"));
  // The name has to match a column that graph_statistics added. Entry 3 uses _PGRID_LBD3, while
  // the selected value uses a column that exists only when plot_fit is set.
  g.text(dyn::YGRID, at_entry ? numbered(col::PGRID_LBD, entry) : ods_literal(col::PGRID_OPT_LBD));
  g.text(dyn::CONFLABEL, clm ? message(kMsgConfLabel, arg_double(cx->conf_percent)) : nullptr);
  HostString* none = nullptr;
  // Without limits the variable is still passed, but with no value, because graph_statistics adds
  // no limit columns when the same flag is off.
  g.text(dyn::UCLM,
         clm ? (at_entry ? numbered(col::UCLM_LBD, entry) : ods_literal(col::UCLM_OPT_LBD)) : none);
  g.text(dyn::LCLM,
         clm ? (at_entry ? numbered(col::LCLM_LBD, entry) : ods_literal(col::LCLM_OPT_LBD)) : none);
  g.send(rs->ods_manager);
}

// A Contour at the selected value (entry < 0) or at list entry `entry`.
void contour(RunState* rs, GraphContext* cx, int32_t entry) {
  // The same Axes value supplies the names, labels and grid columns below, so an axis cannot be
  // labelled with one variable and drawn from another.
  const Axes a = contour_axes(rs);
  const bool at_entry = entry >= 0;
  const MsgArg value = arg_double(at_entry ? rs->log_lambda_eval[entry] : cx->sel_lognlambda);
  HostString* label =
      message(kMsgContourLabel, arg_name(*cx->dep), arg_name(*a.x), arg_name(*a.y), value);
  HostString* description = at_entry ? entry_description(rs, *cx, entry) : message(kMsgContourDesc);
  GraphCall g("Contour", label, description, tpl::Contour);
  g.refs(2, cx->ref_tables);
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  g.text(dyn::XRAW, text_name(*a.x));
  g.text(dyn::YRAW, text_name(*a.y));
  g.text(dyn::XLABEL, text_label_or_name(*a.x));
  g.text(dyn::YLABEL, text_label_or_name(*a.y));
  g.text(dyn::SHORTXLABEL, text_short_label(*a.x));
  g.text(dyn::SHORTYLABEL, text_short_label(*a.y));
  // The fitted value is the third coordinate here; YGRID, which carries it in fit_plot, names a
  // grid coordinate instead.
  g.text(dyn::ZGRID, at_entry ? numbered(col::PGRID_LBD, entry) : ods_literal(col::PGRID_OPT_LBD));
  g.text(dyn::YGRID, numbered(a.y_family, a.y_grid));
  g.text(dyn::XGRID, numbered(a.x_family, a.x_grid));
  g.integer(dyn::SHOWOBS, at_entry ? rs->plot_fitpanel_obs : rs->plot_fit_obs);
  g.send(rs->ods_manager);
}

void fit_by_lambda_panel(RunState* rs, GraphContext* cx, const PanelLayout& l, int32_t p) {
  const VariableDescriptor& x = rs->smooth_desc[0];
  const int32_t k = cx->n_list;
  // The last panel may hold fewer plots. With six per panel and eight entries, panel 0 has 6 and
  // panel 1 has 2, so only panel 0 shrinks its fonts.
  const int32_t plots = panel_plots(l, k, p);
  const bool clm = rs->plot_fitpanel_clm;
  HostString* label =
      clm ? message(kMsgFitPanelClmLabel, arg_double(cx->conf_percent), arg_name(*cx->dep))
          : message(kMsgFitPanelLabel, arg_name(*cx->dep));
  GraphCall g("FitByLambdaPanel", label, message(kMsgPanelDesc, arg_int(p + 1)),
              tpl::FitByLambdaPanel);
  g.refs(2, cx->ref_tables);
  g.text(dyn::XVAR, text_name(x));
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  panel_shape(&g, l, plots);
  g.integer(dyn::CIFLAG, clm ? 1 : 0);
  g.text(dyn::SHRINKFONTS, shrink_fonts(plots));
  g.text(dyn::SHORTXLABEL, text_short_label(x));
  g.text(dyn::SHORTYLABEL, text_short_label(*cx->dep));
  // The 360 height can apply to panel 0 only; later panels take 480 even if they have one row.
  g.integer(dyn::HEIGHT, panel_height(l, p, 480));
  g.integer(dyn::LBDFLAG, rs->has_lambda_list ? 1 : 0);
  entry_slots(&g, rs, *cx, l, p, dyn::YVAR, col::PGRID_LBD, clm);
  g.send(rs->ods_manager);
}

// Needs a two-variable model, as contour_axes does; p counts from 0 and is shown as p + 1.
void contour_by_lambda_panel(RunState* rs, GraphContext* cx, const PanelLayout& l, int32_t p) {
  const Axes a = contour_axes(rs);
  const int32_t k = cx->n_list;
  const int32_t plots = panel_plots(l, k, p);
  GraphCall g("ContourByLambdaPanel", message(kMsgContourPanelLabel, arg_name(*cx->dep)),
              message(kMsgPanelDesc, arg_int(p + 1)), tpl::ContourByLambdaPanel);
  g.refs(2, cx->ref_tables);
  g.text(dyn::XVAR, text_name(*a.x));
  g.text(dyn::XLABEL, text_label_or_name(*a.x));
  g.text(dyn::YVAR, text_name(*a.y));
  g.text(dyn::YLABEL, text_label_or_name(*a.y));
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  panel_shape(&g, l, plots);
  g.text(dyn::SHRINKFONTS, shrink_fonts(plots));
  g.text(dyn::SHORTXLABEL, text_short_label(*a.x));
  g.text(dyn::SHORTYLABEL, text_short_label(*a.y));
  // A square layout asks for 640: 2 by 2 gets 640 and 2 by 3 gets 480. The 360 rule cannot
  // override a 1 by 1 layout, since it needs two or more columns.
  g.integer(dyn::HEIGHT, panel_height(l, p, l.rows == l.cols ? 640 : 480));
  g.text(dyn::YGRID, numbered(a.y_family, a.y_grid));
  g.text(dyn::XGRID, numbered(a.x_family, a.x_grid));
  g.integer(dyn::SHOWOBS, rs->plot_fitpanel_obs);
  g.integer(dyn::LBDFLAG, rs->has_lambda_list ? 1 : 0);
  // The band is off because a surface has no limits drawn, whatever plot_fitpanel_clm says.
  entry_slots(&g, rs, *cx, l, p, dyn::ZVAR, col::PGRID_LBD, false);
  g.send(rs->ods_manager);
}

}  // namespace

// Passing -1 as the entry selects the chosen smoothing value instead of a list entry.
void fit_graphs(RunState* rs, GraphContext* cx) {
  if (one_variable(rs))
    fit_plot(rs, cx, -1);
  else if (two_variables(rs))
    contour(rs, cx, -1);
}

// The group is opened after the variable check, so a model that cannot be drawn leaves no empty
// group behind. Every graph is sent before the group is released.
void fit_panels(RunState* rs, GraphContext* cx) {
  const bool one = one_variable(rs);
  if (!one && !two_variables(rs)) return;
  Object* group = one ? open_graph_group(rs, "FitPanel", message(kMsgFitPanelGroup))
                      : open_graph_group(rs, "ContourPanel", message(kMsgContourPanelGroup));
  const int32_t k = cx->n_list;
  if (rs->plot_fitpanel_unpack) {
    // Entry numbers start at 0, matching the suffixes of the list columns in graph_statistics.
    for (int32_t j = 0; j < k; ++j) one ? fit_plot(rs, cx, j) : contour(rs, cx, j);
  } else {
    const PanelLayout l = panel_layout(k);
    for (int32_t p = 0; p < l.panels; ++p)
      one ? fit_by_lambda_panel(rs, cx, l, p) : contour_by_lambda_panel(rs, cx, l, p);
  }
  ods_release(group);
}

}  // namespace vm
