// Fit of one BY group: set-up, evaluation grids, the two drivers (dependents on
// shared rows, or each dependent on its own rows), the prediction requests and
// the per-dependent result arrays.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fit/fit.h"
#include "fit/one_variable.h"
#include "fit/partial.h"
#include "numeric/kernels.h"
#include "numeric/log_lambda.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

template <class T>
T* alloc_array(RunState* rs, Index count) {
  return static_cast<T*>(fit_scratch(rs, Index{sizeof(T)} * (count > 0 ? count : 1)));
}

// A group array of one value per row and dependent (rows x n_dep by rows).
template <class T>
MatrixView<T> by_dependent(T* a, int rows, const RunState* rs) {
  return MatrixView<T>(a, rows, rs->n_dep);
}

// Messages of the fit besides its own group's table below.
constexpr int kMsgNoMemory = 45;
constexpr int kMsgTooFewPoints = 47;
constexpr int kMsgOverflow = 87;
constexpr int kMsgFreqSumTooLarge = 105;
constexpr int kMsgFarScorePoints = 163;
constexpr int kMsgFarOutputRows = 164;
constexpr int kMsgUnusableScorePoints = 191;
constexpr int kMsgUnusableOutputRows = 192;
constexpr int kMsgFitTooLarge = 165;

struct Mapped {
  int msg;
  int code;
};

// Message and return code of each code of decompose_standard and
// fit_standard. kFitOverflow is a value out of range in the
// decomposition but a failed allocation in the fit.
struct CodeMapping {
  FitCode fit;
  Mapped from_decompose;
  Mapped from_fit;
};
constexpr Mapped kNoMemory{kMsgNoMemory, kRcMemory};
constexpr Mapped kOverflow{kMsgOverflow, kRcData};
constexpr CodeMapping kCodeTable[] = {
    {kFitDecomposeMemory, kNoMemory, kNoMemory},
    {kFitNullColumns, {48, kRcUnusable}, {48, kRcUnusable}},
    {kFitNullRank, {49, kRcUnusable}, {49, kRcUnusable}},
    {kFitPenaltyMemory, kNoMemory, kNoMemory},
    {kFitPenaltyNotPositive, {50, kRcUnusable}, {50, kRcUnusable}},
    {kFitPenaltySvd, {51, kRcUnusable}, {51, kRcUnusable}},
    {kFitOverflow, kOverflow, kNoMemory},
    {kFitSmallSingular, {52, kRcUnusable}, {52, kRcUnusable}},
    {kFitKeptNotPositive, {53, kRcUnusable}, {53, kRcUnusable}},
    {kFitEmptyDfInterval, {54, kRcUnusable}, {54, kRcUnusable}},
    {kFitResponsesTooLarge, kOverflow, kOverflow},
};

// Codes of decompose_standard and fit_standard; any other code is a failed
// allocation.
Mapped map_standard_code(int rc, bool from_decompose) {
  for (const CodeMapping& m : kCodeTable)
    if (m.fit == rc) return from_decompose ? m.from_decompose : m.from_fit;
  return kNoMemory;
}

// Codes of decompose_partial; any other code is a failed allocation.
Mapped map_partial_code(int rc) {
  switch (rc) {
    case kFitPartialColumns:
      return {48, kRcUnusable};
    case kFitPartialRank:
      return {49, kRcUnusable};
    case kFitPartialOverflow:
      return kOverflow;
    case kFitPartialPenalty:
      return {50, kRcUnusable};
    case kFitPartialSvd:
      return {51, kRcUnusable};
    default:
      return kNoMemory;
  }
}

// Codes of predict_points.
Mapped map_predict_code(int rc) {
  if (rc == kFitPredictMemory) return kNoMemory;
  if (rc == kFitPredictColumns) return {55, kRcUnusable};
  return kOverflow;
}

// Decides whether standard-error factors at new points are needed.
bool decide_need_posterior(RunState* rs) {
  if (rs->graphics_on && rs->grid_x && (rs->want_grid_se || rs->want_grid_se_by_lambda))
    return true;
  if (rs->score_need_stderr) {
    for (int j = 0; j < rs->n_score; ++j) {
      if (rs->score_need_stderr[j]) return true;
    }
  }
  if (rs->any_dep_missing && rs->notfit_x && rs->out_need_stderr) return true;
  if (rs->has_freq && rs->any_freq_excluded && rs->nofit_x && rs->out_need_stderr) return true;
  return false;
}

// LAMBDA= / LOGNLAMBDA= list and LAMBDA0= / LOGNLAMBDA0= as log10(N lambda).
void convert_lambda_settings(RunState* rs) {
  const double n_total = rs->n_total;
  if (rs->has_log_lambda_list && rs->n_log_lambda_list > 0) {
    for (int i = 0; i < rs->n_log_lambda_list; ++i) rs->log_lambda_eval[i] = rs->log_lambda_list[i];
    rs->n_lambda_eval = rs->n_log_lambda_list;
  } else if (rs->has_lambda_list && rs->n_lambda_list > 0) {
    for (int i = 0; i < rs->n_lambda_list; ++i) {
      rs->log_lambda_eval[i] = log10_n_lambda(n_total, rs->lambda_list[i], host_missing());
    }
    rs->n_lambda_eval = rs->n_lambda_list;
  } else {
    rs->n_lambda_eval = 0;
  }
  if (rs->has_log_lambda0) {
    rs->fixed_lambda = 1;
    rs->fixed_log_nlambda = rs->log_lambda0;
  } else if (rs->has_lambda0) {
    rs->fixed_lambda = 1;
    rs->fixed_log_nlambda = log10_n_lambda(n_total, rs->lambda0, host_missing());
  } else {
    rs->fixed_lambda = 0;
  }
}

// DF= settings and the per-dependent graph buffers; 0 or kRcMemory (message 45).
int setup_dependent(RunState* rs, int dep) {
  rs->df_target = rs->has_df ? rs->df_target : -1.0;
  rs->df_tol = rs->df_target > 0.0 ? 1e-6 : -1.0;
  const int n_list = rs->n_lambda_eval;
  const int g = rs->grid_x ? rs->plot_grid_points : 0;
  const int budget = rs->search_budget < 1 ? kSearchBudget : rs->search_budget;
  bool ok = true;
  auto want = [&](double** arr, Index count) {
    if (!arr || count <= 0) return;
    arr[dep] = alloc_array<double>(rs, count);
    if (!arr[dep]) ok = false;
  };
  if (rs->graphics_on && rs->plot_criterion) {
    want(rs->trial_log_nlambda, Index{kTrialSearches} * budget);
    want(rs->trial_value, Index{kTrialSearches} * budget);
  }
  if (rs->want_fitted_by_lambda) want(rs->fitted_by_lambda, Index{rs->n_rows} * n_list);
  if (rs->want_grid_fit) want(rs->grid_pred, g);
  if (rs->want_grid_se) want(rs->grid_se, g);
  if (rs->want_grid_by_lambda) want(rs->grid_pred_by_lambda, Index{g} * n_list);
  if (rs->want_grid_se_by_lambda) want(rs->grid_se_by_lambda, Index{g} * n_list);
  want(rs->sigma_by_lambda, rs->n_lambda_slots);
  if (!ok) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  return 0;
}

// Search interval from RANGE= once the largest singular value is known.
void set_search_interval(RunState* rs) {
  rs->search_bounds[0] = 0.0;
  rs->search_bounds[1] = 0.0;
  if (!rs->has_range || !(rs->svals[0] > 0.0)) return;
  const double lo0 = 1.0 + 0.5 * std::log10(kUnitRoundoff);
  const double hi0 = 4.0 + 2.0 * std::log10(rs->svals[0]);
  double lower = rs->range_lo > lo0 ? rs->range_lo : lo0;
  double upper = rs->range_hi < hi0 ? rs->range_hi : hi0;
  if (!(lower < upper)) {
    msg_issue(kGroup, 160);
    lower = lo0;
    upper = hi0;
  }
  rs->search_bounds[0] = lower;
  rs->search_bounds[1] = upper;
}

// Runs one prediction request; the outputs are compact arrays of count values.
int run_request(RunState* rs, const double* x, const double* par, int count, double* pred,
                double* se) {
  rs->pred_x = x;
  rs->pred_par = par;
  rs->n_pred = count;
  rs->pred_out = pred;
  rs->pred_se_out = se;
  rs->pred_want_se = se != nullptr;
  rs->n_pred_unusable = 0;
  return predict_points(rs);
}

// Points outside the box of the fit's design points by more than its width
// in some smoothing variable, where the kernel sum extrapolates and loses
// accuracy: their count and the largest such distance in widths.
struct FarPoints {
  int count = 0;
  double worst = 0.0;
};

// box: d lower ends, then d upper ends.
void count_far_points(const double* box, int d, const double* x, int count, FarPoints* far) {
  const ConstMatrixRef points(x, count, d);
  for (int i = 0; i < count; ++i) {
    const double* xi = points.row(i);
    double ratio = 0.0;
    for (int k = 0; k < d; ++k) {
      const double width = box[d + k] - box[k];
      const double out = std::fmax(box[k] - xi[k], xi[k] - box[d + k]);
      if (width > 0.0 && out > width) ratio = std::fmax(ratio, out / width);
    }
    if (ratio > 0.0) {
      ++far->count;
      far->worst = std::fmax(far->worst, ratio);
    }
  }
}

// The box of the current design points into box (2d values).
void design_box(const RunState* rs, double* box) {
  const int d = rs->d;
  const ConstMatrixRef points(rs->x_work, rs->n_unique, d);
  for (int k = 0; k < d; ++k) {
    double lo = points(0, k), hi = points(0, k);
    for (int i = 1; i < rs->n_unique; ++i) {
      const double v = points(i, k);
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    box[k] = lo;
    box[d + k] = hi;
  }
}

void report_far(const FarPoints& far, int total, int msg, const MsgArg* name) {
  if (far.count == 0) return;
  if (name) {
    const MsgArg args[4] = {arg_int(far.count), arg_int(total), *name, arg_double(far.worst)};
    msg_issue(kGroup, msg, 4, args);
  } else {
    const MsgArg args[3] = {arg_int(far.count), arg_int(total), arg_double(far.worst)};
    msg_issue(kGroup, msg, 3, args);
  }
}

// Prediction requests 1 to 3 for the current dependent; 0 or a predict code.
// Points far from the data are counted per request and named in a NOTE, for
// every dependent that has its own design points (for the first otherwise).
int prediction_requests(RunState* rs) {
  const int dep = rs->current_dep;
  const int d = rs->d;
  const bool want_box = rs->per_dep_rows || dep == 0;
  double* box = want_box ? alloc_array<double>(rs, 2 * Index{d}) : nullptr;
  if (want_box && !box) return kFitPredictMemory;
  if (box) design_box(rs, box);
  FarPoints out_far;
  int out_total = 0;
  int out_unusable = 0;  // rows of OUT= without a prediction (overflow)
  // 1. SCORE data sets.
  if (rs->score_x && rs->score_n_points) {
    for (int j = 0; j < rs->n_score; ++j) {
      const int count = rs->score_n_points[j];
      const int status = rs->score_by_status ? rs->score_by_status[j] : 0;
      const bool no_match = rs->score_no_by_match && rs->score_no_by_match[j];
      if (count <= 0 || !(status < 1 || no_match) || !rs->score_pred_out[j]) continue;
      const bool want_se = rs->score_need_stderr && rs->score_need_stderr[j] && rs->score_se_out &&
                           rs->score_se_out[j];
      double* pred = alloc_array<double>(rs, count);
      double* se = want_se ? alloc_array<double>(rs, count) : nullptr;
      if (!pred || (want_se && !se)) {
        fit_release(rs, pred);
        fit_release(rs, se);
        return kFitPredictMemory;
      }
      if (box) {
        FarPoints far;
        count_far_points(box, d, rs->score_x[j], count, &far);
        const MsgArg name = score_name_arg(*rs, j);
        report_far(far, count, kMsgFarScorePoints, &name);
      }
      const int rc = run_request(rs, rs->score_x[j], rs->score_par ? rs->score_par[j] : nullptr,
                                 count, pred, se);
      if (rc == 0 && rs->n_pred_unusable > 0) {
        const MsgArg name = score_name_arg(*rs, j);
        const MsgArg args[3] = {arg_int(rs->n_pred_unusable), arg_int(count), name};
        msg_issue(kGroup, kMsgUnusableScorePoints, 3, args);
      }
      if (rc == 0) {
        const MatrixRef pred_out = by_dependent(rs->score_pred_out[j], count, rs);
        for (int i = 0; i < count; ++i) pred_out(i, dep) = pred[i];
        if (se) {
          const MatrixRef se_out = by_dependent(rs->score_se_out[j], count, rs);
          for (int i = 0; i < count; ++i) se_out(i, dep) = se[i];
        }
      }
      fit_release(rs, se);
      fit_release(rs, pred);
      if (rc != 0) {
        fit_release(rs, box);
        return rc;
      }
    }
  }
  // 2. Rows outside this dependent's fit.
  if (rs->any_dep_missing && rs->notfit_x && rs->dep_missing_count) {
    const int count = rs->dep_missing_count[dep];
    if (count > 0 && rs->notfit_pred && rs->notfit_pred[dep]) {
      double* se = rs->out_need_stderr && rs->notfit_se ? rs->notfit_se[dep] : nullptr;
      if (box) count_far_points(box, d, rs->notfit_x[dep], count, &out_far);
      out_total += count;
      const int rc =
          run_request(rs, rs->notfit_x[dep], rs->notfit_par ? rs->notfit_par[dep] : nullptr, count,
                      rs->notfit_pred[dep], se);
      out_unusable += rs->n_pred_unusable;
      if (rc != 0) {
        fit_release(rs, box);
        return rc;
      }
    }
  }
  // 3. Rows left out by FREQ.
  if (rs->has_freq && rs->any_freq_excluded && rs->nofit_x && rs->n_excluded_freq > 0 &&
      rs->nofit_pred && rs->nofit_pred[dep]) {
    double* se = rs->out_need_stderr && rs->nofit_se ? rs->nofit_se[dep] : nullptr;
    if (box) count_far_points(box, d, rs->nofit_x, rs->n_excluded_freq, &out_far);
    out_total += rs->n_excluded_freq;
    const int rc =
        run_request(rs, rs->nofit_x, rs->nofit_par, rs->n_excluded_freq, rs->nofit_pred[dep], se);
    out_unusable += rs->n_pred_unusable;
    if (rc != 0) {
      fit_release(rs, box);
      return rc;
    }
  }
  report_far(out_far, out_total, kMsgFarOutputRows, nullptr);
  if (out_unusable > 0) {
    const MsgArg args[2] = {arg_int(out_unusable), arg_int(out_total)};
    msg_issue(kGroup, kMsgUnusableOutputRows, 2, args);
  }
  fit_release(rs, box);
  return 0;
}

// Fitted values at the rows' original coordinates (after merging moved them),
// into column dep of fitted_all; count rows of x_saved / par_saved.
int original_coordinate_fit(RunState* rs, int count) {
  double* pred = alloc_array<double>(rs, count);
  if (!pred) return kFitPredictMemory;
  const int rc = run_request(rs, rs->x_saved, rs->par_saved, count, pred, nullptr);
  if (rc == 0) {
    const MatrixRef fitted = by_dependent(rs->fitted_all, count, rs);
    for (int r = 0; r < count; ++r) fitted(r, rs->current_dep) = pred[r];
  }
  fit_release(rs, pred);
  return rc;
}

// The polynomial coefficients rewritten for the data's own coordinates (the
// fit and its predictions use coordinates relative to rs->centre): once the
// current dependent's predictions are made. Returns 0 or kFitPredictMemory.
int coefficients_in_data_coordinates(RunState* rs) {
  const int n_poly = rs->n_poly;
  const int d = rs->d;
  if (n_poly <= 1 || !rs->centre) return 0;
  int32_t* exps = alloc_array<int32_t>(rs, Index{n_poly} * d + d);
  double* out = alloc_array<double>(rs, n_poly);
  int rc = kFitPredictMemory;
  if (exps && out) {
    monomial_exponents(rs->m_order, d, n_poly, exps, exps + Index{n_poly} * d);
    uncentre_polynomial(n_poly, d, exps, rs->centre, rs->coef, out);
    std::memcpy(rs->coef, out, sizeof(double) * static_cast<size_t>(n_poly));
    rc = 0;
  }
  fit_release(rs, out);
  fit_release(rs, exps);
  return rc;
}

// Coefficient block: coefficients, fitted values, hat diagonal, criterion list.
bool obtain_coefficient_block(RunState* rs, int n_rows) {
  const Index n_coef = Index{rs->n_null} + n_rows;
  const Index total = n_coef + 2 * Index{n_rows} + rs->n_lambda_slots + 1;
  double* block = alloc_array<double>(rs, total);
  if (!block) return false;
  rs->coef = block;
  rs->fitted = block + n_coef;
  rs->hat_diag = rs->fitted + n_rows;
  rs->criterion_at_list = rs->hat_diag + n_rows;
  return true;
}

// "3.2 GB", "780 MB" into buf.
void bytes_text(double bytes, char* buf, int size) {
  const double mb = bytes / (1024.0 * 1024.0);
  if (mb < 1000)
    text_format(buf, size, "%.0f MB", mb < 1 ? 1.0 : std::round(mb));
  else
    text_format(buf, size, "%.1f GB", mb / 1024.0);
}

// Fits whose peak lies below this are not compared with the memory left: the
// comparison reads the system's figures, and so small a fit fails, if at all,
// at its allocation.
constexpr int64_t kMemoryCheckBytes = int64_t{64} << 20;

// False, with message 165 giving both figures, when a fit of `points`
// distinct points that needs `need` bytes needs more memory than the process
// may still obtain.
bool fit_within_memory(int points, int64_t need) {
  if (need < kMemoryCheckBytes) return true;
  const char* what = nullptr;
  const int64_t room = memory_available(&what);
  if (room < 0 || need <= room) return true;
  char need_text[32], room_text[32];
  bytes_text(static_cast<double>(need), need_text, sizeof need_text);
  bytes_text(static_cast<double>(room), room_text, sizeof room_text);
  const char* why = what ? what : "the memory the process may use";
  auto text = [](const char* t) { return arg_text(static_cast<int32_t>(std::strlen(t)), t); };
  const MsgArg args[4] = {arg_int(points), text(need_text), text(room_text), text(why)};
  msg_issue(kGroup, kMsgFitTooLarge, 4, args);
  return false;
}

// The same for the exact fit of the current design.
bool exact_fit_fits(RunState* rs) {
  return fit_within_memory(
      rs->n_unique,
      standard_fit_peak_bytes(rs->n_unique, rs->n_null, rs->d, rs->n_rows, rs->factored_min_order));
}

void* obtain_decomposition(RunState* rs) {
  const Index bytes = standard_workspace_bytes(rs->n_unique, rs->n_null, rs->d);
  void* block = fit_scratch(rs, bytes);
  if (block) standard_workspace_assign(rs, block, rs->n_unique, rs->n_null, rs->d);
  return block;
}

// Tells the host which dependent the fit works on now (its progress line).
void report_dependent(const RunState* rs, int dep) {
  if (rs->dep_vars) status_report(kStatusDependent, rs->dep_vars[dep]);
}

// The response of dependent i for the fit: its column in rs->fitted
// (standard path), or repeated FREQ times into pw->y (partial path).
void load_response(RunState* rs, int i, PartialWorkspace* pw) {
  const int n_rows = rs->n_rows;
  const ConstMatrixRef response = by_dependent<const double>(rs->response, n_rows, rs);
  if (!pw) {
    for (int r = 0; r < n_rows; ++r) rs->fitted[r] = response(r, i);
    return;
  }
  Index e = 0;
  for (int r = 0; r < n_rows; ++r) {
    const Index reps = rs->has_freq ? static_cast<Index>(rs->freq[r]) : 1;
    const double y = response(r, i);
    for (Index c = 0; c < reps && e < pw->n_exp; ++c) pw->y[e++] = y;
  }
}

// Fits dependent i on the current, decomposed design (the partial path when
// pw is given) and makes its predictions: response, search settings, fit,
// fitted values at the rows' own coordinates when points were merged, stored
// results, prediction requests and the coefficients in the data's
// coordinates. Returns kRcMemory when the dependent's buffers cannot be had
// (message 45 issued), else 0 with a failure of the fit or its predictions
// in *failed ({0, 0} when none).
int fit_dependent(RunState* rs, int i, PartialWorkspace* pw, bool per_dep, Mapped* failed) {
  *failed = Mapped{0, 0};
  rs->current_dep = i;
  report_dependent(rs, i);
  status_report(kStatusSearching, 0);
  load_response(rs, i, pw);
  if (setup_dependent(rs, i) != 0) return kRcMemory;
  set_search_interval(rs);
  const int fr = pw ? fit_partial(pw, rs) : rs->certified ? fit_certified(rs) : fit_standard(rs);
  if (fr != 0) {
    *failed = map_standard_code(fr, false);
    return 0;
  }
  if (rs->n_trials_all) rs->n_trials_all[i] = rs->n_trials;
  // Merged points: the fitted values of every row of the group are stored.
  int pr = rs->merged_near ? original_coordinate_fit(rs, rs->n_obs_used) : 0;
  if (pr == 0) {
    store_dependent_results(rs);
    if (per_dep) rs->dep_fitted_full[i] = rs->merged_near;
    pr = prediction_requests(rs);
    if (pr == 0) pr = coefficients_in_data_coordinates(rs);
  }
  if (pr != 0) *failed = map_predict_code(pr);
  return 0;
}

// The dependents first .. last - 1 on the current design. A failure of one
// dependent ends the call unless per_dep, which marks the dependent and goes
// on; a failure of the design ends it (and marks dependent first when
// per_dep). Returns the largest code met.
int fit_dependents(RunState* rs, int first, int last, bool per_dep, PartialWorkspace* pw) {
  int rc = 0;
  for (int i = first; i < last; ++i) {
    Mapped mp;
    if (fit_dependent(rs, i, pw, per_dep, &mp) != 0) return kRcMemory;
    if (mp.msg == 0) continue;
    msg_issue(kGroup, mp.msg);
    rc = rc_max(rc, mp.code);
    if (!per_dep) break;
    rs->dep_status[i] = -1;
  }
  return rc;
}

int design_failed(RunState* rs, Mapped mp, int first, bool per_dep) {
  msg_issue(kGroup, mp.msg);
  if (per_dep) rs->dep_status[first] = -1;
  return mp.code;
}

// The partial path for the dependents first .. last - 1 on the current rows
// (sorted by reduce_design_points).
int partial_dependents(RunState* rs, int first, int last, bool per_dep) {
  const int n_rows = rs->n_rows;
  const int d = rs->d;
  const int n_par = rs->n_par;
  // Rows back into input order; the merged coordinates stay.
  if (rs->reordered) {
    for (int k = 0; k < d; ++k) permute_rows(rs->x_work + k, n_rows, rs->perm, 1, d);
    for (int k = 0; k < n_par; ++k) permute_rows(rs->par_work + k, n_rows, rs->perm, 1, n_par);
    if (rs->has_freq) permute_rows(rs->freq, n_rows, rs->perm, 1, 1);
  }
  PartialWorkspace* pw = alloc_array<PartialWorkspace>(rs, 1);
  if (!pw || prepare_partial_fit(pw, rs) != 0 || !obtain_coefficient_block(rs, n_rows)) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  // Its n x n arrays are checked against the memory left as the exact fit's.
  if (!fit_within_memory(pw->n_pts, partial_fit_peak_bytes(pw, rs))) return kRcMemory;
  pw->y = alloc_array<double>(rs, pw->n_exp);
  pw->fit_exp = alloc_array<double>(rs, pw->n_exp);
  pw->hat_exp = alloc_array<double>(rs, pw->n_exp);
  if (!pw->y || !pw->fit_exp || !pw->hat_exp) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  status_report(kStatusDecomposing, pw->n_exp);
  const int dec = decompose_partial(pw, rs);
  if (dec != 0) return design_failed(rs, map_partial_code(dec), first, per_dep);
  // Predictions use the distinct points; the search interval the largest
  // singular value of the penalised design.
  double* x_rows = rs->x_work;
  double* svals = rs->svals;
  rs->x_work = pw->pts;
  rs->svals = pw->svals_p;
  rs->partial = pw;
  const int rc = fit_dependents(rs, first, last, per_dep, pw);
  rs->partial = nullptr;
  rs->x_work = x_rows;
  rs->svals = svals;
  return rc;
}

// The standard path for the dependents first .. last - 1 on the current
// design points (the decomposition is released when per_dep).
// The certified route for the dependents first .. last - 1 (why: the reason
// message 185 gives).
int certified_dependents(RunState* rs, int first, int last, bool per_dep, const char* why) {
  if (!obtain_coefficient_block(rs, rs->n_rows)) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  report_certified_route(rs, why);
  // No cubic decomposition here: the host's estimate for one would mislead.
  status_report(kStatusSearching, 0);
  const int dec = prepare_certified(rs);
  const int rc = dec != 0 ? design_failed(rs, map_standard_code(dec, true), first, per_dep)
                          : fit_dependents(rs, first, last, per_dep, nullptr);
  release_certified(rs);
  return rc;
}

int standard_dependents(RunState* rs, int first, int last, bool per_dep) {
  void* decomposition = nullptr;
  if (one_variable_route(rs)) {
    // One smoothing variable: the linear-time route.
    if (!obtain_coefficient_block(rs, rs->n_rows)) {
      msg_issue(kGroup, kMsgNoMemory);
      return kRcMemory;
    }
    // Its work is linear in the points: no cubic decomposition to announce.
    status_report(kStatusSearching, 0);
    const int dec = decompose_one_variable(rs);
    const int rc = dec != 0 ? design_failed(rs, map_standard_code(dec, true), first, per_dep)
                            : fit_dependents(rs, first, last, per_dep, nullptr);
    release_one_variable(rs);
    return rc;
  }
  {
    // The route: the exact fit unless asked otherwise or too large for memory.
    const int64_t need = standard_fit_peak_bytes(rs->n_unique, rs->n_null, rs->d, rs->n_rows,
                                                 rs->factored_min_order);
    const char* what = nullptr;
    const int64_t room = rs->fit_route == 0 && rs->d >= 2 && need >= kMemoryCheckBytes
                             ? memory_available(&what)
                             : -1;
    const char* why = nullptr;
    if (certified_route_chosen(rs, need, room, &why))
      return certified_dependents(rs, first, last, per_dep, why);
  }
  if (!exact_fit_fits(rs)) return kRcMemory;
  if (!obtain_coefficient_block(rs, rs->n_rows) || !(decomposition = obtain_decomposition(rs))) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  // What the fit takes beyond its workspace and coefficient block, for the
  // host's note on the cost of a large fit.
  const int64_t scratch =
      standard_fit_peak_bytes(rs->n_unique, rs->n_null, rs->d, rs->n_rows, rs->factored_min_order) -
      standard_workspace_bytes(rs->n_unique, rs->n_null, rs->d) -
      8 * (Index{rs->n_null} + 3 * Index{rs->n_rows} + 1);
  status_report(kStatusFitScratch,
                static_cast<int>(std::min<int64_t>(
                    (std::max<int64_t>(scratch, 0) + (1 << 20) - 1) >> 20, 2147483647)));
  status_report(kStatusDecomposing, rs->n_unique);
  const int dec = decompose_standard(rs);
  const int rc = dec != 0 ? design_failed(rs, map_standard_code(dec, true), first, per_dep)
                          : fit_dependents(rs, first, last, per_dep, nullptr);
  if (per_dep) {
    fit_release(rs, decomposition);
    rs->evecs = nullptr;
  }
  return rc;
}

// The design points of the current rows, the smoothing settings with their N
// and the request for standard errors at new points. Returns 0 or the code
// of reduce_design_points (messages 47 and 105 issued).
int prepare_design(RunState* rs) {
  const int red = reduce_design_points(rs);
  if (red == kFitTooFewPoints) msg_issue(kGroup, kMsgTooFewPoints);
  if (red == kFitFreqSumTooLarge) msg_issue(kGroup, kMsgFreqSumTooLarge);
  if (red != 0) return red;
  convert_lambda_settings(rs);
  rs->need_posterior = decide_need_posterior(rs);
  return 0;
}

// The smoothing-value list buffers; false when memory runs out.
bool obtain_lambda_buffers(RunState* rs) {
  rs->log_lambda_eval = alloc_array<double>(rs, rs->n_lambda_slots);
  return rs->log_lambda_eval != nullptr;
}

// The group's result arrays, per dependent: the fitted values at the rows
// (and the hat diagonal where standard errors are wanted), the criterion at
// the list entries (at least one row: without a list, entry 0 holds the
// criterion at the chosen smoothing value), the fit statistics and counts,
// the number of trials, and the pointer arrays of the graphs' buffers that
// setup_dependent fills: the search trials, and sigma at the list entries.
// False when memory runs out.
bool allocate_results(RunState* rs) {
  const Index rows = rs->n_rows, nd = rs->n_dep;
  const Index slots = rs->n_lambda_slots > 1 ? rs->n_lambda_slots : 1;
  rs->fitted_all = alloc_array<double>(rs, rows * nd);
  rs->criterion_list_all = alloc_array<double>(rs, slots * nd);
  rs->fit_stats_all = alloc_array<double>(rs, kFitStatRows * nd);
  rs->fit_counts_all = alloc_array<int32_t>(rs, 5 * nd);
  rs->n_trials_all = alloc_array<int32_t>(rs, nd);
  if (!rs->fitted_all || !rs->criterion_list_all || !rs->fit_stats_all || !rs->fit_counts_all ||
      !rs->n_trials_all)
    return false;
  if (rs->need_hat_diag) {
    rs->hat_diag_all = alloc_array<double>(rs, rows * nd);
    if (!rs->hat_diag_all) return false;
  }
  if (rs->graphics_on && rs->plot_criterion) {
    rs->trial_log_nlambda = alloc_array<double*>(rs, nd);
    rs->trial_value = alloc_array<double*>(rs, nd);
    if (!rs->trial_log_nlambda || !rs->trial_value) return false;
  }
  if (rs->n_lambda_slots > 0 && rs->graphics_on && rs->plot_fitpanel_clm) {
    rs->sigma_by_lambda = alloc_array<double*>(rs, nd);
    if (!rs->sigma_by_lambda) return false;
  }
  return true;
}

}  // namespace

void store_dependent_results(RunState* rs) {
  const int i = rs->current_dep;
  if (rs->criterion_list_all) {
    const MatrixRef criterion = by_dependent(rs->criterion_list_all, rs->n_lambda_slots, rs);
    for (int j = 0; j < rs->n_lambda_slots; ++j) criterion(j, i) = rs->criterion_at_list[j];
  }
  if (rs->fit_stats_all) {
    const MatrixRef stats = by_dependent(rs->fit_stats_all, kFitStatRows, rs);
    stats(0, i) = rs->lambda;
    stats(1, i) = rs->penalty;
    stats(2, i) = rs->rss;
    stats(3, i) = rs->trace_i_minus_a;
    stats(4, i) = rs->pure_error_ss;
    stats(5, i) = rs->sigma;
    stats(6, i) = rs->like_value;
    stats(7, i) = rs->like_sigma;
  }
  if (rs->fit_counts_all) {
    const MatrixView<int32_t> counts = by_dependent(rs->fit_counts_all, 5, rs);
    counts(0, i) = rs->n_components;
    counts(1, i) = rs->n_null + rs->n_unique;
    counts(2, i) = rs->n_null;
    counts(3, i) = rs->n_unique;
    counts(4, i) = rs->certified != nullptr;
  }
  if (!rs->merged_near && rs->fitted_all) {
    const MatrixRef fitted = by_dependent(rs->fitted_all, rs->n_rows, rs);
    for (int r = 0; r < rs->n_rows; ++r) fitted(r, i) = rs->fitted[r];
  }
  if (rs->need_hat_diag && rs->hat_diag_all) {
    const MatrixRef hat = by_dependent(rs->hat_diag_all, rs->n_rows, rs);
    for (int r = 0; r < rs->n_rows; ++r) hat(r, i) = rs->hat_diag[r];
  }
}

int select_dependent_rows(RunState* rs, int dep) {
  const int n_rows = rs->n_obs_used;
  const int d = rs->d;
  const int n_par = rs->n_par;
  const MatrixView<const int32_t> missing =
      by_dependent<const int32_t>(rs->dep_missing, n_rows, rs);
  const MatrixRef response = by_dependent(rs->response, n_rows, rs);
  const MatrixRef x_work(rs->x_work, n_rows, d), par_work(rs->par_work, n_rows, n_par);
  const ConstMatrixRef x_saved(rs->x_saved, n_rows, d), par_saved(rs->par_saved, n_rows, n_par);
  int kept = 0;
  for (int r = 0; r < n_rows; ++r) {
    if (missing(r, dep) != 0) continue;
    for (int k = 0; k < d; ++k) x_work(kept, k) = x_saved(r, k);
    for (int k = 0; k < n_par; ++k) par_work(kept, k) = par_saved(r, k);
    if (rs->has_freq) rs->freq[kept] = rs->freq_saved[r];
    response(kept, dep) = response(r, dep);
    ++kept;
  }
  rs->n_rows = kept;
  rs->dep_rows[dep] = kept;
  return 0;
}

int fit_shared_rows(RunState* rs) {
  const int n_rows = rs->n_rows;
  const int d = rs->d;
  const int n_par = rs->n_par;
  // 1. Working copies and list buffers.
  std::memcpy(rs->x_work, rs->x_saved, sizeof(double) * static_cast<size_t>(n_rows) * d);
  if (n_par > 0)
    std::memcpy(rs->par_saved, rs->par_work, sizeof(double) * static_cast<size_t>(n_rows) * n_par);
  if (!obtain_lambda_buffers(rs)) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  // 2. Design points and settings (FREQ values reaching the fit are at least
  //    1, so every failure here leaves the model unusable).
  if (prepare_design(rs) != 0) return kRcUnusable;
  // 3. Every dependent on the one design.
  const int rc = rs->n_par_vary > 0 ? partial_dependents(rs, 0, rs->n_dep, false)
                                    : standard_dependents(rs, 0, rs->n_dep, false);
  // 4. FREQ back into input row order (the partial path did it already).
  if (rs->n_par_vary == 0 && rs->reordered && rs->has_freq)
    permute_rows(rs->freq, n_rows, rs->perm, 1, 1);
  return rc;
}

int fit_per_dependent(RunState* rs) {
  const int n_obs = rs->n_obs_used;
  const int n_dep = rs->n_dep;
  const int n_par = rs->n_par;
  // 1. Saved copies, list buffers and per-dependent arrays.
  if (n_par > 0)
    std::memcpy(rs->par_saved, rs->par_work, sizeof(double) * static_cast<size_t>(n_obs) * n_par);
  if (rs->has_freq) {
    rs->freq_saved = alloc_array<double>(rs, n_obs);
    if (rs->freq_saved)
      std::memcpy(rs->freq_saved, rs->freq, sizeof(double) * static_cast<size_t>(n_obs));
  }
  const bool lists = obtain_lambda_buffers(rs);
  rs->dep_rows = alloc_array<int32_t>(rs, n_dep);
  rs->dep_unique = alloc_array<int32_t>(rs, n_dep);
  rs->dep_total = alloc_array<double>(rs, n_dep);
  rs->dep_status = alloc_array<int32_t>(rs, n_dep);
  rs->dep_fitted_full = alloc_array<uint8_t>(rs, n_dep);
  if (!rs->dep_fitted_full || (rs->has_freq && !rs->freq_saved) || !lists || !rs->dep_rows ||
      !rs->dep_unique || !rs->dep_total || !rs->dep_status) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }
  int rc = 0;
  for (int i = 0; i < n_dep; ++i) {
    rs->current_dep = i;
    // 2. The group as read, then this dependent's rows.
    rs->n_rows = n_obs;
    rs->n_par_const = n_par;
    rs->n_par_vary = 0;
    rs->merged_near = 0;
    select_dependent_rows(rs, i);
    report_dependent(rs, i);
    // 3. No usable row.
    if (rs->n_rows == 0) {
      msg_issue(kGroup, 34);
      rs->dep_status[i] = -1;
      continue;
    }
    // 4. Design points and settings; too few points fail this dependent only.
    const int red = prepare_design(rs);
    rs->dep_total[i] = rs->n_total;
    rs->dep_unique[i] = rs->n_unique;
    if (red != 0) {
      if (red == kFitFreqSumTooLarge) rc = rc_max(rc, kRcUnusable);
      rs->dep_status[i] = -1;
      continue;
    }
    // 5. The dependent on its own design.
    const int dc = rs->n_par_vary > 0 ? partial_dependents(rs, i, i + 1, true)
                                      : standard_dependents(rs, i, i + 1, true);
    if (dc == kRcMemory) return kRcMemory;
    rc = rc_max(rc, dc);
  }
  // The group's rows as read for the writers.
  rs->n_rows = n_obs;
  if (n_par > 0)
    std::memcpy(rs->par_work, rs->par_saved, sizeof(double) * static_cast<size_t>(n_obs) * n_par);
  if (rs->has_freq)
    std::memcpy(rs->freq, rs->freq_saved, sizeof(double) * static_cast<size_t>(n_obs));
  return rc;
}

void clear_fit_results(RunState* rs) {
  FitResults* results = rs;
  std::memset(results, 0, sizeof(FitResults));
  rs->log_lambda_eval = nullptr;
}

int fit_group(RunState* rs) {
  if (rs->group_partial) return 0;
  rs->n_rows = rs->n_obs_used;
  if (rs->d == 0) rs->d = rs->n_smooth;
  if (rs->search_budget == 0) rs->search_budget = kSearchBudget;
  rs->n_dep_fit = rs->n_dep;
  const int n_rows = rs->n_rows;
  const int d = rs->d;
  const int n_par = rs->n_par;
  const int n_dep = rs->n_dep;
  if (n_rows <= 0) return 0;

  // 1-3. List slots, trial recording, merge distance, requests.
  const int n_lam = rs->has_lambda_list ? rs->n_lambda_list : 0;
  const int n_log = rs->has_log_lambda_list ? rs->n_log_lambda_list : 0;
  rs->n_lambda_slots = n_lam > n_log ? n_lam : n_log;
  rs->n_par_vary = 0;
  rs->record_trials = (rs->has_df || !(rs->has_lambda0 || rs->has_log_lambda0)) ? 1 : 0;
  rs->merge_distance = rs->distance;
  rs->n_lambda_eval = n_lam;
  const bool gr = rs->graphics_on != 0;
  rs->want_fitted_by_lambda = gr && rs->plot_rbys;
  rs->want_grid_by_lambda = gr && rs->plot_fitpanel;
  rs->want_grid_se_by_lambda = gr && rs->plot_fitpanel_clm;
  rs->want_grid_fit = gr && rs->plot_fit;
  rs->want_grid_se = gr && rs->plot_fit_clm;
  rs->need_hat_diag = rs->out_need_stderr;

  // 4. Result and working arrays.
  bool ok = allocate_results(rs);
  rs->x_work = alloc_array<double>(rs, Index{n_rows} * d);
  rs->centre = alloc_array<double>(rs, d);
  rs->perm = alloc_array<int32_t>(rs, n_rows);
  rs->replicate_flag = alloc_array<int32_t>(rs, n_rows);
  ok = ok && rs->x_work && rs->centre && rs->perm && rs->replicate_flag;
  if (n_par > 0) {
    rs->par_saved = alloc_array<double>(rs, Index{n_rows} * n_par);
    rs->par_vary_flag = alloc_array<int32_t>(rs, n_par);
    ok = ok && rs->par_saved && rs->par_vary_flag;
  }
  if (!ok) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }

  // 5. Evaluation grid of the fit and contour graphs.
  rs->grid_x = nullptr;
  rs->grid_z = nullptr;
  const int g = rs->plot_grid_points;
  if (gr && (rs->want_grid_by_lambda || rs->want_grid_fit) && g > 0 && rs->smooth_min &&
      rs->smooth_max) {
    const int side = static_cast<int>(std::sqrt(static_cast<double>(g)));
    if (d == 1 && n_par == 0) {
      rs->grid_x = alloc_array<double>(rs, g);
      if (!rs->grid_x) ok = false;
      for (int i = 0; ok && i < g; ++i) {
        rs->grid_x[i] = rs->smooth_min[0] + i * (rs->smooth_max[0] - rs->smooth_min[0]) / (g - 1);
      }
    } else if (d == 1 && n_par == 1 && rs->par_min && rs->par_max && side > 1) {
      rs->grid_x = alloc_array<double>(rs, Index{side} * side);
      rs->grid_z = alloc_array<double>(rs, Index{side} * side);
      if (!rs->grid_x || !rs->grid_z) ok = false;
      for (int i = 0; ok && i < side; ++i) {
        for (int j = 0; j < side; ++j) {
          rs->grid_x[i * side + j] =
              rs->smooth_min[0] + (rs->smooth_max[0] - rs->smooth_min[0]) * i / (side - 1);
          rs->grid_z[i * side + j] =
              rs->par_min[0] + j * (rs->par_max[0] - rs->par_min[0]) / (side - 1);
        }
      }
    } else if (d == 2 && n_par == 0 && side > 1) {
      rs->grid_x = alloc_array<double>(rs, 2 * Index{side} * side);
      if (!rs->grid_x) ok = false;
      for (int i = 0; ok && i < side; ++i) {
        for (int j = 0; j < side; ++j) {
          rs->grid_x[2 * (i * side + j)] =
              rs->smooth_min[0] + (rs->smooth_max[0] - rs->smooth_min[0]) * i / (side - 1);
          rs->grid_x[2 * (i * side + j) + 1] =
              rs->smooth_min[1] + j * (rs->smooth_max[1] - rs->smooth_min[1]) / (side - 1);
        }
      }
    }
  }
  // Per-dependent pointer arrays of the graph buffers.
  auto pointers = [&](double**& arr, bool wanted) {
    if (wanted && !arr) {
      arr = alloc_array<double*>(rs, n_dep);
      if (!arr) ok = false;
    }
  };
  pointers(rs->fitted_by_lambda, rs->want_fitted_by_lambda && rs->n_lambda_slots > 0);
  pointers(rs->grid_pred, rs->want_grid_fit && rs->grid_x);
  pointers(rs->grid_se, rs->want_grid_se && rs->grid_x);
  pointers(rs->grid_pred_by_lambda,
           rs->want_grid_by_lambda && rs->grid_x && rs->n_lambda_slots > 0);
  pointers(rs->grid_se_by_lambda,
           rs->want_grid_se_by_lambda && rs->grid_x && rs->n_lambda_slots > 0);
  if (!ok) {
    msg_issue(kGroup, kMsgNoMemory);
    return kRcMemory;
  }

  // 6. Dispatch.
  return rs->per_dep_rows ? fit_per_dependent(rs) : fit_shared_rows(rs);
}

}  // namespace vm
