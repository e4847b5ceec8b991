// Placeholder until this stage is implemented; delete when the real step functions land.
#include "driver/steps.h"

namespace vm {
int interpret_statements(RunState*) { return 0; }
int check_variable_lists(RunState*) { return 0; }
}  // namespace vm
