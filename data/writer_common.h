// What the OUTPUT and SCORE writers share: a prediction's standard error and
// limits, and whether a dependent's fit failed.
#pragma once
#include <cmath>

#include "state/run_state.h"

namespace vm {

// The root error variance of dependent k, as the fit reported it (0 for a fit
// whose RSS is at rounding level of the response's size).
inline double dep_sigma(const RunState* rs, int k) { return rs->fit_stats_all[5 * rs->n_dep + k]; }

// The standard error sqrt(v) * sigma of dependent k for a variance factor v;
// false when v is negative or missing.
inline bool standard_error(const RunState* rs, int k, double v, double* se) {
  if (is_missing(v) || !(v >= 0.0)) return false;
  *se = std::sqrt(v) * dep_sigma(rs, k);
  return true;
}

// A prediction with its standard error and confidence limits pred -/+ z * se,
// as the writers put them out: the standard error and the limits are missing
// when the variance factor v is negative or missing.
struct PredictionStats {
  double pred, se, lower, upper;
};
inline PredictionStats prediction_stats(const RunState* rs, int k, double pred, double v,
                                        double z) {
  const double miss = host_missing();
  PredictionStats s{pred, miss, miss, miss};
  if (standard_error(rs, k, v, &s.se)) {
    s.lower = pred - z * s.se;
    s.upper = pred + z * s.se;
  }
  return s;
}

// A dependent whose own fit failed in the per-dependent driver.
inline bool dep_failed(const RunState* rs, int k) {
  return rs->per_dep_rows && rs->dep_status && rs->dep_status[k] == -1;
}

}  // namespace vm
