// The procedure's tables: the reusable GCVFunction and FitStatistics data
// objects made once per step, and the per-dependent delivery of the titles,
// the dependent's group, DataSummary, FitSummary, GCVFunction and
// FitStatistics.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "host/ods_names.h"
#include "host/zmsgsav.h"
#include "numeric/log_lambda.h"
#include "output/fit_summary.h"
#include "output/ods_calls.h"
#include "output/output_steps.h"

namespace vm {

namespace {

// Messages of group 638 used here.
enum : int {
  kMsgTitle = 3,
  kMsgDependentTitle = 4,
  kMsgFreqTitle = 5,
  kMsgFitStatistics = 7,
  kMsgGcvFunction = 9,
  kMsgDataSummary = 10,
  kMsgFitSummary = 11,
  kMsgFirstParameter = 12,  // 12 to 18: the FitStatistics row labels
  kMsgLastParameter = 18,
  kMsgGcvNote = 19,
  kMsgCertifiedNote = 20,
  kMsgUniquePoints = 25,
  kMsgObsUsed = 26,
  kMsgParametric = 28,
  kMsgSmoothing = 29,
  kMsgOrder = 30,
  kMsgNullSpace = 31,
  kMsgObsMissing = 32,
  kMsgNoMemory = 45,
  kMsgCriterionFunction = 222,  // "%s Function", the list table of ML or REML
  kMsgCriterionNote = 223,      // its note
  kMsgFirstLikelihood = 224,    // 224 to 227: the ML and REML rows of FitStatistics
  kMsgLastLikelihood = 227,
};

// The column of the list table: the criterion that SELECT= chose.
const char* criterion_column(const RunState* rs) {
  return rs->criterion == kCriterionReml ? col::REML
         : rs->criterion == kCriterionMl ? col::ML
                                         : col::GCV;
}

// A message with the criterion's column name as its argument.
HostString* with_criterion(const RunState* rs, int msg) {
  const char* name = criterion_column(rs);
  const MsgArg arg = arg_text(static_cast<int32_t>(std::strlen(name)), name);
  return ods_message_format(kGroup, msg, 1, &arg);
}

constexpr double kEps1 = 1.053671212772351e-8;
constexpr double kEps2 = 1.110223024625157e-13;
constexpr double kSnap = 1e-8;

double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

bool has_list(const RunState* rs) { return rs->has_lambda_list || rs->has_log_lambda_list; }

// Entries of the smoothing-value list: the larger of the two list lengths.
int32_t list_length(const RunState* rs) {
  int32_t a = rs->has_lambda_list ? rs->n_lambda_list : 0;
  int32_t b = rs->has_log_lambda_list ? rs->n_log_lambda_list : 0;
  return a > b ? a : b;
}

// N of the current dependent.
double dep_n(const RunState* rs) {
  return rs->per_dep_rows ? rs->dep_total[rs->current_dep] : rs->n_total;
}

// ods_add_column with name, type and bound cell; `extra` entries follow.
void add_column(Object* data, const char* name, int32_t type, void* cell, int n_extra,
                const Attr* extra) {
  Attr a[6];
  int n = 0;
  a[n++] = Attr::hstr(kKeyName, ods_literal(name));
  a[n++] = Attr::i32(kKeyColumnType, type);
  for (int i = 0; i < n_extra; ++i) a[n++] = extra[i];
  a[n++] = Attr::ptr(kKeyCell, kAttrCell, cell);
  obj_call(data, kOdsAddColumn, n, a);
}

// A data object of the step: 148 = -1, 138 name, 296 label message[, 333].
Object* create_data(RunState* rs, const char* name, HostString* label, bool with_count,
                    int32_t count) {
  Attr extra[4] = {Attr::i32(kKeyPosition, -1), Attr::hstr(kKeyName, ods_literal(name)),
                   Attr::hstr(kKeyLabel, label), Attr::i32(kKeyLambdaCount, count)};
  return ods_create(rs->ods_manager, "data", 4, with_count ? 4 : 3, extra);
}

// One factoid list, made, filled, ended and released.
void deliver_factoid(RunState* rs, const char* path, const char* name, int label_msg, int n,
                     const int* item_msgs, const int32_t* values) {
  Attr extra[4] = {Attr::i32(kKeyPosition, -1), Attr::hstr(kKeyTemplate, ods_literal(path)),
                   Attr::hstr(kKeyName, ods_literal(name)),
                   Attr::hstr(kKeyLabel, ods_message_string(kGroup, label_msg))};
  Object* f = ods_create(rs->ods_manager, "factoid", 7, 4, extra);
  for (int i = 0; i < n; ++i)
    ods_add_factoid(f, ods_message_string(kGroup, item_msgs[i]), values[i]);
  ods_end_rows(f, false);
  ods_release(f);
}

// Title line `line` from message `msg` formatted with a variable's name and label.
void title_with_variable(RunState* rs, int line, int msg, const VariableDescriptor& v) {
  MsgArg args[2] = {arg_text(v.name_len, v.name), arg_text(v.label_len, v.label)};
  ods_title(rs->ods_manager, line, ods_message_format(kGroup, msg, 2, args));
}

}  // namespace

int ods_setup(RunState* rs) {
  // 1. A manager of the step's own, replacing the one the driver made.
  Object* root = nullptr;
  ods_manager_get(&root, 0);
  rs->ods_manager = ods_create(root, "manager", 7, 0, nullptr);

  // 2. GCVFunction, when a list of smoothing values was given.
  if (has_list(rs)) {
    HostString* label = rs->criterion == kCriterionGcv ? ods_message_string(kGroup, kMsgGcvFunction)
                                                       : with_criterion(rs, kMsgCriterionFunction);
    rs->gcv_table = create_data(rs, "GCVFunction", label, true, rs->n_lambda_list);
    Attr decimals = Attr::i32(kKeyDecimals, 3);
    add_column(rs->gcv_table, col::LogNLambda, 5, &rs->cell_lognlambda, 1, &decimals);
    add_column(rs->gcv_table, criterion_column(rs), 5, &rs->cell_gcv, 0, nullptr);
    Attr one_char = Attr::i32(kKeyCharLength, 1);
    add_column(rs->gcv_table, col::Indicator, 6, rs->cell_indicator, 1, &one_char);
    ods_end_columns(rs->gcv_table);
  }

  // 3. Width of the Parameter column: the longest FitStatistics row label.
  rs->parameter_width = 0;
  for (int m = kMsgFirstParameter; m <= kMsgLastLikelihood; ++m) {
    if (m > kMsgLastParameter && m < kMsgFirstLikelihood) m = kMsgFirstLikelihood;
    const char* text = nullptr;
    int length = 0;
    if (msg_text_get(kGroup, m, &text, &length) == 0 && length > rs->parameter_width)
      rs->parameter_width = length;
  }
  // The cell takes a label cut or padded to the width; with no label found
  // (width 0) the fallback text and its NUL must still fit.
  int32_t cell_size = (rs->parameter_width > 8 ? rs->parameter_width : 8) + 1;
  rs->cell_parameter = static_cast<char*>(step_alloc(rs, static_cast<size_t>(cell_size)));
  if (!rs->cell_parameter) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }

  // 4. FitStatistics.
  rs->fitstat_table =
      create_data(rs, "FitStatistics", ods_message_string(kGroup, kMsgFitStatistics), false, 0);
  Attr width = Attr::i32(kKeyCharLength, rs->parameter_width);
  add_column(rs->fitstat_table, col::Parameter, 6, rs->cell_parameter, 1, &width);
  add_column(rs->fitstat_table, col::Value, 5, &rs->cell_value, 0, nullptr);
  ods_end_columns(rs->fitstat_table);
  return kRcOk;
}

int ods_output_by_group(RunState* rs) {
  Object* manager = rs->ods_manager;
  ods_title(manager, 1, ods_message_string(kGroup, kMsgTitle));
  for (int32_t i = 0; i < rs->n_dep; ++i) {
    rs->current_dep = i;
    const VariableDescriptor& dep = rs->dep_desc[i];
    // The group's name and label are both the variable's name.
    HostString* name = ods_var_name(dep);
    rs->dep_group = ods_open_group(manager, name, name, true);
    title_with_variable(rs, 2, kMsgDependentTitle, dep);
    if (rs->has_freq) title_with_variable(rs, 3, kMsgFreqTitle, *rs->freq_desc);

    bool tables = true;
    if (rs->per_dep_rows) {
      if (rs->dep_status[i] == -1) {
        ods_release(rs->dep_group);
        continue;
      }
      if (rs->dep_rows[i] == 0) tables = false;
    }
    int rc;
    if (tables) {
      if ((rc = ods_data_fit_summary(rs)) != 0) return rc;
      if (has_list(rs) && (rc = ods_gcv_function(rs)) != 0) return rc;
      if ((rc = ods_fit_statistics(rs)) != 0) return rc;
    }
    if (rs->graphics_on && (rc = ods_graphics_pass(rs)) != 0) return rc;
    ods_release(rs->dep_group);
  }
  return kRcOk;
}

int ods_data_fit_summary(RunState* rs) {
  int32_t i = rs->current_dep;
  int32_t data_values[3];
  int32_t fit_column;
  if (rs->per_dep_rows) {
    // The dependent's own counts. The group's row count is taken from the
    // reading (n_obs_used), which the per-dependent fit leaves as it was.
    data_values[0] = static_cast<int32_t>(rs->dep_total[i]);
    data_values[1] = rs->n_obs_used + rs->n_excluded_missing - rs->dep_rows[i];
    data_values[2] = rs->dep_unique[i];
    fit_column = i;
  } else {
    data_values[0] = static_cast<int32_t>(rs->n_total);
    data_values[1] = rs->n_excluded_missing;
    data_values[2] = rs->n_unique;
    fit_column = 0;
  }
  static const int data_msgs[3] = {kMsgObsUsed, kMsgObsMissing, kMsgUniquePoints};
  deliver_factoid(rs, tpl::DataSummary, "DataSummary", kMsgDataSummary, 3, data_msgs, data_values);

  int32_t fit_values[4] = {rs->n_par, rs->n_smooth, rs->m_order,
                           rs->fit_counts_all[2 * rs->n_dep + fit_column]};
  static const int fit_msgs[4] = {kMsgParametric, kMsgSmoothing, kMsgOrder, kMsgNullSpace};
  deliver_factoid(rs, tpl::FitSummary, "FitSummary", kMsgFitSummary, 4, fit_msgs, fit_values);
  return kRcOk;
}

int ods_gcv_function(RunState* rs) {
  int32_t i = rs->current_dep;
  int32_t k = list_length(rs);
  double n = dep_n(rs);
  double* entry = rs->log_lambda_eval;

  // 1. With LAMBDA= the entries are log10(lambda_j * n) for this dependent's n.
  if (rs->has_lambda_list && !rs->has_log_lambda_list) {
    for (int32_t j = 0; j < k; ++j)
      entry[j] = log10_n_lambda(n, rs->lambda_list[j], host_missing());
  }

  // 2. Bind the kept object to its template; the host fills its data reference.
  Object* output = ods_bind_template(rs->ods_manager, rs->gcv_table, tpl::GCVFunction, false,
                                     &rs->criterion_refs[kRefGcv]);

  // 3. Entries within 1e-8 of zero (or not a number) become 0, in the list the
  // fit keeps, so the graphs of this dependent read the same values.
  for (int32_t j = 0; j < k; ++j)
    if (std::isnan(entry[j]) || std::fabs(entry[j]) < kSnap) entry[j] = 0.0;

  // 4. The first of equal smallest GCV values (quiet comparisons: a missing
  // value never wins and never raises).
  const double* gcv = rs->criterion_list_all;
  int32_t stride = rs->n_dep;
  int32_t best = 0;
  for (int32_t j = 1; j < k; ++j)
    if (std::isless(gcv[j * stride + i], gcv[best * stride + i])) best = j;

  // 5. One row per entry.
  for (int32_t j = 0; j < k; ++j) {
    rs->cell_lognlambda = entry[j];
    rs->cell_gcv = gcv[j * stride + i];
    rs->cell_indicator[0] = j == best ? '*' : ' ';
    ods_add_row(rs->gcv_table);
  }

  // 6, 7. Keep the object for the next dependent and group; publish with the note.
  ods_end_rows(rs->gcv_table, true);
  ods_publish(rs->ods_manager, output,
              rs->criterion == kCriterionGcv ? ods_message_string(kGroup, kMsgGcvNote)
                                             : with_criterion(rs, kMsgCriterionNote));
  return kRcOk;
}

int ods_fit_statistics(RunState* rs) {
  int32_t i = rs->current_dep;
  int32_t stride = rs->n_dep;
  double n = dep_n(rs);
  const double* stats = rs->fit_stats_all;
  double lambda = stats[0 * stride + i];
  double penalty = stats[1 * stride + i];
  double rss = stats[2 * stride + i];
  double trace = stats[3 * stride + i];
  double sigma = stats[5 * stride + i];

  Object* output =
      ods_bind_template(rs->ods_manager, rs->fitstat_table, tpl::FitStatistics, false, nullptr);

  double values[7];
  values[0] = log10_n_lambda(n, lambda, from_bits(kMissingNoLambda));
  values[1] = penalty;
  values[2] = shown_rss(rss, sigma);
  values[3] = trace;
  values[4] = std::isless(n - trace, kEps1) ? 0.0 : n - trace;
  // Rows 6 and 7 use the unclipped RSS; a trace near 0 gives a missing value.
  bool no_trace = std::isless(std::fabs(trace), kEps2);
  if (no_trace) {
    values[5] = from_bits(kMissingNoTrace);
    values[6] = from_bits(kMissingNoTrace);
  } else {
    values[5] = shown_root_variance(rss, trace, sigma);
    values[6] = n * rss / (trace * trace);
  }

  for (int r = 0; r < 7; ++r) {
    zmsgsav(kGroup, kMsgFirstParameter + r, rs->cell_parameter, rs->parameter_width);
    rs->cell_value = values[r];
    ods_add_row(rs->fitstat_table);
  }
  // With SELECT=ML or REML: the criterion at the choice and its own sigma-hat,
  // the root of (RSS + nu J)/(N - p) (REML) or /N (ML), beside the rows above.
  if (rs->criterion != kCriterionGcv) {
    const int first = kMsgFirstLikelihood + (rs->criterion == kCriterionReml ? 1 : 0);
    const double like[2] = {stats[6 * stride + i], stats[7 * stride + i]};
    for (int r = 0; r < 2; ++r) {
      zmsgsav(kGroup, first + 2 * r, rs->cell_parameter, rs->parameter_width);
      rs->cell_value = like[r];
      ods_add_row(rs->fitstat_table);
    }
  }
  ods_end_rows(rs->fitstat_table, true);
  // On the certified route the statistics from bounds are midpoints: a footnote says so.
  const bool certified = rs->fit_counts_all && rs->fit_counts_all[4 * stride + i] != 0;
  ods_publish(rs->ods_manager, output,
              certified ? ods_message_string(kGroup, kMsgCertifiedNote) : nullptr);
  return kRcOk;
}

}  // namespace vm
