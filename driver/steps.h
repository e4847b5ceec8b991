// The step functions the driver calls, in the order it calls them. Each stage
// declares its own entry points in its own header; each takes the run state
// and returns a return code (failing when code AND 0x803fffff is non-zero).
#pragma once
#include "data/data_steps.h"
#include "fit/fit.h"
#include "output/output_steps.h"
#include "state/run_state.h"
#include "statements/interpret.h"

namespace vm {

// The step functions as the driver reaches them: `default_steps()` gives the
// real ones; tests pass a table of their own to run_step.
struct StepTable {
  int (*interpret_statements)(RunState*);
  int (*check_variable_lists)(RunState*);
  int (*ods_setup)(RunState*);
  int (*setup_output_variables)(RunState*);
  int (*setup_score_variables)(RunState*);
  int (*read_group)(RunState*);
  int (*fit_group)(RunState*);
  int (*ods_output_by_group)(RunState*);
  int (*write_output_data_set)(RunState*);
  int (*write_score_data_sets)(RunState*);
};
StepTable default_steps();

// The step entry the module descriptor points to: run_step with the real steps.
void step_entry(void* a, void* b, void* c, void* extra);

// Runs one procedure step (the driver sequence) through `steps`; `extra` is the
// step entry's fourth argument. Ends the step through the host; never returns.
[[noreturn]] void run_step(const StepTable& steps, void* extra);

// Step set-up before statement interpretation: the step record, the host
// context and the DEBUG trace switch. Returns the step record, or null.
StepRecord* step_setup(void* extra);

}  // namespace vm
