// Observation reading: the observations of one BY group into the fit's row
// arrays, the observations left out of the fit (kept so that predictions can
// still be made for them), the matching SCORE points and the ranges of the
// model variables.
#include <cmath>
#include <cstring>
#include <limits>

#include "data/data_steps.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

// Values at or beyond this magnitude would overflow the fit's sums of squares.
constexpr double kValueLimit = 1.3407807929942594e151;

// Group-pool memory for `count` elements (at least one, so that an empty
// array is still a valid pointer).
template <class T>
T* galloc(RunState* rs, Index count) {
  return static_cast<T*>(group_alloc(rs, sizeof(T) * static_cast<size_t>(count > 0 ? count : 1)));
}

// Moves to the next observation of the current group; false at its end.
bool next_observation(DataSet* ds) {
  void* record = nullptr;
  int status = ds_read_next(ds, &record);
  if (status != 0) ds_read_failed(ds, status, 1);
  return record != nullptr;
}

bool any_missing(const double* v, int n) {
  for (int j = 0; j < n; ++j)
    if (is_missing(v[j])) return true;
  return false;
}

int out_of_memory() {
  msg_issue(kGroup, 45);
  return kRcMemory;
}

// Clears what the previous group left in the group data: counts, flags, and
// pointers into its destroyed pool (the fit clears its own results).
void reset_group(RunState* rs) {
  rs->n_obs_group = rs->n_obs_used = 0;
  rs->n_excluded_missing = rs->n_excluded_freq = 0;
  rs->any_dep_missing = rs->per_dep_rows = rs->any_freq_excluded = 0;
  rs->x_saved = rs->par_work = rs->freq = rs->response = nullptr;
  rs->dep_missing = rs->dep_missing_count = nullptr;
  rs->notfit_x = rs->notfit_par = rs->notfit_pred = rs->notfit_se = nullptr;
  rs->nofit_x = rs->nofit_par = nullptr;
  rs->nofit_pred = rs->nofit_se = nullptr;
  rs->smooth_min = rs->smooth_max = rs->par_min = rs->par_max = nullptr;
  rs->score_by_status = rs->score_n_points = nullptr;
  rs->score_x = rs->score_par = rs->score_pred_out = rs->score_se_out = nullptr;
}

// Allocates the row arrays and the range trackers for a group of `n`
// observations. False when memory runs out.
bool allocate_group(RunState* rs, int n) {
  const Index rows = n;
  const int nd = rs->n_dep, np = rs->n_par, d = rs->n_smooth;
  rs->x_saved = galloc<double>(rs, rows * d);
  rs->par_work = galloc<double>(rs, rows * np);
  if (rs->has_freq) rs->freq = galloc<double>(rs, rows);
  rs->response = galloc<double>(rs, rows * nd);
  rs->dep_missing = galloc<int32_t>(rs, rows * nd);
  rs->dep_missing_count = galloc<int32_t>(rs, nd);
  if (!rs->x_saved || !rs->par_work || (rs->has_freq && !rs->freq) || !rs->response ||
      !rs->dep_missing || !rs->dep_missing_count)
    return false;
  if (rs->graphics_on && (rs->plot_fitpanel || rs->plot_fit)) {
    rs->smooth_min = galloc<double>(rs, d);
    rs->smooth_max = galloc<double>(rs, d);
    rs->par_min = galloc<double>(rs, np);
    rs->par_max = galloc<double>(rs, np);
    if (!rs->smooth_min || !rs->smooth_max || !rs->par_min || !rs->par_max) return false;
    const double big = std::numeric_limits<double>::max();
    for (int j = 0; j < d; ++j) rs->smooth_min[j] = big, rs->smooth_max[j] = -big;
    for (int j = 0; j < np; ++j) rs->par_min[j] = big, rs->par_max[j] = -big;
  }
  return true;
}

// The model values of the current observation as bound: parametric, then
// smoothing, FREQ and dependent values.
struct ModelRow {
  int np, d, nd, nf, n_in;
  const double* par;
  const double* smooth;
  const double* freq;
  const double* dep;

  explicit ModelRow(const RunState* rs)
      : np(rs->n_par),
        d(rs->n_smooth),
        nd(rs->n_dep),
        nf(rs->has_freq ? 1 : 0),
        n_in(np + d),
        par(rs->model_values),
        smooth(par + np),
        freq(smooth + d),
        dep(freq + nf) {}
};

// Observations of the group (the data set is left at the group's start).
int count_observations(RunState* rs) {
  int n = 0;
  while (next_observation(rs->data_in)) {
    ds_fetch(rs->in_binding);
    ++n;
  }
  ds_rewind_group(rs->data_in, 66);
  return n;
}

// SCORE sets, first pass: which take part in the group, and room for their
// points (score_m: the observations of each). 0 or kRcMemory.
int prepare_score_sets(RunState* rs, int n_score, int32_t** score_m, uint8_t** takes_part) {
  const int np = rs->n_par, d = rs->n_smooth, nd = rs->n_dep;
  rs->score_by_status = galloc<int32_t>(rs, n_score);
  rs->score_n_points = galloc<int32_t>(rs, n_score);
  rs->score_x = galloc<double*>(rs, n_score);
  rs->score_par = galloc<double*>(rs, n_score);
  rs->score_pred_out = galloc<double*>(rs, n_score);
  rs->score_se_out = galloc<double*>(rs, n_score);
  *score_m = galloc<int32_t>(rs, n_score);
  *takes_part = galloc<uint8_t>(rs, n_score);
  if (!rs->score_by_status || !rs->score_n_points || !rs->score_x || !rs->score_par ||
      !rs->score_pred_out || !rs->score_se_out || !*score_m || !*takes_part)
    return out_of_memory();
  for (int i = 0; i < n_score; ++i) {
    DataSet* s = rs->score_data[i];
    bool part = true;
    if (!rs->score_no_by_match[i]) {
      rs->score_by_status[i] = ds_match_by_group(rs->data_in, s);
      part = !rc_failed(rs->score_by_status[i]);
    }
    (*takes_part)[i] = part;
    if (!part) continue;
    ds_rewind_group(s, 66);
    int m = 0;
    while (next_observation(s)) ++m;
    ds_rewind_group(s, 66);
    (*score_m)[i] = m;
    const bool se = rs->score_need_stderr[i];
    const Index mm = m;
    double* block = galloc<double>(rs, mm * (d + np + nd + (se ? nd : 0)));
    if (!block) return out_of_memory();
    rs->score_x[i] = block;
    rs->score_par[i] = block + mm * d;
    rs->score_pred_out[i] = block + mm * (d + np);
    rs->score_se_out[i] = se ? block + mm * (d + np + nd) : nullptr;
  }
  if (!rs->score_names) {
    rs->score_names = static_cast<char*>(
        mem_alloc(g_services->step_allocator, size_t{34} * n_score, kFlagsParseEnv));
    if (!rs->score_names) return out_of_memory();
  }
  return kRcOk;
}

// Main pass: the observations of the fit into the row arrays, the counts of
// those left out, and the ranges of the model variables. The rows read go
// to rs->n_obs_used. 0, or kRcData for a value too large (message 87).
int read_observations(RunState* rs) {
  const ModelRow v(rs);
  const int np = v.np, d = v.d, nd = v.nd, nf = v.nf;
  const int n = rs->n_obs_group;
  const MatrixRef par_rows(rs->par_work, n, np), x_rows(rs->x_saved, n, d);
  const MatrixRef responses(rs->response, n, nd);
  const MatrixView<int32_t> missing(rs->dep_missing, n, nd);
  bool seen_low_freq = false, seen_fraction = false;
  int row = 0;
  int rc = kRcOk;
  while (next_observation(rs->data_in)) {
    ds_fetch(rs->in_binding);
    const bool indep_missing = any_missing(v.par, v.n_in);
    if (indep_missing || (nf && is_missing(v.freq[0]))) {
      if (!indep_missing) {
        ++rs->n_excluded_freq;
        rs->any_freq_excluded = 1;
      } else {
        ++rs->n_excluded_missing;
      }
      continue;
    }
    if (nf) {
      const double f = v.freq[0];
      bool low = false;
      if (f < 1.0) {
        low = true;
        if (!seen_low_freq) msg_issue(kGroup, 80);
        seen_low_freq = true;
      }
      if (f != std::trunc(f)) {
        if (!seen_fraction) msg_issue(kGroup, 81);
        seen_fraction = true;
      }
      if (low) {
        ++rs->n_excluded_freq;
        rs->any_freq_excluded = 1;
        continue;
      }
    }
    int32_t* mark = missing.row(row);
    int n_miss = 0;
    for (int k = 0; k < nd; ++k) {
      const double y = v.dep[k];
      if (is_missing(y)) {
        mark[k] = 1;
        ++rs->dep_missing_count[k];
        rs->any_dep_missing = 1;
        ++n_miss;
      } else if (std::fabs(y) >= kValueLimit) {
        rc = kRcData;
        break;
      }
    }
    if (rc != kRcOk) break;
    if (n_miss == nd) {
      for (int k = 0; k < nd; ++k) mark[k] = 0;
      ++rs->n_excluded_missing;
      continue;
    }
    if (n_miss > 0) rs->per_dep_rows = 1;
    for (int j = 0; j < np && rc == kRcOk; ++j) {
      const double p = v.par[j];
      if (std::fabs(p) > kValueLimit) {
        rc = kRcData;
        break;
      }
      par_rows(row, j) = p;
      if (rs->par_min) {
        if (p < rs->par_min[j]) rs->par_min[j] = p;
        if (p > rs->par_max[j]) rs->par_max[j] = p;
      }
    }
    for (int j = 0; j < d && rc == kRcOk; ++j) {
      const double x = v.smooth[j];
      if (std::fabs(x) > kValueLimit) {
        rc = kRcData;
        break;
      }
      x_rows(row, j) = x;
      if (rs->smooth_min) {
        if (x < rs->smooth_min[j]) rs->smooth_min[j] = x;
        if (x > rs->smooth_max[j]) rs->smooth_max[j] = x;
      }
    }
    if (rc == kRcOk && nf) {
      if (std::fabs(v.freq[0]) > kValueLimit) {
        rc = kRcData;
      } else {
        rs->freq[row] = std::trunc(v.freq[0]);
      }
    }
    if (rc != kRcOk) break;
    for (int k = 0; k < nd; ++k) responses(row, k) = v.dep[k];
    ++row;
  }
  if (rc != kRcOk) {
    msg_issue(kGroup, 87);
    return rc;
  }
  rs->n_obs_used = row;
  return kRcOk;
}

// Room for the left-out sets: per dependent the not-fitted set (its response
// missing), and the shared no-fit set (left out by FREQ). 0 or kRcMemory.
int allocate_left_out(RunState* rs, bool nofit) {
  const int np = rs->n_par, d = rs->n_smooth, nd = rs->n_dep;
  if (rs->any_dep_missing) {
    rs->notfit_x = galloc<double*>(rs, nd);
    rs->notfit_par = galloc<double*>(rs, nd);
    rs->notfit_pred = galloc<double*>(rs, nd);
    if (rs->out_need_stderr) rs->notfit_se = galloc<double*>(rs, nd);
    if (!rs->notfit_x || !rs->notfit_par || !rs->notfit_pred ||
        (rs->out_need_stderr && !rs->notfit_se))
      return out_of_memory();
    for (int k = 0; k < nd; ++k) {
      const Index c = rs->dep_missing_count[k];
      rs->notfit_x[k] = galloc<double>(rs, c * d);
      rs->notfit_par[k] = galloc<double>(rs, c * np);
      rs->notfit_pred[k] = galloc<double>(rs, c);
      if (!rs->notfit_x[k] || !rs->notfit_par[k] || !rs->notfit_pred[k]) return out_of_memory();
      if (rs->out_need_stderr) {
        rs->notfit_se[k] = galloc<double>(rs, c);
        if (!rs->notfit_se[k]) return out_of_memory();
      }
    }
  }
  if (nofit) {
    const Index c = rs->n_excluded_freq;
    rs->nofit_x = galloc<double>(rs, c * d);
    rs->nofit_par = galloc<double>(rs, c * np);
    rs->nofit_pred = galloc<double*>(rs, nd);
    rs->nofit_se = galloc<double*>(rs, nd);
    if (!rs->nofit_x || !rs->nofit_par || !rs->nofit_pred || !rs->nofit_se) return out_of_memory();
    for (int k = 0; k < nd; ++k) {
      rs->nofit_pred[k] = galloc<double>(rs, c);
      rs->nofit_se[k] = galloc<double>(rs, c);
      if (!rs->nofit_pred[k] || !rs->nofit_se[k]) return out_of_memory();
    }
  }
  return kRcOk;
}

// Left-out sets: a second pass copies the model values of the observations
// outside the fit, so that they still get predictions. 0 or kRcMemory.
int read_left_out(RunState* rs) {
  const ModelRow v(rs);
  const int np = v.np, d = v.d, nd = v.nd, nf = v.nf;
  const bool nofit = nf && rs->any_freq_excluded;
  if (!rs->any_dep_missing && !nofit) return kRcOk;
  int32_t* filled = galloc<int32_t>(rs, nd);
  if (!filled) return out_of_memory();
  if (const int rc = allocate_left_out(rs, nofit); rc != kRcOk) return rc;
  int n_nofit = 0;
  const MatrixRef nofit_x(rs->nofit_x, rs->n_excluded_freq, d);
  const MatrixRef nofit_par(rs->nofit_par, rs->n_excluded_freq, np);
  DataSet* const in = rs->data_in;
  ds_rewind_group(in, 66);
  while (next_observation(in)) {
    ds_fetch(rs->in_binding);
    if (any_missing(v.par, v.n_in)) continue;
    if (nf && (is_missing(v.freq[0]) || v.freq[0] < 1.0)) {
      if (nofit && n_nofit < rs->n_excluded_freq) {
        std::memcpy(nofit_x.row(n_nofit), v.smooth, sizeof(double) * d);
        std::memcpy(nofit_par.row(n_nofit), v.par, sizeof(double) * np);
        ++n_nofit;
      }
      continue;
    }
    if (!rs->any_dep_missing) continue;
    for (int k = 0; k < nd; ++k) {
      if (!is_missing(v.dep[k]) || filled[k] >= rs->dep_missing_count[k]) continue;
      const int at = filled[k]++;
      const int count = rs->dep_missing_count[k];
      std::memcpy(MatrixRef(rs->notfit_x[k], count, d).row(at), v.smooth, sizeof(double) * d);
      std::memcpy(MatrixRef(rs->notfit_par[k], count, np).row(at), v.par, sizeof(double) * np);
    }
  }
  return kRcOk;
}

// SCORE sets, second pass: the points with every independent value.
void read_score_points(RunState* rs, int n_score, const int32_t* score_m,
                       const uint8_t* takes_part) {
  const int np = rs->n_par, d = rs->n_smooth, n_in = np + d;
  for (int i = 0; i < n_score; ++i) {
    rs->score_n_points[i] = 0;
    // The name, for the graphs, in every group: also where the set takes no
    // part, so that no group shows a name left by an earlier one.
    DataSet* s = rs->score_data[i];
    ds_attr_get(s, kDsAttrName, rs->score_names + Index{34} * i, 34);
    if (!takes_part[i]) continue;
    const double* sv = rs->score_in_values[i];
    int count = 0;
    const MatrixRef par_at(rs->score_par[i], score_m[i], np), x_at(rs->score_x[i], score_m[i], d);
    while (next_observation(s)) {
      ds_fetch(rs->score_binding[i]);
      if (any_missing(sv, n_in) || count >= score_m[i]) continue;
      std::memcpy(par_at.row(count), sv, sizeof(double) * np);
      std::memcpy(x_at.row(count), sv + np, sizeof(double) * d);
      ++count;
    }
    rs->score_n_points[i] = count;
  }
}

}  // namespace

int read_group(RunState* rs) {
  const bool score = rs->has_score_data && rs->n_score > 0;
  const int n_score = score ? rs->n_score : 0;

  reset_group(rs);

  // 1. Count pass; 2. row arrays.
  const int n = count_observations(rs);
  rs->n_obs_group = n;
  if (!allocate_group(rs, n)) return out_of_memory();

  // 3. SCORE sets, first pass.
  int32_t* score_m = nullptr;
  uint8_t* takes_part = nullptr;
  if (score) {
    if (const int rc = prepare_score_sets(rs, n_score, &score_m, &takes_part); rc != kRcOk)
      return rc;
  }

  // 4. Main pass.
  if (const int rc = read_observations(rs); rc != kRcOk) return rc;
  const int row = rs->n_obs_used;

  // 5. No usable row: the fit is skipped, the writers still run.
  int rc = kRcOk;
  if (row == 0) {
    msg_issue(kGroup, 34);
    rc = kRcData;
    rs->group_partial = 1;
  }

  // 6. Left-out sets.
  if (const int lc = read_left_out(rs); lc != kRcOk) return lc;

  // 7. SCORE sets, second pass.
  read_score_points(rs, n_score, score_m, takes_part);

  return rc;
}

}  // namespace vm
