// What the OUTPUT and SCORE writers share: the error variance of a dependent
// and whether its fit failed.
#pragma once
#include "numeric/kernels.h"
#include "state/run_state.h"

namespace vm {

// sigma^2 of dependent k: its RSS (0 below 2^-53) over its
// tr(I - A) (at least 1e-10), both from the fit statistics (rows of n_dep).
inline double dep_sigma2(const RunState* rs, int k) {
  double rss = rs->fit_stats_all[2 * rs->n_dep + k];
  double tr = rs->fit_stats_all[3 * rs->n_dep + k];
  if (rss < kUnitRoundoff) rss = 0.0;
  if (tr < 1e-10) tr = 1e-10;
  return rss / tr;
}

// A dependent whose own fit failed in the per-dependent driver.
inline bool dep_failed(const RunState* rs, int k) {
  return rs->per_dep_rows && rs->dep_status && rs->dep_status[k] == -1;
}

}  // namespace vm
