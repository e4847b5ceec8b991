// Statement interpretation: parses the step, walks the statement nodes once
// and fills the run settings, the per-SCORE arrays and the plot requests,
// with every default and check; then the role check of the variable lists.
#include "statements/interpret.h"

#include <cmath>
#include <cstring>

#include "statements/grammar.h"

namespace vm {
namespace {

// Takes the flags and slot values that the grammar's tables placed in the statement nodes and
// turns them into settings in RunState. interpret_statements drives the work: it parses, counts
// the statements, reads the procedure node and then hands each further node to the function for
// its kind. check_values and reconcile_plots run last, because they compare settings that come
// from different options and statements. A serious error issues a message and returns a code that
// ends interpretation, while a lesser conflict issues a message, drops or replaces the setting and
// goes on. check_variable_lists works on the lists left in RunState and so must run afterwards.
constexpr double kTiny = 1.110223024625157e-13;
// Both limits are themselves allowed. A lambda of 0 lies below the minimum and is rejected by
// check_values.
constexpr double kLambdaMin = 1.110223024625157e-16;
constexpr double kLambdaMax = 1.7976931348623156e305;
constexpr double kLogLambdaBound = 308.0;
// Stands in for a DF= that was not given and is compared exactly. It stays inside interpret_model:
// in RunState an absent target is -1 with has_df at 0.
constexpr double kDfAbsent = -1027.0;
constexpr int kMsgOrderNotWhole = 190;
constexpr int kMsgSelectUnknown = 220;
constexpr int kMsgSelectCertified = 221;

// Request flags of the procedure node.
enum ProcFlag {
  // These numbers must equal the flags that the plot tables in the grammar assign. Nothing ties
  // the two together at compile time, so a change has to be made in both places.
  kFlagPlots = 1,
  kFlagUnpack = 3,
  kFlagOnly = 4,
  kFlagAll = 5,
  kFlagNone = 6,
  kFlagFitPanel = 7,
  kFlagFit = 8,
  kFlagDiagnostics = 9,
  kFlagScorePlot = 10,
  kFlagResiduals = 11,
  kFlagCriterion = 12,
  kFlagResidHist = 13,
  kFlagQq = 14,
  kFlagResidByPred = 15,
  kFlagObsByPred = 16,
  kFlagRf = 17,
  kFlagScorePanelUnpack = 18,
  kFlagCriterionNopath = 19,
  kFlagResidBySmooth = 20,
  kFlagFitPanelUnpack = 21,
  kFlagDiagnosticsUnpack = 22,
  kFlagResidualsUnpack = 23,
  kFlagResidualsSmooth = 24,
  kFlagRbysSmooth = 26,
  kFlagScorePanel = 27,
  kFlagFitClm = 28,
  kFlagFitPanelClm = 29,
};

// Reduces the host's answer to exactly 0 or 1, which lets callers add flags up as counts and store
// them in one byte.
uint8_t flag(const StatementNode* n, int f) { return node_flag(n, f) ? 1 : 0; }

// Statement kind, compared after trimming the trailing blanks.
bool kind_is(const StatementNode* n, const char* name) {
  int len = static_cast<int>(std::strlen(name));
  // The kind is a field of 8 characters padded with blanks, so its length is found from the end:
  // "MODEL   " gives 5, and "VELMARIK" fills all 8.
  int k = 8;
  while (k > 0 && n->kind[k - 1] == ' ') --k;
  // Comparing the lengths first keeps a name from matching a kind that merely begins with it.
  return k == len && text_equal_n(n->kind, name, len) != 0;
}

// Distinguishes an option that was written from one that was not, even when its value equals the
// default: K=0 still counts as given and leads to note 182.
bool has_number(const StatementNode* n, int slot) {
  return n->slots[slot].kind == kSlotNumber && n->slots[slot].present != 0;
}
double number_or(const StatementNode* n, int slot, double dflt) {
  return has_number(n, slot) ? n->slots[slot].number : dflt;
}
// Null covers both an empty slot and one of another kind, so callers need a single test for a
// missing data set.
DataSet* data_set(const StatementNode* n, int slot) {
  return n->slots[slot].kind == kSlotDataSet ? n->slots[slot].data_set : nullptr;
}

// Truncation toward zero that stays defined for values beyond the int range.
int32_t truncate_int(double v) {
  // A NaN fails comparison with itself and becomes 0. The two bounds that follow catch values
  // whose conversion to int would be undefined, so 3e9 gives 2147483647; within range 2.9 gives 2
  // and -2.9 gives -2.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}

// The smallest whole m with 2m > d, but at least 2. For d = 1 the formula gives 1 and is raised to
// 2; d = 3 gives 2, and d = 4 gives 3.
int32_t default_m(int32_t d) { return d / 2 + 1 > 2 ? d / 2 + 1 : 2; }

// Returns the statement error code so that a caller can issue the message and leave in one
// statement.
int fail(int number) {
  msg_issue(kGroup, number);
  return kRcStatement;
}

// SELECT=: the criterion of the smoothing search. The certified route has
// no likelihood (its spectrum is known only in bounds), so a likelihood with
// CERTIFIED is refused rather than changed silently.
int interpret_select(RunState* rs, const NodeSlot& select) {
  // GCV is set before the slot is looked at, so leaving out SELECT= is valid and needs no further
  // handling.
  rs->criterion = kCriterionGcv;
  if (select.kind != kSlotName) return kRcOk;
  struct Name {
    const char* text;
    int length;
    SmoothingCriterion criterion;
  };
  static const Name kNames[] = {
      {"GCV", 3, kCriterionGcv}, {"ML", 2, kCriterionMl}, {"REML", 4, kCriterionReml}};
  bool known = false;
  for (const Name& c : kNames) {
    // The length must match as well as the text, so a shortened or extended name such as "REM" or
    // "REMLX" is unknown rather than taken for the nearest criterion.
    if (select.name_len == c.length && text_equal_n(select.name, c.text, c.length) != 0) {
      rs->criterion = c.criterion;
      known = true;
    }
  }
  if (!known) {
    msg_issue(kGroup, kMsgSelectUnknown, arg_text(select.name_len, select.name));
    return kRcStatement;
  }
  // Reads fit_route, which interpret_model must therefore set before it calls this function.
  // SELECT=GCV with CERTIFIED passes.
  if (rs->criterion != kCriterionGcv && rs->fit_route == 2) {
    msg_issue(kGroup, kMsgSelectCertified, arg_text(select.name_len, select.name));
    return kRcStatement;
  }
  return kRcOk;
}

void fill_plot_requests(RunState* rs, const StatementNode* proc) {
  uint8_t all = flag(proc, kFlagAll);
  // d is 1 when the default plots are wanted and 0 under ONLY, unless ALL overrides it. Most
  // requests are d plus their own flag: with ONLY and FIT, plot_fit is 0 + 1 = 1 and
  // plot_residuals is 0 + 0 = 0; without ONLY they are 2 and 1. Any non-zero count means on.
  uint8_t d = flag(proc, kFlagOnly) && !all ? 0 : 1;
  uint8_t unpack = flag(proc, kFlagUnpack);
  rs->plot_unpack = unpack;
  rs->plot_fitpanel = static_cast<uint8_t>(d + flag(proc, kFlagFitPanel));
  rs->plot_fitpanel_unpack = static_cast<uint8_t>(flag(proc, kFlagFitPanelUnpack) + unpack);
  // Without OBS= the mode is 2, the number the grammar gives GRADIENT. A panel that is off gets 0,
  // whatever the slot holds.
  rs->plot_fitpanel_obs =
      rs->plot_fitpanel ? static_cast<uint8_t>(number_or(proc, kSlotFitPanelObs, 2)) : 0;
  rs->plot_fitpanel_clm = rs->plot_fitpanel && flag(proc, kFlagFitPanelClm);
  rs->plot_fit = static_cast<uint8_t>(d + flag(proc, kFlagFit));
  rs->plot_fit_obs = rs->plot_fit ? static_cast<uint8_t>(number_or(proc, kSlotFitObs, 2)) : 0;
  rs->plot_fit_clm = rs->plot_fit && flag(proc, kFlagFitClm);
  rs->plot_residuals = static_cast<uint8_t>(d + flag(proc, kFlagResiduals));
  rs->plot_residuals_unpack = static_cast<uint8_t>(flag(proc, kFlagResidualsUnpack) + unpack);
  rs->plot_residuals_smooth = flag(proc, kFlagResidualsSmooth);
  rs->plot_rbys = static_cast<uint8_t>(d + flag(proc, kFlagResidBySmooth));
  // RESIDUALBYSMOOTH has no UNPACK suboption in the grammar, so only the global one counts.
  rs->plot_rbys_unpack = unpack;
  rs->plot_rbys_smooth = flag(proc, kFlagRbysSmooth);
  rs->plot_diagnostics = static_cast<uint8_t>(d + flag(proc, kFlagDiagnostics));
  rs->plot_diagnostics_unpack =
      rs->plot_diagnostics ? static_cast<uint8_t>(flag(proc, kFlagDiagnosticsUnpack) + unpack) : 0;
  // Unpacking replaces the diagnostics panel by its single plots, so the panel goes off; under ALL
  // both are kept. The unpack byte has to be computed first, because it depends on the panel still
  // being on.
  if (rs->plot_diagnostics_unpack && !all) rs->plot_diagnostics = 0;
  // Switches on the five single plots below. With the global UNPACK alone, the unpack byte is 1,
  // the panel goes to 0 and extra is 1, so each of the five becomes 1 without being asked for by
  // name.
  uint8_t extra = all || rs->plot_diagnostics_unpack ? 1 : 0;
  rs->plot_rhist = static_cast<uint8_t>(flag(proc, kFlagResidHist) + extra);
  rs->plot_qq = static_cast<uint8_t>(flag(proc, kFlagQq) + extra);
  rs->plot_rbyp = static_cast<uint8_t>(flag(proc, kFlagResidByPred) + extra);
  rs->plot_obyp = static_cast<uint8_t>(flag(proc, kFlagObsByPred) + extra);
  rs->plot_rf = static_cast<uint8_t>(flag(proc, kFlagRf) + extra);
  rs->plot_score = static_cast<uint8_t>(d + flag(proc, kFlagScorePlot));
  // Leaves out d, so the score panel appears only when requested by name; neither the defaults nor
  // ALL turn it on.
  rs->plot_scorepanel = flag(proc, kFlagScorePanel);
  rs->plot_scorepanel_unpack = static_cast<uint8_t>(flag(proc, kFlagScorePanelUnpack) + unpack);
  rs->plot_criterion = static_cast<uint8_t>(d + flag(proc, kFlagCriterion));
  rs->plot_criterion_nopath = rs->plot_criterion && flag(proc, kFlagCriterionNopath);
  // NONE turns graphics off as a whole and leaves the request bytes as they are, so plot code has
  // to look at graphics_on as well.
  if (flag(proc, kFlagNone)) rs->graphics_on = 0;
}

// The variable and number lists are not copied: RunState points at the arrays of the node, which
// must live as long as the settings are used. The presence flags of the lists are only ever raised
// here, which relies on the record arriving zero-filled.
int interpret_model(RunState* rs, const StatementNode* n) {
  if (n->slots[kModelDependents].count < 1) return fail(76);
  rs->n_dep = n->slots[kModelDependents].count;
  rs->dep_vars = n->slots[kModelDependents].vars;
  rs->n_par = n->slots[kModelParametric].count;
  rs->par_vars = n->slots[kModelParametric].vars;
  rs->has_par = rs->n_par > 0;
  rs->n_smooth = n->slots[kModelSmoothing].count;
  rs->smooth_vars = n->slots[kModelSmoothing].vars;
  if (rs->n_smooth < 1) return fail(33);
  rs->has_smooth = 1;
  const int32_t d = rs->n_smooth;
  if (n->slots[kModelLambda].count > 0) {
    rs->n_lambda_list = n->slots[kModelLambda].count;
    rs->lambda_list = n->slots[kModelLambda].numbers;
    rs->has_lambda_list = 1;
  }
  if (n->slots[kModelLogNLambda].count > 0) {
    rs->n_log_lambda_list = n->slots[kModelLogNLambda].count;
    rs->log_lambda_list = n->slots[kModelLogNLambda].numbers;
    rs->has_log_lambda_list = 1;
  }
  rs->distance = number_or(n, kModelDistance, 0.0);
  if (rs->distance < 0) return fail(90);
  // A distance up to kTiny counts as zero, so DISTANCE=0 and no DISTANCE= both leave merging off.
  rs->merge_near = rs->distance > kTiny;
  rs->k_value = truncate_int(number_or(n, kModelK, 0.0));
  double df = number_or(n, kModelDf, kDfAbsent);
  rs->df_target = -1;
  rs->has_df = 0;
  if (df != kDfAbsent) {
    // DF=0 or a negative value gives message 37 and the run goes on as if DF= were absent, with
    // the target left at -1.
    if (df < kTiny) {
      msg_issue(kGroup, 37);
    } else {
      rs->df_target = df;
      rs->has_df = 1;
    }
  }
  if (has_number(n, kModelM)) {
    // The order of the penalty is a count of derivatives: a fractional value
    // has no thin-plate kernel, and truncating it would fit another model.
    const double m = n->slots[kModelM].number;
    // Negating the equality also refuses a NaN. M=2.5 stops the step here, while M=3 passes.
    if (!(m == std::trunc(m))) {
      msg_issue(kGroup, kMsgOrderNotWhole, arg_double(m));
      return kRcStatement;
    }
  }
  rs->m_order = has_number(n, kModelM) ? truncate_int(n->slots[kModelM].number) : default_m(d);
  rs->has_lambda0 = has_number(n, kModelLambda0);
  rs->lambda0 = rs->has_lambda0 ? n->slots[kModelLambda0].number : host_missing();
  rs->has_log_lambda0 = has_number(n, kModelLogNLambda0);
  rs->log_lambda0 = rs->has_log_lambda0 ? n->slots[kModelLogNLambda0].number : host_missing();
  rs->alpha = number_or(n, kModelAlpha, 0.05);
  // alpha must lie strictly between 0 and 1. Anything at or beyond either end gets a message and
  // falls back to 0.05 instead of ending the step.
  if (rs->alpha >= 1 || rs->alpha <= 0) {
    msg_issue(kGroup, 44);
    rs->alpha = 0.05;
  }
  // 2m > d keeps the thin-plate penalty well defined; a 64-bit product avoids overflow.
  if (2 * static_cast<int64_t>(rs->m_order) <= d) {
    // With d = 4 and M=2, 2m is 4 and not above d, so the order becomes 3. It is replaced before
    // the message is issued, because the message reports the new value.
    rs->m_order = default_m(d);
    msg_issue(kGroup, 36, arg_int(2), arg_int(rs->m_order));
  }
  const NodeSlot& method = n->slots[kModelMethod];
  // Only the first four characters are compared, so a longer name that begins with FAST also sets
  // this.
  rs->method_fast =
      method.kind == kSlotName && method.name_len >= 4 && text_equal_n(method.name, "FAST", 4) != 0;
  if (flag(n, 4) && flag(n, 5)) return fail(187);
  // 1 stands for EXACT and 2 for CERTIFIED; having both was refused just before, so the order of
  // the tests does not matter. This must precede interpret_select, which checks the criterion
  // against the route.
  rs->fit_route = flag(n, 5) ? 1 : flag(n, 4) ? 2 : 0;
  if (const int rc = interpret_select(rs, n->slots[kModelSelect]); rc != kRcOk) return rc;
  rs->no_intercept = flag(n, 1);
  rs->p_flag = flag(n, 2);
  rs->has_range = flag(n, 3);
  if (rs->has_range) {
    rs->range_lo = number_or(n, kModelRangeLo, 0.0);
    rs->range_hi = number_or(n, kModelRangeHi, 0.0);
    // The bounds must be strictly increasing, so an empty range such as 1 to 1 is refused too.
    if (rs->range_hi <= rs->range_lo) return fail(159);
  }
  // Options accepted for the programs that carry them but used by no part of
  // the fit: a NOTE instead of silence.
  if (rs->no_intercept) msg_issue(kGroup, 181);
  // One note covers K=, P and METHOD=, however many of them are present.
  if (has_number(n, kModelK) || rs->p_flag || method.kind == kSlotName) msg_issue(kGroup, 182);
  return kRcOk;
}

void interpret_output(RunState* rs, const StatementNode* n) {
  rs->output_out = data_set(n, kOutputOut);
  // Without an output data set the statistics are not read at all, and has_output keeps the 0 that
  // interpret_statements gave it.
  if (rs->output_out == nullptr) {
    rs->n_out_stats = 0;
    return;
  }
  rs->has_output = 1;
  rs->out_pred = flag(n, 2);
  rs->out_std = flag(n, 3);
  rs->out_resid = flag(n, 4);
  rs->out_lclm = flag(n, 5);
  rs->out_uclm = flag(n, 6);
  rs->out_adiag = flag(n, 7);
  rs->out_coef = flag(n, 8);
  // Adding the bytes gives a true count because flag returns only 0 or 1.
  rs->n_out_stats = rs->out_pred + rs->out_std + rs->out_resid + rs->out_lclm + rs->out_uclm +
                    rs->out_adiag + rs->out_coef;
  rs->out_need_stderr = rs->out_std || rs->out_lclm || rs->out_uclm || rs->out_adiag;
  // An OUTPUT statement that names no statistic gets the predicted values, so a data set is not
  // requested with nothing in it.
  if (rs->n_out_stats == 0) {
    rs->out_pred = 1;
    rs->n_out_stats = 1;
  }
}

int interpret_score(RunState* rs, const StatementNode* n, int i) {
  // A data set is taken only when the option's flag is set; a slot filled without the flag counts
  // as missing and leads to message 35.
  DataSet* in = flag(n, 1) ? data_set(n, kScoreData) : nullptr;
  DataSet* out = flag(n, 2) ? data_set(n, kScoreOut) : nullptr;
  rs->score_data[i] = in;
  rs->score_out[i] = out;
  // Predictions are written for each SCORE statement, whether or not PRED was given.
  rs->score_pred[i] = 1;
  rs->score_std[i] = flag(n, 4);
  rs->score_lclm[i] = flag(n, 5);
  rs->score_uclm[i] = flag(n, 6);
  rs->score_need_stderr[i] = rs->score_std[i] || rs->score_lclm[i] || rs->score_uclm[i];
  if (in != nullptr) rs->has_score_data = 1;
  if (out != nullptr) rs->has_score_out = 1;
  if (in == nullptr || out == nullptr) return fail(35);
  return kRcOk;
}

// Flag, count and pointer change together so that no reader finds a count without its list. The
// numbers belong to the statement node and are not freed here.
void drop_lambda_list(RunState* rs) {
  rs->has_lambda_list = 0;
  rs->n_lambda_list = 0;
  rs->lambda_list = nullptr;
}
void drop_log_lambda_list(RunState* rs) {
  rs->has_log_lambda_list = 0;
  rs->n_log_lambda_list = 0;
  rs->log_lambda_list = nullptr;
}

// Settles which setting wins when several are given: the log list over the plain list, the log
// value over the plain value, and DF= over either fixed value. A loser is dropped before the
// winner's range is checked, so LAMBDA=1 with LOGNLAMBDA=400 gives messages 38 and 43 and leaves
// no list.
void check_values(RunState* rs) {
  if (rs->has_log_lambda_list) {
    if (rs->has_lambda_list) {
      msg_issue(kGroup, 38);
      drop_lambda_list(rs);
    }
    for (int i = 0; i < rs->n_log_lambda_list; ++i) {
      double v = rs->log_lambda_list[i];
      // The negated form rejects a NaN along with values out of range. One bad value drops the
      // whole list, with a single message.
      if (!(v >= -kLogLambdaBound && v <= kLogLambdaBound)) {
        msg_issue(kGroup, 43);
        drop_log_lambda_list(rs);
        break;
      }
    }
  }
  if (rs->has_lambda_list) {
    for (int i = 0; i < rs->n_lambda_list; ++i) {
      double v = rs->lambda_list[i];
      if (!(v >= kLambdaMin && v <= kLambdaMax)) {
        msg_issue(kGroup, 39);
        drop_lambda_list(rs);
        break;
      }
    }
  }
  // When both fixed values are given, the plain one goes with message 40 and its own range is not
  // examined; the else branch checks it only when it stands alone.
  if (rs->has_log_lambda0) {
    if (rs->has_lambda0) {
      msg_issue(kGroup, 40);
      rs->has_lambda0 = 0;
      rs->lambda0 = host_missing();
    }
  } else if (rs->has_lambda0 && !(rs->lambda0 >= kLambdaMin && rs->lambda0 <= kLambdaMax)) {
    msg_issue(kGroup, 41);
    rs->has_lambda0 = 0;
    rs->lambda0 = host_missing();
  }
  if (rs->has_log_lambda0 &&
      !(rs->log_lambda0 >= -kLogLambdaBound && rs->log_lambda0 <= kLogLambdaBound)) {
    msg_issue(kGroup, 42);
    rs->has_log_lambda0 = 0;
    rs->log_lambda0 = host_missing();
  }
  // Comes after the range checks, so messages 92 and 93 concern only fixed values that would
  // otherwise have been used.
  if (rs->has_df) {
    if (rs->has_lambda0) {
      msg_issue(kGroup, 92);
      rs->has_lambda0 = 0;
      rs->lambda0 = host_missing();
    }
    if (rs->has_log_lambda0) {
      msg_issue(kGroup, 93);
      rs->has_log_lambda0 = 0;
      rs->log_lambda0 = host_missing();
    }
  }
}

// Switches off plots that the model or the smoothing settings cannot supply. It needs the lists as
// check_values leaves them, since a list dropped there counts as absent here.
void reconcile_plots(RunState* rs, const StatementNode* proc) {
  const bool no_list = !rs->has_lambda_list && !rs->has_log_lambda_list;
  const int32_t d = rs->n_smooth;
  const bool one_smooth_only = d == 1 && rs->n_par == 0;
  // A plot that was on by default disappears silently; the message is issued only when the user
  // asked for that plot by name.
  auto drop = [&](uint8_t* request, int explicit_flag, int number) {
    *request = 0;
    if (node_flag(proc, explicit_flag)) msg_issue(kGroup, number);
  };
  // A fixed smoothing value without a list leaves no range of values for the criterion to be drawn
  // over.
  if (rs->plot_criterion && no_list && (rs->has_lambda0 || rs->has_log_lambda0))
    drop(&rs->plot_criterion, kFlagCriterion, 94);
  if (rs->plot_criterion && rs->plot_criterion_nopath && no_list) {
    msg_issue(kGroup, 95);
    rs->plot_criterion_nopath = 0;
  }
  if (rs->plot_fitpanel) {
    if (no_list)
      drop(&rs->plot_fitpanel, kFlagFitPanel, 96);
    else if (d + rs->n_par > 2)
      drop(&rs->plot_fitpanel, kFlagFitPanel, 97);
  }
  if (rs->plot_fit && d + rs->n_par > 2) drop(&rs->plot_fit, kFlagFit, 98);
  if (rs->plot_rbys && no_list) drop(&rs->plot_rbys, kFlagResidBySmooth, 99);
  // Runs after the drops above, so at least one fit plot is still on and the model has at most two
  // variables in all. One smoothing variable alone gives 201 points, and two variables give 2601.
  if (rs->plot_fitpanel || rs->plot_fit) {
    if (d == 1 && rs->n_par == 0)
      rs->plot_grid_points = 201;
    else if ((d == 1 && rs->n_par == 1) || (d == 2 && rs->n_par == 0))
      rs->plot_grid_points = 2601;
    else
      rs->plot_grid_points = 0;
  }
  if (rs->plot_fitpanel_clm && !one_smooth_only) {
    msg_issue(kGroup, 104);
    rs->plot_fitpanel_clm = 0;
  }
  if (rs->plot_fit_clm && !one_smooth_only) {
    msg_issue(kGroup, 104);
    rs->plot_fit_clm = 0;
  }
  // Clearing the request here makes the next test fail, so a missing SCORE statement gives message
  // 100 without 101 as well.
  if (rs->n_score == 0 && rs->plot_score) drop(&rs->plot_score, kFlagScorePlot, 100);
  if (rs->plot_score && !one_smooth_only) drop(&rs->plot_score, kFlagScorePlot, 101);
  // Needs no test for an explicit request, because this panel is on only when it was asked for.
  if (rs->n_score == 0 && rs->plot_scorepanel) {
    msg_issue(kGroup, 102);
    rs->plot_scorepanel = 0;
  }
  if (rs->plot_scorepanel && !one_smooth_only) {
    msg_issue(kGroup, 103);
    rs->plot_scorepanel = 0;
  }
}

}  // namespace

// Expects the record zero-filled, with the step pool, graphics_on and step_record already set.
// Returns kRcOk, kRcStatement after a message about the statements, or kRcMemory when an
// allocation fails; after a failure the settings are only partly filled.
int interpret_statements(RunState* rs) {
  // The cast moves the pointer to the PlotRequests part of the record. Clearing from rs itself
  // would overwrite the start of the whole record instead.
  std::memset(static_cast<PlotRequests*>(rs), 0, sizeof(PlotRequests));

  int status = parse_step_statements(rs->step_record);
  StatementNode* list = rs->step_record->statements;
  // The code below follows list without another test, so it counts on step_end not returning.
  if (list == nullptr || status != 0) step_end(status, 0);

  rs->statements = list;
  rs->n_score = 0;
  rs->has_output = 0;
  rs->out_coef = 0;
  rs->has_score_data = 0;
  rs->has_score_out = 0;
  rs->has_freq = 0;
  rs->has_id = 0;

  int n_model = 0, n_output = 0, n_score = 0, n_other = 0;
  // The first node is the procedure itself, so counting starts behind it. This pass only counts:
  // the mix of statements is checked, and the number of SCORE statements is known, before the
  // arrays are allocated.
  for (const StatementNode* n = list->next; n != nullptr; n = n->next) {
    if (kind_is(n, "MODEL"))
      ++n_model;
    else if (kind_is(n, "OUTPUT"))
      ++n_output;
    else if (kind_is(n, "SCORE"))
      ++n_score;
    else
      ++n_other;
  }
  if (n_model == 0) return fail(64);
  if (n_model > 1) return fail(65);
  if (n_output > 1) return fail(69);
  // A single node of another kind ends here with message 70; with two or more, the second pass
  // stops at the first of them with message 63.
  if (n_other == 1) return fail(70);

  rs->n_score = n_score;
  if (n_score > 0) {
    size_t ns = static_cast<size_t>(n_score);
    // The arrays run in parallel, with one entry per SCORE statement, and are tested together once
    // all have been requested.
    rs->score_data = static_cast<DataSet**>(step_alloc(rs, ns * sizeof(DataSet*)));
    rs->score_out = static_cast<DataSet**>(step_alloc(rs, ns * sizeof(DataSet*)));
    rs->score_pred = static_cast<uint8_t*>(step_alloc(rs, ns));
    rs->score_std = static_cast<uint8_t*>(step_alloc(rs, ns));
    rs->score_lclm = static_cast<uint8_t*>(step_alloc(rs, ns));
    rs->score_uclm = static_cast<uint8_t*>(step_alloc(rs, ns));
    rs->score_need_stderr = static_cast<uint8_t*>(step_alloc(rs, ns));
    if (!rs->score_data || !rs->score_out || !rs->score_pred || !rs->score_std || !rs->score_lclm ||
        !rs->score_uclm || !rs->score_need_stderr) {
      msg_issue(kGroup, 45);
      return kRcMemory;
    }
  }

  const StatementNode* proc = list;
  if (!kind_is(proc, "VELMARIK")) return fail(71);
  rs->data_in = data_set(proc, kSlotData);
  if (rs->data_in == nullptr) return fail(72);
  rs->n_data_vars = ds_var_count(rs->data_in);

  const NodeSlot& freq = proc->slots[kSlotFreq];
  rs->n_freq = freq.count;
  if (rs->n_freq > 0) {
    rs->has_freq = 1;
    // FREQ must name exactly one variable, and its array must exist before the first element is
    // read.
    if (rs->n_freq != 1 || freq.vars == nullptr) return fail(74);
    rs->freq_var = freq.vars[0];
  }
  const NodeSlot& id = proc->slots[kSlotId];
  rs->n_id = id.count;
  if (rs->n_id > 0) {
    rs->has_id = 1;
    rs->id_vars = id.vars;
    if (id.vars == nullptr) return fail(75);
  }
  // WEIGHT is accepted and not read: say so rather than pass over it.
  if (proc->slots[kSlotWeight].count > 0) msg_issue(kGroup, 180);

  // Has to come before fill_plot_requests, which clears graphics_on for NONE; the other way round,
  // PLOTS=NONE would bring up this message.
  if (!rs->graphics_on && node_flag(proc, kFlagPlots)) msg_issue(210, 1104);
  fill_plot_requests(rs, proc);

  const NodeSlot& by = proc->slots[kSlotBy];
  rs->n_by = by.count;
  if (rs->n_by > 0) {
    rs->has_by = 1;
    rs->by_vars = by.vars;
  }

  if (n_score > 0) {
    rs->score_no_by_match = static_cast<uint8_t*>(step_alloc(rs, static_cast<size_t>(n_score)));
    if (rs->score_no_by_match == nullptr) {
      msg_issue(kGroup, 45);
      return kRcMemory;
    }
  }

  // Counts SCORE nodes in statement order, so entry i belongs to SCORE statement i. The first pass
  // counted the same nodes, which keeps the index within the arrays.
  int score_index = 0;
  for (const StatementNode* n = list->next; n != nullptr; n = n->next) {
    int rc = kRcOk;
    if (kind_is(n, "MODEL"))
      rc = interpret_model(rs, n);
    else if (kind_is(n, "OUTPUT"))
      interpret_output(rs, n);
    else if (kind_is(n, "SCORE"))
      rc = interpret_score(rs, n, score_index++);
    else
      rc = fail(63);
    if (rc != kRcOk) return rc;
  }

  // Checked after the loop because MODEL and OUTPUT may come in either order: the coefficients are
  // allowed for a single dependent only.
  if (rs->out_coef && rs->n_dep > 1) return fail(91);

  check_values(rs);
  reconcile_plots(rs, proc);
  return kRcOk;
}

// Compares variable numbers across the three MODEL lists and stops at the first clash. "MODEL y =
// y (x)" gives message 78 and "MODEL y = x (x)" gives 79. A variable repeated within one list is
// not looked for.
int check_variable_lists(RunState* rs) {
  auto in = [](int32_t v, const int32_t* list, int32_t n) {
    // With a count of 0 the list pointer is not touched, so an absent parametric list may be null.
    for (int32_t i = 0; i < n; ++i)
      if (list[i] == v) return true;
    return false;
  };
  for (int32_t i = 0; i < rs->n_dep; ++i) {
    int32_t v = rs->dep_vars[i];
    if (in(v, rs->par_vars, rs->n_par) || in(v, rs->smooth_vars, rs->n_smooth)) return fail(78);
  }
  for (int32_t i = 0; i < rs->n_smooth; ++i)
    if (in(rs->smooth_vars[i], rs->par_vars, rs->n_par)) return fail(79);
  return kRcOk;
}

}  // namespace vm
