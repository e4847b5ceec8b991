// The module's statement grammar and the parse call that applies it.
#pragma once
#include "host/grammar_tables.h"
#include "host/statements.h"
#include "host/types.h"

namespace vm {

// The parse environment with every table of the grammar; the handles are
// empty. Each parse copies it and fills the handles.
const ParseEnv& parse_env_template();

// Hooks the parse engine may call back into the module; both accept and
// return 0.
int parse_hook_a(void* opaque, int what, void* arg);
int parse_hook_b(void* opaque, int what, void* arg);

// Parses the current step into step->statements and step->parse_status with
// the trace mode of the step record (2 x syntax trace + semantic trace). Ends
// the step itself when the environment or a callback handle cannot be made.
// Returns the parse status.
int parse_step_statements(StepRecord* step);

}  // namespace vm
