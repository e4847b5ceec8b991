// The module's statement grammar and the parse call that applies it.
#pragma once
#include "host/grammar_tables.h"
#include "host/statements.h"
#include "host/types.h"

namespace vm {

// The node slots the statements' values fill: the grammar's tables name them
// and the interpretation of a node reads them. BY, WEIGHT, FREQ and ID fill
// slots of the procedure node, as do the contour forms' OBS= choices.
enum ProcSlot : int8_t {
  kSlotBy = 0,
  kSlotData = 1,
  kSlotWeight = 2,
  kSlotFreq = 3,
  kSlotId = 4,
  kSlotFitObs = 5,
  kSlotFitPanelObs = 6,
};

enum ModelSlot : int8_t {
  kModelSelect = 0,
  kModelDependents = 1,
  kModelParametric = 2,
  kModelSmoothing = 3,
  kModelLambda = 4,
  kModelDistance = 5,
  kModelK = 6,
  kModelDf = 7,
  kModelM = 8,
  kModelLambda0 = 9,
  kModelAlpha = 10,
  kModelLogNLambda = 11,
  kModelLogNLambda0 = 12,
  kModelMethod = 13,
  kModelRangeLo = 14,
  kModelRangeHi = 15,
};

enum OutputSlot : int8_t { kOutputOut = 1 };

enum ScoreSlot : int8_t { kScoreData = 1, kScoreOut = 2 };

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
