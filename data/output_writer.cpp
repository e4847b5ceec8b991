// The OUTPUT data set: one output observation per observation of the BY group,
// the DATA= variables followed by the requested statistics per dependent.
#include <cmath>

#include "data/data_steps.h"
#include "data/writer_common.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

// Spreads column k of a (group rows x dependents), compacted at the top, back
// over the group's rows: rows where the dependent is missing get the missing
// value.
void expand_column(MatrixRef a, int k, MatrixView<const int32_t> miss, int n_present,
                   double missing) {
  if (!a.data) return;
  int src = n_present - 1;
  for (int r = a.rows - 1; r >= 0; --r) {
    if (miss(r, k)) {
      a(r, k) = missing;
    } else {
      a(r, k) = a(src, k);
      --src;
    }
  }
}

void expand_per_dependent(RunState* rs) {
  const int n = rs->n_obs_used, nd = rs->n_dep;
  const double miss = host_missing();
  const MatrixView<const int32_t> missing(rs->dep_missing, n, nd);
  const MatrixRef fitted(rs->fitted_all, n, nd);
  for (int k = 0; k < nd; ++k) {
    if (dep_failed(rs, k)) continue;
    int present = 0;
    for (int r = 0; r < n; ++r) present += missing(r, k) == 0;
    bool full = rs->dep_fitted_full && rs->dep_fitted_full[k];
    if (full) {
      // Fitted values already sit at their rows; mark the rows without a response.
      for (int r = 0; r < n; ++r)
        if (missing(r, k)) fitted(r, k) = miss;
    } else {
      expand_column(fitted, k, missing, present, miss);
    }
    expand_column(MatrixRef(rs->response, n, nd), k, missing, present, miss);
    if (rs->out_need_stderr)
      expand_column(MatrixRef(rs->hat_diag_all, n, nd), k, missing, present, miss);
  }
}

enum Block { kPred, kStd, kResid, kLclm, kUclm, kAdiag, kCoef, kBlocks };

// The prediction, standard error and limits of dependent k into the blocks
// requested.
void put_prediction(double* const* block, int k, const PredictionStats& s) {
  if (block[kPred]) block[kPred][k] = s.pred;
  if (block[kStd]) block[kStd][k] = s.se;
  if (block[kLclm]) block[kLclm][k] = s.lower;
  if (block[kUclm]) block[kUclm][k] = s.upper;
}

// What the rows of the OUTPUT data set are written from: the slots of the
// requested blocks, the group's fitted rows by dependent, and the cursors
// into them and into the sequences of predictions at rows outside the fit.
struct OutputRows {
  RunState* rs;
  int nd;
  double miss;
  double z;  // the normal quantile of the limits
  // Slots of each requested block, from slot n_data_vars of out_slots on.
  double* block[kBlocks] = {};
  double* stats_begin = nullptr;
  int n_stats = 0;
  bool pred_seq, se_seq, nofit_pred_seq;
  ConstMatrixRef fit_values, hat_values, responses;
  // Cursors: the fit row, and per dependent the outside-fit and no-fit
  // sequences.
  int row = 0, nofit_p = 0, nofit_s = 0;
  int small_p[64] = {}, small_s[64] = {};
  int* np = small_p;
  int* ns = small_s;

  explicit OutputRows(RunState* r)
      : rs(r),
        nd(r->n_dep),
        miss(host_missing()),
        z(normal_quantile(1.0 - r->alpha / 2.0)),
        pred_seq(r->out_pred || r->out_lclm || r->out_uclm),
        se_seq(r->out_std || r->out_lclm || r->out_uclm),
        nofit_pred_seq(pred_seq || r->out_resid),
        fit_values(r->fitted_all, r->n_obs_used, r->n_dep),
        hat_values(r->hat_diag_all, r->n_obs_used, r->n_dep),
        responses(r->response, r->n_obs_used, r->n_dep) {
    const uint8_t want[kBlocks] = {rs->out_pred, rs->out_std,   rs->out_resid, rs->out_lclm,
                                   rs->out_uclm, rs->out_adiag, rs->out_coef};
    double* next = rs->out_slots + rs->n_data_vars;
    for (int b = 0; b < kBlocks; ++b)
      if (want[b]) {
        block[b] = next;
        next += b == kCoef ? 1 : nd;
      }
    stats_begin = rs->out_slots + rs->n_data_vars;
    n_stats = static_cast<int>(next - stats_begin);
  }
  OutputRows(const OutputRows&) = delete;
  OutputRows& operator=(const OutputRows&) = delete;

  // Room for the per-dependent cursors of more than 64 dependents; false
  // (message 45 issued) when there is none.
  bool make_cursors() {
    if (nd <= 64) return true;
    np = static_cast<int*>(group_alloc(rs, sizeof(int) * 2 * nd));
    if (!np) {
      msg_issue(kGroup, 45);
      return false;
    }
    ns = np + nd;
    return true;
  }

  // An observation left out by FREQ: predictions from the no-fit sequence.
  void left_out_by_freq(const double* dep) {
    for (int k = 0; k < nd; ++k) {
      if (dep_failed(rs, k)) continue;
      double p = miss, v = miss;
      if (nofit_pred_seq) p = rs->nofit_pred[k][nofit_p];
      if (se_seq && rs->nofit_se && rs->nofit_se[k]) v = rs->nofit_se[k][nofit_s];
      put_prediction(block, k, prediction_stats(rs, k, p, v, z));
      if (block[kResid] && !is_missing(dep[k]) && !is_missing(p)) block[kResid][k] = dep[k] - p;
    }
    if (nofit_pred_seq) ++nofit_p;
    if (se_seq) ++nofit_s;
  }

  // An observation of the fit: each dependent present is the next fit row's;
  // one missing takes the next prediction outside the fit.
  void in_fit(const double* dep) {
    bool any_present = false;
    for (int k = 0; k < nd; ++k) {
      const bool present = !is_missing(dep[k]);
      any_present = any_present || present;
      if (dep_failed(rs, k)) continue;
      if (present)
        at_fit_row(k);
      else
        outside_fit(k);
    }
    if (any_present) ++row;
  }

  // Dependent k of the current fit row.
  void at_fit_row(int k) {
    double f = fit_values(row, k);
    double h = rs->hat_diag_all ? hat_values(row, k) : miss;
    double y = responses(row, k);
    put_prediction(block, k, prediction_stats(rs, k, f, h, z));
    if (block[kResid] && !is_missing(y) && !is_missing(f)) block[kResid][k] = y - f;
    if (block[kAdiag]) block[kAdiag][k] = h;
  }

  // Dependent k missing: the next of its predictions outside the fit.
  void outside_fit(int k) {
    double p = miss, v = miss;
    if (pred_seq) p = rs->notfit_pred[k][np[k]++];
    if (se_seq && rs->notfit_se && rs->notfit_se[k]) v = rs->notfit_se[k][ns[k]];
    if (se_seq) ++ns[k];
    put_prediction(block, k, prediction_stats(rs, k, p, v, z));
  }

  // The statistics of the observation just fetched from the fit's variables
  // (`in`): none when an independent value is missing.
  void fitted_observation(const double* in) {
    const int n_ind = rs->n_par + rs->n_smooth;
    bool complete = true;
    for (int i = 0; i < n_ind; ++i) complete = complete && !is_missing(in[i]);
    const double* dep = in + n_ind + rs->n_freq;
    if (!complete) return;  // unpredictable: every statistic missing, nothing consumed
    if (rs->n_freq == 1 && (is_missing(in[n_ind]) || in[n_ind] < 1.0))
      left_out_by_freq(dep);
    else
      in_fit(dep);
  }

  void write() {
    ds_write(rs->out_definition);
    int ost = ds_out_obs(rs->output_out);
    if (ost != 0) ds_read_failed(rs->output_out, ost, 4);
  }

  // Coefficients j to n_coef - 1, left over when the group has fewer
  // observations, on appended observations with every other value missing.
  void appended_coefficients(int j, int n_coef) {
    for (int v = 0; v < rs->n_data_vars; ++v) rs->copy_numeric[v] = miss;
    for (int c = 0; c < rs->copy_char_len; ++c) rs->copy_chars[c] = ' ';
    for (int s = 0; s < n_stats; ++s) stats_begin[s] = miss;
    for (; j < n_coef; ++j) {
      block[kCoef][0] = rs->coef[j];
      write();
    }
  }
};

}  // namespace

int write_output_data_set(RunState* rs) {
  OutputRows out(rs);
  const bool fitted = !rs->group_partial;
  if (fitted && rs->per_dep_rows) expand_per_dependent(rs);
  const int n_coef = fitted && rs->coef ? rs->n_null + rs->n_unique : 0;
  if (!out.make_cursors()) return kRcMemory;
  double* const coef_slot = out.block[kCoef];

  int j = 0;  // the coefficient of the next observation
  ds_rewind_group(rs->data_in, 66);
  for (;;) {
    void* record = nullptr;
    int st = ds_read_next(rs->data_in, &record);
    if (st != 0) ds_read_failed(rs->data_in, st, 1);
    if (!record) break;
    for (int s = 0; s < out.n_stats; ++s) out.stats_begin[s] = out.miss;
    if (fitted) ds_fetch(rs->in_binding);
    ds_fetch(rs->copy_binding);
    if (fitted) out.fitted_observation(rs->model_values);
    if (coef_slot && j < n_coef) coef_slot[0] = rs->coef[j];
    ++j;
    out.write();
  }

  if (fitted && coef_slot && j < n_coef) out.appended_coefficients(j, n_coef);
  return 0;
}

}  // namespace vm
