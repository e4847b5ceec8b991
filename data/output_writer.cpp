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

}  // namespace

int write_output_data_set(RunState* rs) {
  const int nd = rs->n_dep;
  const double miss = host_missing();
  const double z = normal_quantile(1.0 - rs->alpha / 2.0);
  const bool fitted = !rs->group_partial;

  // Slots of each requested block, from slot n_data_vars of out_slots on.
  double* block[kBlocks] = {};
  const uint8_t want[kBlocks] = {rs->out_pred, rs->out_std,   rs->out_resid, rs->out_lclm,
                                 rs->out_uclm, rs->out_adiag, rs->out_coef};
  double* next = rs->out_slots + rs->n_data_vars;
  for (int b = 0; b < kBlocks; ++b)
    if (want[b]) {
      block[b] = next;
      next += b == kCoef ? 1 : nd;
    }
  double* const stats_begin = rs->out_slots + rs->n_data_vars;
  const int n_stats = static_cast<int>(next - stats_begin);

  if (fitted && rs->per_dep_rows) expand_per_dependent(rs);

  const int n_coef = fitted && rs->coef ? rs->n_null + rs->n_unique : 0;
  const double* in = rs->model_values;
  const int n_ind = rs->n_par + rs->n_smooth;
  const bool pred_seq = rs->out_pred || rs->out_lclm || rs->out_uclm;
  const bool se_seq = rs->out_std || rs->out_lclm || rs->out_uclm;
  const bool nofit_pred_seq = pred_seq || rs->out_resid;

  // The group's rows by dependent.
  const ConstMatrixRef fit_values(rs->fitted_all, rs->n_obs_used, nd);
  const ConstMatrixRef hat_values(rs->hat_diag_all, rs->n_obs_used, nd);
  const ConstMatrixRef responses(rs->response, rs->n_obs_used, nd);

  // Cursors: the fit row, and per dependent the outside-fit and no-fit sequences.
  int row = 0, j = 0;
  int notfit_p[64] = {}, notfit_s[64] = {}, nofit_p = 0, nofit_s = 0;
  int* np = notfit_p;
  int* ns = notfit_s;
  if (nd > 64) {
    np = static_cast<int*>(group_alloc(rs, sizeof(int) * 2 * nd));
    if (!np) {
      msg_issue(kGroup, 45);
      return kRcMemory;
    }
    ns = np + nd;
  }

  ds_rewind_group(rs->data_in, 66);
  for (;;) {
    void* record = nullptr;
    int st = ds_read_next(rs->data_in, &record);
    if (st != 0) ds_read_failed(rs->data_in, st, 1);
    if (!record) break;
    for (int s = 0; s < n_stats; ++s) stats_begin[s] = miss;
    if (!fitted) {
      ds_fetch(rs->copy_binding);
    } else {
      ds_fetch(rs->in_binding);
      ds_fetch(rs->copy_binding);
      bool complete = true;
      for (int i = 0; i < n_ind; ++i) complete = complete && !is_missing(in[i]);
      const double* dep = in + n_ind + rs->n_freq;
      if (!complete) {
        // Unpredictable: every statistic missing, nothing consumed.
      } else if (rs->n_freq == 1 && (is_missing(in[n_ind]) || in[n_ind] < 1.0)) {
        // Left out by FREQ: predictions from the no-fit sequence.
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
      } else {
        bool any_present = false;
        for (int k = 0; k < nd; ++k) {
          if (!is_missing(dep[k])) any_present = true;
          if (dep_failed(rs, k)) continue;
          if (!is_missing(dep[k])) {
            double f = fit_values(row, k);
            double h = rs->hat_diag_all ? hat_values(row, k) : miss;
            double y = responses(row, k);
            put_prediction(block, k, prediction_stats(rs, k, f, h, z));
            if (block[kResid] && !is_missing(y) && !is_missing(f)) block[kResid][k] = y - f;
            if (block[kAdiag]) block[kAdiag][k] = h;
          } else {
            double p = miss, v = miss;
            if (pred_seq) p = rs->notfit_pred[k][np[k]++];
            if (se_seq && rs->notfit_se && rs->notfit_se[k]) v = rs->notfit_se[k][ns[k]];
            if (se_seq) ++ns[k];
            put_prediction(block, k, prediction_stats(rs, k, p, v, z));
          }
        }
        if (any_present) ++row;
      }
    }
    if (block[kCoef] && j < n_coef) block[kCoef][0] = rs->coef[j];
    ++j;
    ds_write(rs->out_definition);
    int ost = ds_out_obs(rs->output_out);
    if (ost != 0) ds_read_failed(rs->output_out, ost, 4);
  }

  // Coefficients left over go on appended observations.
  if (fitted && block[kCoef] && j < n_coef) {
    for (int v = 0; v < rs->n_data_vars; ++v) rs->copy_numeric[v] = miss;
    for (int c = 0; c < rs->copy_char_len; ++c) rs->copy_chars[c] = ' ';
    for (int s = 0; s < n_stats; ++s) stats_begin[s] = miss;
    for (; j < n_coef; ++j) {
      block[kCoef][0] = rs->coef[j];
      ds_write(rs->out_definition);
      int ost = ds_out_obs(rs->output_out);
      if (ost != 0) ds_read_failed(rs->output_out, ost, 4);
    }
  }
  return 0;
}

}  // namespace vm
