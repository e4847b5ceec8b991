// Placeholder until the graphics pass is implemented; delete when it lands.
#include "output/output_steps.h"

namespace vm {
int ods_graphics_pass(RunState*) { return 0; }
}  // namespace vm
