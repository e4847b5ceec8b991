// The BY-group part of the driver: one group in two halves, and groups fitted
// side by side in batches.
#pragma once
#include "driver/steps.h"

namespace vm {

inline bool score_with_data(const RunState* rs) { return rs->has_score_data && rs->n_score > 0; }

// The group's pool and its observations. Returns the code of the reading, or
// a negative code that ends the step at once.
int group_begin(const StepTable& steps, RunState* rs);
// Everything after the fit: failure reports, tables, the OUTPUT and SCORE
// observations, the group's pool released. `rc` is group_begin's code,
// `fit_rc` the fit's (ignored when the reading failed). Returns the group's code.
int group_end(const StepTable& steps, RunState* rs, int rc, int fit_rc);

// Threads for the step's BY groups: 1 runs them one after another.
int group_threads(const RunState* rs);

// Groups of fewer observations are fitted with one library thread, larger
// ones alone with the library's own thread setting (which the host's thread
// limit leaves alone): the library's sums may round differently with another
// number of threads, so a fit's rounding depends on the group alone, never on
// the thread limit or on how many groups run at once.
constexpr int32_t kThreadedFitObservations = 1000;
// The library's thread setting as the step starts.
int fit_library_threads();
// fit_group with the library threads the group's size calls for.
int fit_group_sized(const StepTable& steps, RunState* rs, int library_threads);

// Runs every BY group from the current one on, positioned by ds_by_next,
// fitting up to `threads` groups at once. The log, the tables and the data
// sets receive exactly what the groups run one after another would give, in
// the same order. Returns the last group's code, or a negative code that ends
// the step at once.
int run_groups_batched(const StepTable& steps, RunState* rs, int threads, int library_threads);

}  // namespace vm
