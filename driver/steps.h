// The step functions the driver calls, in the order it calls them. Each takes
// the run state and returns a return code (failing when code AND 0x803fffff is
// non-zero).
#pragma once
#include "driver/run_state.h"

namespace vm {

int interpret_statements(RunState* rs);
int check_variable_lists(RunState* rs);
int ods_setup(RunState* rs);
int setup_output_variables(RunState* rs);
int setup_score_variables(RunState* rs);
int read_group(RunState* rs);
int fit_group(RunState* rs);
int ods_output_by_group(RunState* rs);
int write_output_data_set(RunState* rs);
int write_score_data_sets(RunState* rs);

// Step set-up before statement interpretation: the step record, the host
// context and the DEBUG trace switch. Returns the step record, or null.
StepRecord* step_setup(void* extra);

}  // namespace vm
