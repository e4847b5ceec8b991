// The per-step run state: one record, allocated zero-filled by the driver and
// passed to every step function. Each stage owns one part, declared in its own
// header in this folder; fields are reached directly (rs->n_dep, rs->fitted_all, ...), and a
// name declared twice fails to compile.
#pragma once
#include <cstdint>

#include "host/host.h"
#include "host/types.h"
#include "state/data_state.h"
#include "state/fit_state.h"
#include "state/output_state.h"
#include "state/settings.h"
#include "state/writer_state.h"

namespace vm {

struct StepServices {
  void* step_pool;
  void* group_pool;
  Object* template_store;
  uint8_t graphics_on;
  StepRecord* step_record;
};

struct RunState : StepServices,
                  RunSettings,
                  PlotRequests,
                  DataBindings,
                  GroupData,
                  FitWorkspace,
                  FitResults,
                  WriterState,
                  OutputState {};

// Zero-filled memory from the step or BY-group pool (flags 0x2002); null means
// message 45 and code 1016 for the caller.
inline void* step_alloc(RunState* rs, size_t size) {
  return mem_alloc(rs->step_pool, size, kFlagsPool);
}
inline void* group_alloc(RunState* rs, size_t size) {
  return mem_alloc(rs->group_pool, size, kFlagsPool);
}

}  // namespace vm
