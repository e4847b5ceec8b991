// Entry points of the output tables. The driver calls ods_setup once per step
// and ods_output_by_group once per BY group; the others take the run state
// with `current_dep` set and return 0.
#pragma once
#include "state/run_state.h"

namespace vm {

int ods_setup(RunState* rs);
int ods_output_by_group(RunState* rs);

int ods_data_fit_summary(RunState* rs);
int ods_gcv_function(RunState* rs);
int ods_fit_statistics(RunState* rs);
int ods_graphics_pass(RunState* rs);

// Bit patterns of the missing values FitStatistics writes: row 1 when the
// smoothing parameter is not positive, rows 6 and 7 when tr(I - A) is near 0.
constexpr uint64_t kMissingNoLambda = 0xFFFFB20000000000ULL;
constexpr uint64_t kMissingNoTrace = 0xFFFFD10000000000ULL;

}  // namespace vm
