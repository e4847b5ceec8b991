// What the OUTPUT writer needs to know about the layout of the fit's columns.
#pragma once
#include <cstdint>

namespace vm {

struct WriterState {
  // Per dependent (per-dependent fit only; null otherwise): 1 when the fit
  // stored that dependent's fitted values for every row of the group because
  // DISTANCE= merging moved its points, so only the rows where it is missing
  // need overwriting; 0 when the column is compacted at the top.
  uint8_t* dep_fitted_full;
};

}  // namespace vm
