// The graphics pass of one dependent: the graph context, the work buffers,
// and the steps in their order (criterion output, graph data tables, fit
// graphs, residual and diagnostics graphs, score output); also the text
// rules, the panel layout rule and the graph call builder every graph uses.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "host/ods_names.h"
#include "numeric/kernels.h"
#include "numeric/log_lambda.h"
#include "output/graphics.h"
#include "output/output_steps.h"

namespace vm {

// ---- panel layout ----------------------------------------------------------

PanelLayout panel_layout(int32_t k) {
  PanelLayout l{};
  // The values of l are plots per panel, the grid, and the number of panels. An empty list is laid
  // out like a single plot, so the divisions below give at least one panel.
  if (k < 1) k = 1;
  if (k % 6 == 0) {
    l = {6, 3, 2, k / 6};
  } else if (k % 4 == 0) {
    l = {4, 2, 2, k / 4};
  } else if (k % 6 < 4 && k % 4 == 3) {
    // A remainder of three fills fours better than sixes: k = 7 gives panels of 4 and 3 instead of
    // 6 and 1. With k % 6 of 4 or more the sixes are kept, so k = 11 gives 6 and 5.
    l = {4, 2, 2, k / 4 + 1};
  } else {
    l = {6, 3, 2, k / 6 + 1};
  }
  // One or two plots shrink the grid only; per_panel stays at 6 and panels at 1, so panel_plots
  // still returns k for panel 0.
  if (k == 1) l.rows = 1, l.cols = 1;
  if (k == 2) l.rows = 1, l.cols = 2;
  return l;
}

// Panels count from 0. Those before the last are full and the last takes the rest: for k = 7 in
// fours, panel 1 holds 7 - 4 * 1 = 3 plots.
int32_t panel_plots(const PanelLayout& l, int32_t k, int32_t p) {
  return p < l.panels - 1 ? l.per_panel : k - l.per_panel * (l.panels - 1);
}

// Among the layouts panel_layout makes, only k = 2 has one row with two columns, so just that
// panel gets the low height; a single plot keeps `tall`.
int32_t panel_height(const PanelLayout& l, int32_t p, int32_t tall) {
  return p == 0 && l.rows == 1 && l.cols >= 2 ? 360 : tall;
}

// ---- texts -----------------------------------------------------------------

HostString* text_name(const VariableDescriptor& v) { return ods_string_make(v.name, v.name_len); }

HostString* text_label_or_name(const VariableDescriptor& v) {
  if (v.label_len > 0 && v.label) return ods_string_make(v.label, v.label_len);
  return text_name(v);
}

// The label wins only when it is strictly shorter than the name; on equal lengths, or without a
// label, the name is used. The length is passed with the text, so the format does not depend on a
// closing NUL.
HostString* text_short_label(const VariableDescriptor& v) {
  bool label = v.label_len > 0 && v.label && v.label_len < v.name_len;
  int length = label ? v.label_len : v.name_len;
  const char* text = label ? v.label : v.name;
  return ods_string_format("%*s", 3, length, text);
}

MsgArg arg_name(const VariableDescriptor& v) { return arg_text(v.name_len, v.name); }

HostString* message(int number) { return ods_message_string(kGroup, number); }
HostString* message(int number, MsgArg a) { return ods_message_format(kGroup, number, 1, &a); }
HostString* message(int number, MsgArg a, MsgArg b) {
  MsgArg args[2] = {a, b};
  return ods_message_format(kGroup, number, 2, args);
}
HostString* message(int number, MsgArg a, MsgArg b, MsgArg c) {
  MsgArg args[3] = {a, b, c};
  return ods_message_format(kGroup, number, 3, args);
}
HostString* message(int number, MsgArg a, MsgArg b, MsgArg c, MsgArg d) {
  MsgArg args[4] = {a, b, c, d};
  return ods_message_format(kGroup, number, 4, args);
}

HostString* numbered(const char* prefix, int32_t number) {
  return ods_string_format("%s%d", 4, prefix, number);
}

// ods_gcv_function stores log10(n * lambda) when only a LAMBDA= list was given, so that case is
// turned back into lambda. With a log list, alone or beside the other, the entry is returned
// unchanged.
double list_smoothing_value(const RunState* rs, const GraphContext& cx, int32_t j) {
  double e = rs->log_lambda_eval[j];
  if (!rs->has_lambda_list || rs->has_log_lambda_list) return e;
  return lambda_of_log10_n(e, cx.n_used, host_missing());
}

// Indices run through the parametric variables first, then the smoothing ones: with n_par = 2,
// index 3 is smooth_desc[1]. The index must be below n_par + n_smooth, as no range is checked.
const VariableDescriptor& model_variable(const RunState* rs, int32_t index) {
  return index < rs->n_par ? rs->par_desc[index] : rs->smooth_desc[index - rs->n_par];
}

// ---- graph calls -----------------------------------------------------------

GraphCall::GraphCall(const char* name, HostString* label, HostString* description,
                     const char* path) {
  // These four entries go in without the capacity test that later additions make, so kTop must
  // leave room for them.
  top_[n_top_++] = Attr::hstr(kKeyName, ods_literal(name));
  top_[n_top_++] = Attr::hstr(kKeyLabel, label);
  top_[n_top_++] = Attr::hstr(kKeyDescription, description);
  top_[n_top_++] = Attr::hstr(kKeyTemplate, ods_literal(path));
}

void GraphCall::refs(int count, void* first) {
  if (n_top_ < kTop)
    top_[n_top_++] = Attr::list(kKeyDataRefs, kAttrRefList, static_cast<uint16_t>(count), first);
}

// A dynamic takes two neighbouring entries, its name and then its value. Testing for both first
// means a full list drops the whole pair silently and never leaves a name without its value.
void GraphCall::pair(Attr* list, int* n, int cap, HostString* name, const Attr& value) {
  if (*n + 2 > cap) return;
  list[(*n)++] = Attr::hstr(kKeyDynamicName, name);
  list[(*n)++] = value;
}

void GraphCall::text(const char* name, HostString* value) {
  pair(top_, &n_top_, kTop, ods_literal(name), Attr::hstr(kKeyValue, value));
}
void GraphCall::integer(const char* name, int32_t value, uint16_t type) {
  pair(top_, &n_top_, kTop, ods_literal(name), Attr::i32(kKeyValue, value, type));
}
void GraphCall::number(const char* name, double value) {
  pair(top_, &n_top_, kTop, ods_literal(name), Attr::f64(kKeyValue, value));
}
// The slot number becomes part of the dynamic's name, so slot 2 sends the given name followed by
// 2; the nested_named_ variants send the name as it stands.
void GraphCall::nested_text(const char* name, int32_t slot, HostString* value) {
  pair(nested_, &n_nested_, kNested, numbered(name, slot), Attr::hstr(kKeyValue, value));
}
void GraphCall::nested_integer(const char* name, int32_t slot, int32_t value, uint16_t type) {
  pair(nested_, &n_nested_, kNested, numbered(name, slot), Attr::i32(kKeyValue, value, type));
}
void GraphCall::nested_number(const char* name, int32_t slot, double value) {
  pair(nested_, &n_nested_, kNested, numbered(name, slot), Attr::f64(kKeyValue, value));
}
void GraphCall::nested_named_number(const char* name, double value) {
  pair(nested_, &n_nested_, kNested, ods_literal(name), Attr::f64(kKeyValue, value));
}
void GraphCall::nested_named_integer(const char* name, int32_t value, uint16_t type) {
  pair(nested_, &n_nested_, kNested, ods_literal(name), Attr::i32(kKeyValue, value, type));
}

// The nested list is attached here with its final count, so every addition must come before this
// call. It needs one free top entry, otherwise the nested dynamics are left out. A second send on
// the same object would append the list again.
void GraphCall::send(Object* manager) {
  if ((n_nested_ > 0 || force_nested_) && n_top_ < kTop)
    top_[n_top_++] =
        Attr::list(kKeyNestedDynamics, kAttrNested, static_cast<uint16_t>(n_nested_), nested_);
  obj_call(manager, kOdsGraph, n_top_, top_);
}

void panel_shape(GraphCall* call, const PanelLayout& layout, int32_t plots) {
  call->integer(dyn::NROWS, layout.rows);
  call->integer(dyn::NCOLS, layout.cols);
  call->integer(dyn::NPLOTS, plots);
}

void x_panel_head(GraphCall* call, const GraphContext& cx, const VariableDescriptor& x,
                  const PanelLayout& layout, int32_t p, int32_t plots) {
  call->text(dyn::XVAR, text_name(x));
  call->text(dyn::DEPNAME, cx.dep_name);
  call->text(dyn::DEPLABEL, cx.dep_label);
  panel_shape(call, layout, plots);
  call->text(dyn::SHRINKFONTS, shrink_fonts(plots));
  call->text(dyn::SHORTXLABEL, text_short_label(x));
  call->text(dyn::SHORTYLABEL, text_short_label(*cx.dep));
  call->integer(dyn::HEIGHT, panel_height(layout, p, 480));
}

// Fills six slots whatever the panel holds, so the set of dynamic names does not vary with the
// layout. Slots past the panel's plots get a missing number or a null text.
void entry_slots(GraphCall* call, const RunState* rs, const GraphContext& cx,
                 const PanelLayout& layout, int32_t p, const char* var_name,
                 const char* column_family, bool band) {
  const int32_t plots = panel_plots(layout, cx.n_list, p);
  for (int32_t slot = 1; slot <= 6; ++slot) {
    // Slots count from 1 but list entries and column suffixes from 0: with four per panel, panel 1
    // slot 1 is entry 4. For an unused slot j can lie past the list, so it is read only when
    // `used` holds.
    const int32_t j = p * layout.per_panel + slot - 1;
    const bool used = slot <= plots;
    call->nested_number(dyn::LAMBDA, slot, used ? list_smoothing_value(rs, cx, j) : host_missing());
    call->nested_text(var_name, slot, used ? numbered(column_family, j) : nullptr);
    if (!band) continue;
    call->nested_text(dyn::UCLM, slot, used ? numbered(col::UCLM_LBD, j) : nullptr);
    call->nested_text(dyn::LCLM, slot, used ? numbered(col::LCLM_LBD, j) : nullptr);
  }
  call->force_nested();
}

HostString* shrink_fonts(int32_t plots) { return ods_literal(plots < 3 ? "FALSE" : "TRUE"); }

Object* open_graph_group(RunState* rs, const char* name, HostString* label) {
  return ods_open_group(rs->ods_manager, ods_literal(name), label, false);
}

// ---- the pass --------------------------------------------------------------

namespace {

void make_context(RunState* rs, GraphContext* cx) {
  const int32_t i = rs->current_dep;
  // The statistics are stored one row per statistic with one column per dependent: with three
  // dependents, the RSS of dependent 1 is at 2 * 3 + 1 = 7.
  const int32_t stride = rs->n_dep;
  cx->dep = &rs->dep_desc[i];
  // This must be the same N that dep_n gives the tables, because list_smoothing_value uses it to
  // undo the scaling done there.
  cx->n_used = rs->per_dep_rows ? rs->dep_total[i] : rs->n_total;
  cx->dep_name = text_name(*cx->dep);
  cx->dep_label = text_label_or_name(*cx->dep);
  cx->lambda = rs->fit_stats_all[0 * stride + i];
  cx->penalty = rs->fit_stats_all[1 * stride + i];
  cx->rss = rs->fit_stats_all[2 * stride + i];
  cx->trace = rs->fit_stats_all[3 * stride + i];
  cx->sigma = rs->fit_stats_all[5 * stride + i];
  // An interpolating fit (lambda = 0) has no logarithm and a fit without
  // residual degrees of freedom no GCV value: both are shown as missing
  // rather than computed from a zero.
  cx->sel_lognlambda = log10_n_lambda(cx->n_used, cx->lambda, host_missing());
  cx->sel_gcv = host_missing();
  const double tt = cx->trace * cx->trace;
  if (std::isgreater(tt, 0.0) && std::isgreater(cx->n_used, 0.0)) {
    // The limit keeps n * (rss / tt) from overflowing. For tt below 1 the division enlarges the
    // RSS, so the limit shrinks with tt; for larger tt that factor is left out, as it could
    // overflow the limit itself. With n = 100, trace = 80 and rss = 64 the value is 100 * (64 /
    // 6400) = 1. The quiet comparisons leave a NaN input as missing.
    const double limit = tt >= 1.0 ? DBL_MAX / cx->n_used : DBL_MAX / cx->n_used * tt;
    if (std::isless(std::fabs(cx->rss), limit)) cx->sel_gcv = cx->n_used * (cx->rss / tt);
  }
  // The trace counts residual degrees of freedom, so the model has the rest: n = 100 and trace =
  // 80 give 20.
  cx->sel_model_df = cx->n_used - cx->trace;
  // The quantile is two-sided: alpha = 0.05 asks for the 0.975 point, about 1.96, and the level
  // shown is 95.
  cx->z_alpha = normal_quantile(1.0 - rs->alpha / 2.0);
  cx->conf_percent = (1.0 - rs->alpha) * 100.0;
  const bool list = rs->has_lambda_list || rs->has_log_lambda_list;
  cx->df_with_list = rs->has_df && list ? 1 : 0;
  const int32_t a = rs->has_lambda_list ? rs->n_lambda_list : 0;
  const int32_t b = rs->has_log_lambda_list ? rs->n_log_lambda_list : 0;
  // The longer list sets the count, as in list_length of the tables. It is 0 without evaluated
  // entries, which switches off the panel steps and makes their buffers empty.
  cx->n_list = list && rs->log_lambda_eval ? (a > b ? a : b) : 0;
}

// A count of zero yields null without being a failure. `ok` is only ever cleared, so the caller
// sets it true once and tests it after several requests.
double* pass_buffer(RunState* rs, int64_t count, bool* ok) {
  if (count <= 0) return nullptr;
  void* p = group_alloc(rs, static_cast<size_t>(count) * sizeof(double));
  if (!p) *ok = false;
  return static_cast<double*>(p);
}

void pass_free(RunState* rs, void* p) {
  if (p) mem_free(rs->group_pool, p, 0, 4);
}

// Depends on the context having started zeroed, since buffers never requested or not obtained must
// be null here. The pointers are not reset, so it may run only once per context.
void free_buffers(RunState* rs, GraphContext* cx) {
  pass_free(rs, cx->resid_cells);
  pass_free(rs, cx->grid_cells);
  pass_free(rs, cx->pgrid_cells);
  pass_free(rs, cx->ucl_cells);
  pass_free(rs, cx->lcl_cells);
  pass_free(rs, cx->score_refs);
}

// The work buffers of the graph data tables and the SCORE slots; false when
// some cannot be obtained (those obtained are freed with the rest).
bool obtain_buffers(RunState* rs, GraphContext* cx) {
  bool ok = true;
  const int64_t k = cx->n_list;
  cx->resid_cells = pass_buffer(rs, k, &ok);
  // Sized for one cell per model variable, smoothing and parametric together; the sum is formed in
  // 64 bits.
  cx->grid_cells = pass_buffer(rs, int64_t{rs->n_smooth} + rs->n_par, &ok);
  if (rs->plot_fitpanel) {
    cx->pgrid_cells = pass_buffer(rs, k, &ok);
    if (rs->plot_fitpanel_clm) {
      cx->ucl_cells = pass_buffer(rs, k, &ok);
      cx->lcl_cells = pass_buffer(rs, k, &ok);
    }
  }
  if ((rs->plot_score || rs->plot_scorepanel) && rs->n_score > 0) {
    cx->score_refs =
        static_cast<void**>(group_alloc(rs, sizeof(void*) * static_cast<size_t>(rs->n_score)));
    if (!cx->score_refs) ok = false;
  }
  return ok;
}

// The nonzero return also ends the loop over dependents in ods_output_by_group, so the buffers are
// released here first.
int out_of_memory(RunState* rs, GraphContext* cx) {
  free_buffers(rs, cx);
  msg_issue(kGroup, 45);
  return kRcMemory;
}

}  // namespace

int ods_graphics_pass(RunState* rs) {
  // Without the variables' bindings and the fit's statistics there is
  // nothing to draw from.
  if (!rs->dep_desc || !rs->model_values || !rs->fit_stats_all || !rs->in_binding ||
      (rs->n_par > 0 && !rs->par_desc) || (rs->n_smooth > 0 && !rs->smooth_desc))
    return kRcOk;
  GraphContext cx{};
  make_context(rs, &cx);

  // 1. Criterion output.
  if (rs->plot_criterion) criterion_output(rs, &cx);

  // 2. Graph data tables, read by every later graph.
  if (!obtain_buffers(rs, &cx)) return out_of_memory(rs, &cx);
  output_statistics(rs, &cx);
  graph_statistics(rs, &cx);

  // 3-7. Fit, residual and diagnostics graphs.
  if (rs->plot_fit) fit_graphs(rs, &cx);
  // Panels hold one plot per list entry, so an empty list leaves nothing to lay out.
  if (rs->plot_fitpanel && cx.n_list > 0) fit_panels(rs, &cx);
  if (rs->plot_rbys && cx.n_list > 0) residual_smooth_panels(rs, &cx);
  if (rs->plot_residuals) residual_graphs(rs, &cx);
  diagnostics_graphs(rs, &cx);

  // 8. SCORE tables and graphs.
  if ((rs->plot_score || rs->plot_scorepanel) && rs->n_score > 0) score_output(rs, &cx);

  // The buffers have to outlive the last graph step, because the data tables made in step 2 are
  // still read by it.
  free_buffers(rs, &cx);
  return kRcOk;
}

}  // namespace vm
