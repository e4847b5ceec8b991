// Output state kept across BY groups: tables reused per dependent and their
// bound cells.
#pragma once
#include <cstdint>

#include "host/attributes.h"

namespace vm {

enum CriterionRef { kRefGcv = 0, kRefTrial = 1, kRefOptSmooth = 2 };

struct OutputState {
  Object* ods_manager;
  Object* gcv_table;
  double cell_gcv;
  double cell_lognlambda;
  char cell_indicator[8];
  Object* fitstat_table;
  double cell_value;
  char* cell_parameter;
  int32_t parameter_width;
  Object* dep_group;
  // The data references the criterion plot names, in the order it reads
  // them: the GCV function, the trials, the chosen value.
  void* criterion_refs[3];
};

}  // namespace vm
