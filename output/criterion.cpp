// The criterion output of one dependent: the search path (TrialTable), the
// selected smoothing value (OptSmooth) and the graph that draws them with the
// GCV function of the list.
#include <cstring>

#include "host/ods_names.h"
#include "output/graphics.h"

namespace vm {

// The table comes back merely begun. The caller adds its columns, ends them, binds the template,
// adds rows, ends the rows and publishes, in that order.
Object* create_graph_table(RunState* rs, const char* name) {
  Attr extra[2] = {Attr::i32(kKeyPosition, -1), Attr::hstr(kKeyName, ods_literal(name))};
  return ods_create(rs->ods_manager, "data", 4, 2, extra);
}

void add_column(Object* data, void* cell, int n, const Attr* entries) {
  Attr a[8];
  int k = 0;
  // The loop stops at seven entries so that the eighth place stays free for the cell attribute;
  // further entries are dropped.
  for (int i = 0; i < n && k < 7; ++i) a[k++] = entries[i];
  // A column is tied to the address of a variable, not to a value, so that variable must live
  // until the last row has been added.
  a[k++] = Attr::ptr(kKeyCell, kAttrCell, cell);
  obj_call(data, kOdsAddColumn, k, a);
}

Object* bind_graph_table(RunState* rs, Object* data, const char* path, void* slot) {
  return ods_bind_template(rs->ods_manager, data, path, true, slot);
}

int criterion_output(RunState* rs, GraphContext* cx) {
  const int32_t i = rs->current_dep;
  // 1. Texts.
  MsgArg sel = arg_double(cx->sel_lognlambda);
  // The criterion that SELECT= chose: GCV, ML or REML.
  const char* crit = rs->criterion == kCriterionReml ? col::REML
                     : rs->criterion == kCriterionMl ? col::ML
                                                     : col::GCV;
  const auto crit_len = static_cast<int32_t>(std::strlen(crit));
  HostString* label =
      message(kMsgCriterionLabel, arg_name(*cx->dep), arg_text(crit_len, crit), sel);
  HostString* description = message(kMsgCriterionDesc);
  HostString* legend = message(kMsgCriterionLegend, sel);

  // 2. TrialTable: the recorded search path, none for a fixed value.
  double trial_x = 0.0, trial_v = 0.0;
  Object* trial = create_graph_table(rs, "TrialTable");
  Attr x_col[2] = {Attr::hstr(kKeyName, ods_literal(col::TrialLambda)),
                   Attr::i32(kKeyColumnType, 5)};
  add_column(trial, &trial_x, 2, x_col);
  Attr v_col[3] = {Attr::hstr(kKeyName, ods_literal(col::TrialObj)), Attr::i32(kKeyColumnType, 5),
                   Attr::hstr(kKeyLabel, ods_literal(rs->has_df ? "DF" : crit))};
  add_column(trial, &trial_v, 3, v_col);
  ods_end_columns(trial);
  Object* out = bind_graph_table(rs, trial, tpl::TrialTable, &rs->criterion_refs[kRefTrial]);
  if (!rs->has_lambda0 && !rs->has_log_lambda0 && rs->n_trials_all && rs->trial_log_nlambda &&
      rs->trial_value && rs->trial_log_nlambda[i] && rs->trial_value[i]) {
    int32_t n = rs->n_trials_all[i];
    // Two searches when a scan found a lower minimum than the first.
    const int32_t budget =
        kTrialSearches * (rs->search_budget > 0 ? rs->search_budget : kSearchBudget);
    if (n > budget) n = budget;
    for (int32_t t = 0; t < n; ++t) {
      trial_x = rs->trial_log_nlambda[i][t];
      trial_v = rs->trial_value[i][t];
      ods_add_row(trial);
    }
  }
  ods_end_rows(trial, false);
  ods_publish(rs->ods_manager, out, nullptr);

  // 3. OptSmooth: the selected value with its GCV value, or its degrees of
  // freedom when DF= chose it without a list.
  const bool gcv_label = !rs->has_df || cx->df_with_list;
  double opt_x = cx->sel_lognlambda;
  double opt_v = gcv_label ? cx->sel_gcv : cx->sel_model_df;
  if (gcv_label && rs->criterion != kCriterionGcv && rs->fit_stats_all)
    opt_v = rs->fit_stats_all[6 * rs->n_dep + i];
  Object* opt = create_graph_table(rs, "OptSmooth");
  Attr ox_col[2] = {Attr::hstr(kKeyName, ods_literal(col::OptLambda)),
                    Attr::i32(kKeyColumnType, 5)};
  add_column(opt, &opt_x, 2, ox_col);
  Attr ov_col[3] = {Attr::hstr(kKeyName, ods_literal(col::OptObj)), Attr::i32(kKeyColumnType, 5),
                    Attr::hstr(kKeyLabel, ods_literal(gcv_label ? crit : "DF"))};
  add_column(opt, &opt_v, 3, ov_col);
  ods_end_columns(opt);
  out = bind_graph_table(rs, opt, tpl::OptSmooth, &rs->criterion_refs[kRefOptSmooth]);
  ods_add_row(opt);
  ods_end_rows(opt, false);
  ods_publish(rs->ods_manager, out, nullptr);

  // 4. CriterionPlot over the GCVFunction, TrialTable and OptSmooth outputs.
  GraphCall g("CriterionPlot", label, description, tpl::CriterionPlot);
  g.refs(3, rs->criterion_refs);
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  g.text(dyn::GCVPLOTLEGEND, legend);
  g.integer(dyn::DFFLAG, rs->has_df ? 1 : 0);
  g.number(dyn::TARGETDF, rs->has_df ? rs->df_target : -1.0);
  g.text(dyn::TARGETLABEL, message(kMsgTargetDf, arg_double(rs->has_df ? rs->df_target : -1.0)));
  g.integer(dyn::NOPATHFLAG, rs->plot_criterion_nopath ? 1 : 0);
  g.integer(dyn::DFLBDFLAG, cx->df_with_list);
  g.send(rs->ods_manager);
  return kRcOk;
}

}  // namespace vm
