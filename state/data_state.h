// Bindings, output definitions and the BY-group arrays read for the fit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/types.h"

namespace vm {

struct DataBindings {
  double* model_values;  // observation buffer of the model-variable binding
  int32_t* id_slots;
  int32_t n_id_slots;
  VariableDescriptor* dep_desc;
  VariableDescriptor* par_desc;
  VariableDescriptor* smooth_desc;
  VariableDescriptor* freq_desc;
  VariableDescriptor* id_desc;
  Binding* in_binding;
  Binding* copy_binding;
  double* copy_numeric;
  char* copy_chars;
  int32_t copy_char_len;
  double* out_slots;
  OutDefinition* out_definition;
  // Per SCORE statement.
  double** score_in_values;
  Binding** score_binding;
  double** score_out_values;
  OutDefinition** score_out_def;
};

struct GroupData {
  uint8_t group_partial;
  int32_t n_obs_group;
  int32_t n_obs_used;
  int32_t n_excluded_missing;
  int32_t n_excluded_freq;
  int32_t current_dep;  // the dependent the fit or the tables are working on
  // Smoothing values as read, kept in input row order; the fit works on a
  // copy (x_work).
  double* x_saved;  // rows x d
  // Parametric values as read; the fit sorts and reduces them in place after
  // saving a copy in input row order (par_saved).
  double* par_work;  // rows x n_par
  double* freq;      // per row, integer part (FREQ statement only)
  double* response;  // rows x n_dep
  int32_t* dep_missing;
  int32_t* dep_missing_count;
  uint8_t any_dep_missing;
  uint8_t per_dep_rows;
  uint8_t any_freq_excluded;
  // The not-fitted set, per dependent: rows whose dependent is missing.
  double** notfit_x;
  double** notfit_par;
  double** notfit_pred;
  double** notfit_se;
  // The no-fit set, shared by the dependents: rows left out by FREQ.
  double* nofit_x;
  double* nofit_par;
  double** nofit_pred;
  double** nofit_se;
  double* smooth_min;
  double* smooth_max;
  double* par_min;
  double* par_max;
  // Per SCORE statement.
  int32_t* score_by_status;
  int32_t* score_n_points;
  double** score_x;
  double** score_par;
  double** score_pred_out;
  double** score_se_out;
  char* score_names;  // 34-byte slots
};

// The name of SCORE data set i as a message argument, from its 34-byte slot
// (16-bit length, then the text); empty before the names are read.
inline MsgArg score_name_arg(const GroupData& g, int32_t i) {
  if (!g.score_names) return arg_text(0, "");
  const char* slot = g.score_names + 34 * static_cast<size_t>(i);
  uint16_t length = 0;
  std::memcpy(&length, slot, sizeof length);
  return arg_text(length > 32 ? 32 : length, slot + 2);
}

}  // namespace vm
