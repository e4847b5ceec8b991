// Placeholder until this stage is implemented; delete when the real step functions land.
#include "driver/steps.h"

namespace vm {
int fit_group(RunState*) { return 0; }
}  // namespace vm
