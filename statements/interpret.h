// The statement stage's entry points: interpretation of the parsed statements
// into the run settings, and the checks of the variable lists against the
// DATA= set. Both take the run state and return a return code.
#pragma once
#include "state/run_state.h"

namespace vm {

int interpret_statements(RunState* rs);
int check_variable_lists(RunState* rs);

}  // namespace vm
