// Score output of one dependent: for every SCORE data set a ScoreStatistics
// table of the predicted curve at its points, then one ScorePlot per data set
// and/or ScorePanel graphs gathering several.
#include <cstring>

#include "host/ods_names.h"
#include "output/graphics.h"

namespace vm {

namespace {

// Writes one table per SCORE data set and then builds graphs that refer to those tables instead of
// carrying data. score_output is the entry: it first runs score_table for each data set, which
// passes the data set's slot in cx->score_refs to be bound, and only then sends the plots and
// panels that read these references. Tables and graphs agree on column names because both number
// the same base names with the data set index, so a change to a name or to the numbering must be
// made on both sides.
HostString* score_name(const RunState* rs, int32_t i) {
  const MsgArg a = score_name_arg(*rs, i);
  return ods_string_make(a.text, a.length);
}

// Limits count only when the lower and the upper one are both requested for data set `i`. Either
// array may be null, which means no limits.
bool both_limits(const RunState* rs, int32_t i) {
  return rs->score_lclm && rs->score_uclm && rs->score_lclm[i] && rs->score_uclm[i];
}

// The columns are tied to the addresses in `cells`; the loop overwrites these four numbers and
// ods_add_row then takes the row from them. `cells` must therefore outlive the last row and keep
// the order of `formats` and `labels`.
void score_table(RunState* rs, GraphContext* cx, int32_t i) {
  const int32_t dep = rs->current_dep, nd = rs->n_dep;
  double cells[4] = {0.0, 0.0, 0.0, 0.0};  // X, predicted, upper, lower
  Object* t = create_graph_table(rs, "ScoreStatistics");
  const char* formats[4] = {col::SSmt, col::SPred, col::SUCLM, col::SLCLM};
  HostString* labels[4] = {text_label_or_name(rs->smooth_desc[0]), ods_literal("Predicted"),
                           ods_literal("Upper Band"), ods_literal("Lower Band")};
  for (int c = 0; c < 4; ++c) {
    // The index in the column name keeps the columns of different data sets distinct when one
    // panel refers to several tables.
    Attr a[4] = {Attr::hstr(kKeyName, numbered(formats[c], i)), Attr::i32(kKeyColumnType, 5),
                 Attr::hstr(kKeyTemplate, ods_literal(col::Variable)),
                 Attr::hstr(kKeyLabel, labels[c])};
    add_column(t, &cells[c], 4, a);
  }
  ods_end_columns(t);
  Object* out = bind_graph_table(rs, t, tpl::ScoreStatistics, &cx->score_refs[i]);

  // Points of this data set in the group; none when it takes no part.
  const int32_t n = rs->score_n_points ? rs->score_n_points[i] : 0;
  // Each array may be absent as a whole. Without points or predictions the loop adds no row, but
  // the table is still finished and published, so its reference exists for the graphs.
  const double* x = rs->score_x ? rs->score_x[i] : nullptr;
  const double* pred = rs->score_pred_out ? rs->score_pred_out[i] : nullptr;
  const double* se = rs->score_se_out ? rs->score_se_out[i] : nullptr;
  const bool limits = both_limits(rs, i);
  const double missing = host_missing();
  for (int32_t o = 0; x && pred && o < n; ++o) {
    // Predictions and standard errors are stored point by point with one value per dependent: with
    // nd = 3 and dep = 1, point 2 is at 2 * 3 + 1 = 7. The product is formed in 64 bits so that it
    // can't overflow int32.
    const int64_t at = int64_t{o} * nd + dep;
    cells[0] = x[int64_t{o} * rs->n_smooth];
    cells[1] = pred[at];
    // Both limits start as missing in each row, so no value of the previous row is carried over
    // when they are not computed.
    cells[2] = cells[3] = missing;
    if (limits && se)
      confidence_limits(cells[1], se[at], cx->sigma, cx->z_alpha, &cells[2], &cells[3]);
    ods_add_row(t);
  }
  ods_end_rows(t, false);
  ods_publish(rs->ods_manager, out, nullptr);
}

// One graph for one data set, with the names that score_table gave its columns for the same `i`.
void score_plot(RunState* rs, GraphContext* cx, int32_t i) {
  const VariableDescriptor& x = rs->smooth_desc[0];
  HostString* dname = score_name(rs, i);
  GraphCall g(
      "ScorePlot",
      message(kMsgScorePlotLabel, arg_name(*cx->dep), arg_name(x), arg_double(cx->sel_lognlambda)),
      message(kMsgScorePlotDesc, score_name_arg(*rs, i)), tpl::ScorePlot);
  g.text(dyn::XPRED, numbered(col::SSmt, i));
  g.text(dyn::YPRED, numbered(col::SPred, i));
  g.text(dyn::DEPNAME, cx->dep_name);
  g.text(dyn::DEPLABEL, cx->dep_label);
  g.text(dyn::XNAME, text_name(x));
  g.text(dyn::SHORTXLABEL, text_short_label(x));
  g.text(dyn::SHORTYLABEL, text_short_label(*cx->dep));
  g.text(dyn::DNAME, dname);
  // The names of the limit columns are sent in any case, since the table has these columns even
  // when they hold missing values; this flag tells the template whether there are limits.
  g.integer(dyn::CLMFLAG, both_limits(rs, i) ? 1 : 0);
  g.text(dyn::UPPER, numbered(col::SUCLM, i));
  g.text(dyn::LOWER, numbered(col::SLCLM, i));
  g.refs(1, &cx->score_refs[i]);
  g.send(rs->ods_manager);
}

void score_panel(RunState* rs, GraphContext* cx, const PanelLayout& l, int32_t p) {
  const VariableDescriptor& x = rs->smooth_desc[0];
  const int32_t plots = panel_plots(l, rs->n_score, p);
  GraphCall g(
      "ScorePanel",
      message(kMsgScorePanelLabel, arg_name(*cx->dep), arg_name(x), arg_double(cx->sel_lognlambda)),
      message(kMsgScorePanelDesc, arg_int(p + 1)), tpl::ScorePanel);
  // Every panel gets the references of all data sets, not just of those it shows; the numbered
  // column names pick the right ones.
  g.refs(rs->n_score, cx->score_refs);
  x_panel_head(&g, *cx, x, l, p, plots);
  // As in score_plot, but per slot. In panel p = 1 with per_panel = 6, slot 1 is data set 6.
  // Unused slots get null texts and a zero flag.
  for (int32_t slot = 1; slot <= 6; ++slot) {
    const int32_t i = p * l.per_panel + slot - 1;
    const bool used = slot <= plots;
    g.nested_text(dyn::XVAR, slot, used ? numbered(col::SSmt, i) : nullptr);
    g.nested_text(dyn::YVAR, slot, used ? numbered(col::SPred, i) : nullptr);
    g.nested_text(dyn::DNAME, slot, used ? score_name(rs, i) : nullptr);
    // `used` is tested first, so both_limits does not index its arrays past the last data set.
    g.nested_integer(dyn::CLMFLAG, slot, used && both_limits(rs, i) ? 1 : 0);
    g.nested_text(dyn::UPPER, slot, used ? numbered(col::SUCLM, i) : nullptr);
    g.nested_text(dyn::LOWER, slot, used ? numbered(col::SLCLM, i) : nullptr);
  }
  g.force_nested();
  g.send(rs->ods_manager);
}

}  // namespace

// Does nothing and still returns kRcOk when there are no references to fill or the model is not a
// single smoothing variable. This check is what lets the functions above use smooth_desc[0] as the
// only x variable.
int score_output(RunState* rs, GraphContext* cx) {
  // The single-variable model is the only one the score graphs take.
  if (!cx->score_refs || rs->n_smooth != 1 || rs->n_par != 0) return kRcOk;
  for (int32_t i = 0; i < rs->n_score; ++i) score_table(rs, cx, i);
  // The two requests are independent; with both set, the same tables serve the single plots and
  // the panels.
  if (rs->plot_score) {
    Object* group = open_graph_group(rs, "ScorePlots", message(kMsgScorePlotGroup));
    for (int32_t i = 0; i < rs->n_score; ++i) score_plot(rs, cx, i);
    ods_release(group);
  }
  if (rs->plot_scorepanel) {
    const PanelLayout l = panel_layout(rs->n_score);
    Object* group = open_graph_group(rs, "ScorePanel", message(kMsgScorePanelGroup));
    for (int32_t p = 0; p < l.panels; ++p) score_panel(rs, cx, l, p);
    ods_release(group);
  }
  return kRcOk;
}

}  // namespace vm
