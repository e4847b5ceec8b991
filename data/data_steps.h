// The data stage's entry points: the OUTPUT and SCORE variables, reading one
// BY group, and writing the OUTPUT and SCORE data sets. Each takes the run
// state and returns a return code.
#pragma once
#include "state/run_state.h"

namespace vm {

int setup_output_variables(RunState* rs);
int setup_score_variables(RunState* rs);
int read_group(RunState* rs);
int write_output_data_set(RunState* rs);
int write_score_data_sets(RunState* rs);

}  // namespace vm
