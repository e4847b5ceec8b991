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

// The step functions as the driver reaches them. Tests may replace entries to
// drive the sequence; `default_steps()` restores the real ones.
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
extern StepTable g_steps;
StepTable default_steps();

// The step entry the module descriptor points to.
void step_entry(void* a, void* b, void* c, void* extra);

// Step set-up before statement interpretation: the step record, the host
// context and the DEBUG trace switch. Returns the step record, or null.
StepRecord* step_setup(void* extra);

}  // namespace vm
