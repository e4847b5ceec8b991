// Output variables: the bindings that fill the observation buffer, and the
// variables of the OUTPUT and SCORE OUT= data sets with their names, labels and
// order.
#include <cstring>

#include "data/data_steps.h"

namespace vm {

namespace {

// The statistics in output order: name prefix, the longest part of the
// dependent's name that follows it, the label text (or format) and how much
// the declared label length exceeds the name length.
struct StatName {
  const char* prefix;
  // Prefix length plus y_max is 32 in each entry below, so the longest name exactly fills
  // kNameBuf. A new entry must keep to this.
  int y_max;
  const char* label;
  int label_extra;
  bool confidence;  // the label is a format taking the percentage and the name
};
constexpr StatName kPred = {"P_", 30, "Predicted Value of ", 19, false};
constexpr StatName kStd = {"StD_", 28, "Standard Deviation of ", 22, false};
constexpr StatName kResid = {"R_", 30, "Residual of ", 12, false};
// At 95 percent the text before the name has 39 characters, but label_extra is 50. The other 11
// leave room for a longer percentage such as 99.9.
constexpr StatName kLclm = {"LCLM_", 27, "Lower %g%% Confidence Limit for Mean of %*s", 50, true};
constexpr StatName kUclm = {"UCLM_", 27, "Upper %g%% Confidence Limit for Mean of %*s", 50, true};
constexpr StatName kAdiag = {"Adiag_", 26, "Diagonal Elements of Matrix A for ", 34, false};
constexpr StatName kCoef = {"Coef_", 27, "Coefficients of ", 16, false};

constexpr int kNameBuf = 32;
// The longest label declared is a name of 32 characters plus 50, well within this size.
constexpr int kLabelBuf = 256;

// Work records for one statistic variable: its descriptor (a copy of the
// dependent's, so every attribute field is carried over) and the name and
// label buffers it points to.
struct StatWork {
  VariableDescriptor* desc;
  char* name;
  char* label;
};

// Fills `w` for statistic `s` of the dependent described by `dep`.
void make_stat_var(const RunState* rs, const StatName& s, const VariableDescriptor* dep,
                   StatWork* w) {
  // The whole copy must come first, because the assignments at the end replace its name and label
  // fields. They point into w's buffers, so the next call with the same w overwrites this
  // variable's texts.
  std::memcpy(w->desc, dep, sizeof(VariableDescriptor));
  std::memset(w->name, ' ', kNameBuf);
  std::memset(w->label, ' ', kLabelBuf);
  const int n = dep->name_len;
  const int plen = static_cast<int>(std::strlen(s.prefix));
  // Only the variable name is cut: a dependent of 32 characters keeps 30 after "P_" and 28 after
  // "StD_". The label below uses all n characters.
  const int ylen = n < s.y_max ? n : s.y_max;
  std::memcpy(w->name, s.prefix, static_cast<size_t>(plen));
  std::memcpy(w->name + plen, dep->name, static_cast<size_t>(ylen));
  if (s.confidence) {
    // The name as a NUL-terminated text of exactly n characters, so that the
    // %*s directive (width n) prints it whole and reads nothing beyond it.
    char yname[kNameBuf + 1];
    // Needs n to be at most kNameBuf; the extra byte of yname holds the terminator.
    std::memcpy(yname, dep->name, static_cast<size_t>(n));
    yname[n] = '\0';
    // An alpha of 0.05 prints as 95.
    text_format(w->label, kLabelBuf, s.label, 100.0 * (1.0 - rs->alpha), n, yname);
  } else {
    const int llen = static_cast<int>(std::strlen(s.label));
    std::memcpy(w->label, s.label, static_cast<size_t>(llen));
    std::memcpy(w->label + llen, dep->name, static_cast<size_t>(n));
  }
  w->desc->name = w->name;
  w->desc->name_len = static_cast<uint16_t>(plen + ylen);
  w->desc->label = w->label;
  // Uses the uncut length: a dependent of 32 characters with "P_" gets name length 32 and label
  // length 32 + 19 = 51.
  w->desc->label_len = static_cast<uint16_t>(n + s.label_extra);
}

bool make_work(RunState* rs, StatWork* w) {
  w->desc = static_cast<VariableDescriptor*>(step_alloc(rs, sizeof(VariableDescriptor)));
  w->name = static_cast<char*>(step_alloc(rs, kNameBuf));
  w->label = static_cast<char*>(step_alloc(rs, kLabelBuf));
  return w->desc && w->name && w->label;
}

// Issues the message and gives the return code together, so that a failed allocation can be
// answered in one return statement.
int out_of_memory() {
  msg_issue(kGroup, 45);
  return kRcMemory;
}

// Copies the host's descriptor of variable `var` of the DATA= set.
void copy_desc(RunState* rs, int var, VariableDescriptor* to) {
  const VariableDescriptor* d = var_desc_get(rs->data_in, var);
  if (d) std::memcpy(to, d, sizeof(VariableDescriptor));
}

}  // namespace

// Works in two halves: the bindings that read the model variables are made in any case, the OUTPUT
// definition only when statistics were requested. It must run before setup_score_variables, which
// uses the parametric, smoothing and dependent descriptors copied here.
int setup_output_variables(RunState* rs) {
  StatWork work;
  if (!make_work(rs, &work)) return out_of_memory();

  const int n_id = rs->has_id ? rs->n_id : 0;
  rs->n_id_slots = 0;
  if (n_id > 0) {
    rs->id_slots = static_cast<int32_t*>(step_alloc(rs, sizeof(int32_t) * n_id));
    if (!rs->id_slots) return out_of_memory();
    for (int j = 0; j < n_id; ++j) {
      // An ID variable without a valid number gets no slots.
      const VariableDescriptor* d =
          rs->id_vars[j] > 0 ? var_desc_get(rs->data_in, rs->id_vars[j]) : nullptr;
      int slots = 0;
      // Character values take whole doubles, rounded up, so a length of 9 needs (9 + 7) / 8 = 2
      // slots and the next variable still starts on a double.
      if (d) slots = d->type == kCharacter ? (d->length + 7) / 8 : 1;
      rs->id_slots[j] = slots;
      rs->n_id_slots += slots;
    }
  }

  const int n_freq = rs->has_freq ? 1 : 0;
  const int n_values = rs->n_par + rs->n_smooth + n_freq + rs->n_dep;
  // Laid out as parametric, smoothing, FREQ, dependent and then ID values. write_output_data_set
  // finds FREQ and the dependents by these offsets. The extra element keeps the request above zero
  // bytes when all counts are zero.
  rs->model_values =
      static_cast<double*>(step_alloc(rs, sizeof(double) * (n_values + rs->n_id_slots + 1)));
  // The first n_data_vars slots are set aside and the statistics follow them; the writer starts at
  // the same offset.
  rs->out_slots = static_cast<double*>(
      step_alloc(rs, sizeof(double) * (rs->n_data_vars + rs->n_dep * rs->n_out_stats + 1)));
  const size_t dsz = sizeof(VariableDescriptor);
  rs->dep_desc = static_cast<VariableDescriptor*>(step_alloc(rs, dsz * (rs->n_dep + 1)));
  rs->par_desc = static_cast<VariableDescriptor*>(step_alloc(rs, dsz * (rs->n_par + 1)));
  rs->smooth_desc = static_cast<VariableDescriptor*>(step_alloc(rs, dsz * (rs->n_smooth + 1)));
  rs->freq_desc = static_cast<VariableDescriptor*>(step_alloc(rs, dsz * (n_freq + 1)));
  rs->id_desc = static_cast<VariableDescriptor*>(step_alloc(rs, dsz * (n_id + 1)));
  if (!rs->model_values || !rs->out_slots || !rs->dep_desc || !rs->par_desc || !rs->smooth_desc ||
      !rs->freq_desc || !rs->id_desc)
    return out_of_memory();

  rs->in_binding = ds_bind_create(rs->data_in, n_values + n_id);
  if (!rs->in_binding) return out_of_memory();
  double* slot = rs->model_values;
  // Each call takes the next free place in model_values, so the order of the loops below fixes the
  // buffer's layout and must not change on its own.
  auto bind = [&](int var, VariableDescriptor* copy, int length, int slots) {
    copy_desc(rs, var, copy);
    ds_bind_var(rs->in_binding, var, 0, slot, length, 8, 0, 0);
    slot += slots;
  };
  for (int j = 0; j < rs->n_par; ++j) bind(rs->par_vars[j], &rs->par_desc[j], 8, 1);
  for (int j = 0; j < rs->n_smooth; ++j) bind(rs->smooth_vars[j], &rs->smooth_desc[j], 8, 1);
  if (n_freq) bind(rs->freq_var, &rs->freq_desc[0], 8, 1);
  for (int k = 0; k < rs->n_dep; ++k) bind(rs->dep_vars[k], &rs->dep_desc[k], 8, 1);
  for (int j = 0; j < n_id; ++j) {
    // Also guards the line after next: slots are nonzero only where a descriptor was found, so d
    // is not null there.
    if (rs->id_slots[j] == 0) continue;
    const VariableDescriptor* d = var_desc_get(rs->data_in, rs->id_vars[j]);
    bind(rs->id_vars[j], &rs->id_desc[j], d->type == kCharacter ? d->length : 8, rs->id_slots[j]);
  }

  // Without statistics there is no OUTPUT data set to define, and the input bindings are all that
  // is needed.
  if (rs->n_out_stats <= 0) return kRcOk;

  rs->out_definition =
      ds_out_define(rs->output_out, rs->n_dep * rs->n_out_stats + rs->n_data_vars, 0);
  rs->copy_binding = ds_bind_create(rs->data_in, rs->n_data_vars);
  if (!rs->out_definition || !rs->copy_binding) return out_of_memory();
  // A first pass adds up the character lengths, so that one buffer can hold all character values;
  // the second pass hands out the places in it.
  rs->copy_char_len = 0;
  for (int v = 1; v <= rs->n_data_vars; ++v) {
    const VariableDescriptor* d = var_desc_get(rs->data_in, v);
    if (d && d->type == kCharacter) rs->copy_char_len += d->length;
  }
  rs->copy_numeric = static_cast<double*>(step_alloc(rs, sizeof(double) * (rs->n_data_vars + 1)));
  rs->copy_chars =
      static_cast<char*>(mem_alloc(rs->step_pool, rs->copy_char_len + 1, kFlagsCopyBuffer));
  if (!rs->copy_numeric || !rs->copy_chars) return out_of_memory();

  int char_pos = 0;
  // Variable numbers start at 1, hence the v - 1 when copy_numeric is indexed.
  for (int v = 1; v <= rs->n_data_vars; ++v) {
    const VariableDescriptor* d = var_desc_get(rs->data_in, v);
    if (!d) continue;
    if (d->type == kCharacter) {
      // The input binding and the output definition share this address, so a fetched value is
      // written out from where it was read. The numeric branch does the same.
      char* at = rs->copy_chars + char_pos;
      ds_bind_var(rs->copy_binding, v, 0, at, d->length, 8, 0, 0);
      ds_out_add_var(rs->out_definition, d, 0, at, d->length, 0, 0);
      char_pos += d->length;
    } else {
      double* at = &rs->copy_numeric[v - 1];
      ds_bind_var(rs->copy_binding, v, 0, at, 8, 8, 0, 0);
      ds_out_add_var(rs->out_definition, d, 0, at, 8, 0, 0);
    }
  }

  // The order must match the want array in write_output_data_set, which gives out the same slots
  // by position.
  const struct {
    uint8_t on;
    const StatName* s;
  } stats[] = {{rs->out_pred, &kPred}, {rs->out_std, &kStd},   {rs->out_resid, &kResid},
               {rs->out_lclm, &kLclm}, {rs->out_uclm, &kUclm}, {rs->out_adiag, &kAdiag},
               {rs->out_coef, &kCoef}};
  // With 5 data variables, 2 dependents and only predictions and residuals on, the P_ variables
  // take slots 5 and 6 and the R_ variables slots 7 and 8.
  double* next = rs->out_slots + rs->n_data_vars;
  for (const auto& st : stats) {
    if (!st.on) continue;
    for (int k = 0; k < rs->n_dep; ++k) {
      make_stat_var(rs, *st.s, &rs->dep_desc[k], &work);
      ds_out_add_var(rs->out_definition, work.desc, 0, next, rs->dep_desc[k].length, 0, 0);
      ++next;
    }
  }
  // Comes last, once each copied variable and statistic has been added to the definition.
  ds_out_create(rs->out_definition);
  return kRcOk;
}

// Prepares each SCORE data set in turn: binds the model's variables in it, then defines its OUT=
// set. The first data set that fails ends the call with its return code.
int setup_score_variables(RunState* rs) {
  const int n = rs->n_score;
  if (n <= 0) return kRcOk;
  StatWork work;
  if (!make_work(rs, &work)) return out_of_memory();
  // The arrays of pointers are allocated on the first call alone; a later call keeps them and
  // refills their entries in the loop below.
  if (!rs->score_in_values) {
    rs->score_in_values = static_cast<double**>(step_alloc(rs, sizeof(double*) * n));
    rs->score_binding = static_cast<Binding**>(step_alloc(rs, sizeof(Binding*) * n));
    rs->score_out_values = static_cast<double**>(step_alloc(rs, sizeof(double*) * n));
    rs->score_out_def = static_cast<OutDefinition**>(step_alloc(rs, sizeof(OutDefinition*) * n));
    if (!rs->score_in_values || !rs->score_binding || !rs->score_out_values || !rs->score_out_def)
      return out_of_memory();
  }
  const int n_in = rs->n_par + rs->n_smooth;
  for (int i = 0; i < n; ++i) {
    DataSet* score = rs->score_data[i];
    const int n_vars = static_cast<int>(ds_attr_get(score, kDsAttrVarCount, nullptr, 0));
    rs->score_in_values[i] = static_cast<double*>(step_alloc(rs, sizeof(double) * (n_in + 1)));
    if (!rs->score_in_values[i]) return out_of_memory();
    rs->score_binding[i] = ds_bind_create(score, n_in);
    if (!rs->score_binding[i]) return out_of_memory();

    for (int j = 0; j < n_in; ++j) {
      const bool par = j < rs->n_par;
      const VariableDescriptor& own = par ? rs->par_desc[j] : rs->smooth_desc[j - rs->n_par];
      // Variables are matched by name, since the same variable may have another number in the
      // SCORE data set.
      const int v = ds_var_find(score, own.name, own.name_len);
      if (v == 0) {
        msg_issue(kGroup, 84, arg_text(own.name_len, own.name));
        return kRcUnusable;
      }
      const VariableDescriptor* d = var_desc_get(score, v);
      if (!d || d->type != kNumeric) {
        // Message 88 is for a parametric variable and 89 for a smoothing one; type 0 stands for a
        // missing descriptor.
        msg_issue(kGroup, par ? 88 : 89, arg_int(d ? d->type : 0));
        return kRcUnusable;
      }
      // Values land in model order, parametric before smoothing, whatever their order in the data
      // set.
      ds_bind_var(rs->score_binding[i], v, 0, &rs->score_in_values[i][j], 8, 8, 0, 0);
    }

    // The flags are added as counts, so each must be 0 or 1. Predictions are always written: 2
    // dependents with standard errors and both limits give 2 * 4 = 8.
    const int n_stats = rs->n_dep * (1 + rs->score_std[i] + rs->score_lclm[i] + rs->score_uclm[i]);
    rs->score_out_values[i] =
        static_cast<double*>(step_alloc(rs, sizeof(double) * (n_vars + n_stats + 1)));
    if (!rs->score_out_values[i]) return out_of_memory();
    const int count = ds_var_count(score);
    OutDefinition* def = ds_out_define(rs->score_out[i], count + n_stats, 0);
    rs->score_out_def[i] = def;
    if (!def) return out_of_memory();
    // The data set's own variables go in first, so the statistics follow them in the output.
    ds_out_copy_vars(def, score, 0, count, 0);

    const struct {
      uint8_t on;
      const StatName* s;
    } stats[] = {{1, &kPred},
                 {rs->score_std[i], &kStd},
                 {rs->score_lclm[i], &kLclm},
                 {rs->score_uclm[i], &kUclm}};
    // Statistics start at slot 0 here, not behind the data variables as in out_slots.
    double* next = rs->score_out_values[i];
    for (const auto& st : stats) {
      if (!st.on) continue;
      for (int k = 0; k < rs->n_dep; ++k) {
        make_stat_var(rs, *st.s, &rs->dep_desc[k], &work);
        ds_out_add_var(def, work.desc, 0, next, rs->dep_desc[k].length, 0, 0);
        ++next;
      }
    }
    ds_out_create(def);
  }
  return kRcOk;
}

}  // namespace vm
