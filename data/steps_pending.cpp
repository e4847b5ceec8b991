// Placeholder until this stage is implemented; delete when the real step functions land.
#include "driver/steps.h"

namespace vm {
int setup_output_variables(RunState*) { return 0; }
int setup_score_variables(RunState*) { return 0; }
int read_group(RunState*) { return 0; }
}  // namespace vm
