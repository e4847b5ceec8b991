// Entry points of the output tables besides the two the driver calls
// (ods_setup, ods_output_by_group in driver/steps.h). Each takes the run state
// with `current_dep` set and returns 0.
#pragma once
#include "driver/run_state.h"

namespace vm {

int ods_data_fit_summary(RunState* rs);
int ods_gcv_function(RunState* rs);
int ods_fit_statistics(RunState* rs);
int ods_graphics_pass(RunState* rs);

// Bit patterns of the missing values FitStatistics writes: row 1 when the
// smoothing parameter is not positive, rows 6 and 7 when tr(I - A) is near 0.
constexpr uint64_t kMissingNoLambda = 0xFFFFB20000000000ULL;
constexpr uint64_t kMissingNoTrace = 0xFFFFD10000000000ULL;

}  // namespace vm
