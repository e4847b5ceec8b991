// The SCORE data sets: for each SCORE statement, one output observation per
// observation of its data set, its variables followed by predictions and the
// requested standard errors and confidence limits.
#include <cmath>

#include "data/data_steps.h"
#include "data/writer_common.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

void write_one_set(RunState* rs, int i, double z) {
  const int nd = rs->n_dep;
  const int n_ind = rs->n_par + rs->n_smooth;
  const double miss = host_missing();
  const bool partial = rs->group_partial;
  DataSet* in = rs->score_data[i];
  const double* x = rs->score_in_values[i];
  const bool need_se = rs->score_need_stderr[i];
  // The statistic slots start at the buffer's first slot, in block order.
  double* pred = rs->score_out_values[i];
  double* std_blk = pred + nd;
  double* lclm = std_blk + (rs->score_std[i] ? nd : 0);
  double* uclm = lclm + (rs->score_lclm[i] ? nd : 0);
  const int n_stats = nd * (1 + rs->score_std[i] + rs->score_lclm[i] + rs->score_uclm[i]);
  // The points' predictions and variance factors by dependent.
  const int points = rs->score_n_points[i];
  const ConstMatrixRef p_out(partial ? nullptr : rs->score_pred_out[i], points, nd);
  const ConstMatrixRef v_out(partial || !need_se ? nullptr : rs->score_se_out[i], points, nd);

  int point = 0;
  ds_rewind_group(in, 66);
  for (;;) {
    void* record = nullptr;
    int st = ds_read_next(in, &record);
    if (st != 0) ds_read_failed(in, st, 1);
    if (!record) break;
    ds_fetch(rs->score_binding[i]);
    for (int s = 0; s < n_stats; ++s) pred[s] = miss;
    bool complete = true;
    for (int v = 0; v < n_ind; ++v) complete = complete && !is_missing(x[v]);
    if (!partial && complete) {
      for (int k = 0; k < nd; ++k) {
        if (dep_failed(rs, k)) continue;
        pred[k] = p_out(point, k);
        if (!need_se) continue;
        const PredictionStats ps = prediction_stats(rs, k, pred[k], v_out(point, k), z);
        if (rs->score_std[i]) std_blk[k] = ps.se;
        if (rs->score_lclm[i]) lclm[k] = ps.lower;
        if (rs->score_uclm[i]) uclm[k] = ps.upper;
      }
      ++point;
    }
    ds_write(rs->score_out_def[i]);
    int ost = ds_out_obs(rs->score_out[i]);
    if (ost != 0) ds_read_failed(rs->score_out[i], ost, 4);
  }
}

}  // namespace

int write_score_data_sets(RunState* rs) {
  const double z = normal_quantile(1.0 - rs->alpha / 2.0);
  for (int i = 0; i < rs->n_score; ++i) {
    if (rs->score_by_status[i] >= 1 && !rs->score_no_by_match[i]) {
      msg_issue(kGroup, 59);
      if (rs->score_by_status[i] == 2) msg_issue(kGroup, 60);
      continue;
    }
    if (rs->score_n_points[i] == 0) {
      msg_issue(kGroup, 62);
      continue;
    }
    write_one_set(rs, i, z);
  }
  return 0;
}

}  // namespace vm
