// Output state kept across BY groups: tables reused per dependent and their
// bound cells.
#pragma once
#include <cstdint>

#include "host/attributes.h"

namespace vm {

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
  void* ref_gcv;  // ref_gcv, ref_trial, ref_optsmooth: three consecutive slots
  void* ref_trial;
  void* ref_optsmooth;
};

}  // namespace vm
