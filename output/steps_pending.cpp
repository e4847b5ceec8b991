// Placeholder until this stage is implemented; delete when the real step functions land.
#include "driver/steps.h"

namespace vm {
int ods_setup(RunState*) { return 0; }
int ods_output_by_group(RunState*) { return 0; }
}  // namespace vm
