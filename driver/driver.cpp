// The step entry: sets up a step, has the statements interpreted, prepares the
// output data sets and tables, runs the BY-group loop (read, fit, output),
// closes everything and ends the step with one return code.
#include <cstring>

#include "data/writer_common.h"
#include "driver/groups.h"
#include "driver/steps.h"
#include "host/host.h"
#include "host/ods_protocol.h"

namespace vm {

StepTable default_steps() {
  return StepTable{interpret_statements,  check_variable_lists, ods_setup, setup_output_variables,
                   setup_score_variables, read_group,           fit_group, ods_output_by_group,
                   write_output_data_set, write_score_data_sets};
}

namespace {

constexpr int kMaxDebugInline = 200;
constexpr int kMsgDependentFailed = 170;
constexpr int kMsgGroupNotFitted = 171;

bool contains(const char* text, int n, const char* word) {
  int w = static_cast<int>(std::strlen(word));
  for (int i = 0; i + w <= n; ++i)
    if (std::memcmp(text + i, word, w) == 0) return true;
  return false;
}

// Reads the host setting DEBUG into the step record's trace switches.
void read_trace_switch(StepRecord* step) {
  const char* value = nullptr;
  int length = 0;
  if (sysopt_get("DEBUG", &value, &length) != 0 || !value || length <= 0) return;
  int first = 0;
  while (first < length && value[first] == ' ') ++first;
  if (first == length) return;
  char inline_buf[kMaxDebugInline];
  char* text = inline_buf;
  if (length > kMaxDebugInline) {
    text = static_cast<char*>(mem_alloc(g_services->step_allocator, length, kFlagsParseEnv));
    if (!text) return;
  }
  std::memcpy(text, value, length);
  const auto* text_fam = fam<TextFamily>(kFamText);
  if (text_fam->text_upper) {
    text_fam->text_upper(text, length);
  } else {
    for (int i = 0; i < length; ++i)
      text[i] = static_cast<char>(g_services->upper[static_cast<uint8_t>(text[i])]);
  }
  if (contains(text, length, "SYN")) step->syntax_trace = 1;
  if (contains(text, length, "SEM")) step->semantic_trace = 1;
  if (text != inline_buf) mem_free(g_services->step_allocator, text, 0, 4);
}

// Attributes for the template store member.
void store_names(Attr* a) {
  a[0] = Attr::str(kKeyStoreLibrary, "ZEBHELP", 7);
  a[1] = Attr::str(kKeyStoreMember, "TMPLSTAT", 8);
}

Object* open_template_store() {
  Object* store = tmpl_store_get(0);
  if (!store) return nullptr;
  Attr q[3];
  store_names(q);
  q[2] = Attr::i32(kKeyResult, 0);
  obj_call(store, kOdsStoreStatus, 3, q);
  if (q[2].int_value() != 0) return nullptr;
  Attr open[5];
  open[0] = Attr::i32(kKeyStoreMode, 1);
  open[1] = Attr::small(kKeyStoreFlag, 0);
  open[2] = Attr::i32(kKeyStoreOption, kStoreOptionValue);
  store_names(open + 3);
  int32_t result = static_cast<int32_t>(obj_call(store, kOdsStoreOpen, 5, open));
  if (result < 0) status_report(0, result);
  return store;
}

Object* create_manager() {
  Object* root = nullptr;
  ods_manager_get(&root, 0);
  if (!root) return nullptr;
  Attr a[3] = {Attr::str(kKeyService, "ods", 3), Attr::str(kKeyKind, "manager", 7),
               Attr::object_out(kKeyNewObject)};
  obj_call(root, kOdsCreate, 3, a);
  return static_cast<Object*>(a[2].ptr_value());
}

uint8_t graphics_enabled(Object* manager) {
  Attr q = Attr::small(kKeyGraphics, 0);
  if (obj_generic(manager, kOdsQuery, 1, &q) == kNoMethod) return 0;
  return q.small_value() != 0;
}

// Steps 15 and 16: close bindings, output definitions, the template store
// member, and release the manager.
void close_step(RunState* rs) {
  ds_bind_close(rs->in_binding);
  if (rs->n_out_stats > 0) {
    ds_bind_close(rs->copy_binding);
    ds_out_close(rs->out_definition);
  }
  if (score_with_data(rs)) {
    for (int i = 0; i < rs->n_score; ++i) {
      ds_bind_close(rs->score_binding[i]);
      ds_out_close(rs->score_out_def[i]);
    }
  }
  if (rs->ods_manager) {
    if (rs->template_store) {
      Attr a[3];
      store_names(a);
      a[2] = Attr::i32(kKeyStoreClose, 0);
      int32_t result = static_cast<int32_t>(obj_call(rs->template_store, kOdsStoreClose, 3, a));
      if (result < 0) status_report(0, result);
    }
    obj_generic(rs->ods_manager, kOdsRelease, 0, nullptr);
  }
}

// Step 10: checks every SCORE data set against the DATA= set.
// Returns false when the step must end.
bool check_score_sets(RunState* rs, int* rc) {
  for (int i = 0; i < rs->n_score; ++i) {
    int status = ds_check_score_data(rs->data_in, rs->score_data[i]);
    if (status == 1) {
      msg_issue(kGroup, 57);
      *rc = rc_max(*rc, status);
      return false;
    }
    if (status == 2) {
      uint8_t name[2 + 256] = {};
      ds_attr_get(rs->score_data[i], kDsAttrNameText, name, sizeof name);
      uint16_t len;
      std::memcpy(&len, name, 2);
      if (len > 256) len = 256;
      msg_issue(kGroup, 61, arg_text(len, reinterpret_cast<const char*>(name + 2)));
      rs->score_no_by_match[i] = 1;
      *rc = rc_max(*rc, kRcData);
    } else if (rc_failed(status)) {
      *rc = rc_max(*rc, kRcData);
    }
    *rc = rc_max(*rc, status);
  }
  return true;
}

// Names every dependent whose own fit failed in this group, or the group when
// no fit was made; the host adds the group's BY values to these errors.
void report_group_failure(RunState* rs, bool fitted) {
  bool named = false;
  if (fitted) {
    for (int k = 0; k < rs->n_dep; ++k) {
      if (!dep_failed(rs, k)) continue;
      const VariableDescriptor* d = var_desc_get(rs->data_in, rs->dep_vars[k]);
      if (!d) continue;
      msg_issue(kGroup, kMsgDependentFailed, arg_text(d->name_len, d->name));
      named = true;
    }
  }
  if (!named) msg_issue(kGroup, kMsgGroupNotFitted);
}

}  // namespace

// Step 14, first half: the group's pool and its observations.
int group_begin(const StepTable& steps, RunState* rs) {
  rs->group_partial = 0;
  rs->group_pool = pool_create(0, 1024, 4098);
  if (!rs->group_pool) {
    msg_issue(kGroup, 45);
    return -kRcMemory;  // negative: end the step at once
  }
  clear_fit_results(rs);
  status_report(kStatusReading, 0);
  return rc_max(0, steps.read_group(rs));
}

// Step 14, second half, after the fit (fit_rc) when the reading succeeded.
//
// A group that cannot be fitted (or read) does not cost the others their
// output: its observations are written with missing statistics, its failure
// is reported to the host, which names the failed groups when the step ends
// and lets the output data sets of a step whose groups all ran replace their
// previous versions. Only running out of memory ends the group unwritten.
int group_end(const StepTable& steps, RunState* rs, int rc, int fit_rc) {
  bool write = true, score = true;
  if (!rc_failed(rc)) {
    rc = rc_max(rc, fit_rc);
    if (rc_failed(fit_rc)) {
      rs->group_partial = 1;  // no statistics for this group
      if (fit_rc != kRcMemory) report_group_failure(rs, true);
    } else {
      for (int k = 0; k < rs->n_dep; ++k)
        if (dep_failed(rs, k)) {
          report_group_failure(rs, true);
          break;
        }
      status_report(kStatusWriting, 0);
      rc = rc_max(rc, steps.ods_output_by_group(rs));
    }
  } else if (!rs->group_partial && rc != kRcMemory) {
    // Reading stopped part way (a value too large): the OUTPUT data set
    // still gets the group's observations; the SCORE points were not read.
    rs->group_partial = 1;
    score = false;
    report_group_failure(rs, false);
  }
  if (rc == kRcMemory) write = false;
  if (write) {
    bool ok = true;
    if (rs->n_out_stats > 0) {
      int r = steps.write_output_data_set(rs);
      rc = rc_max(rc, r);
      ok = !rc_failed(r);
    }
    if (ok && score && score_with_data(rs)) rc = rc_max(rc, steps.write_score_data_sets(rs));
  }
  if (rc_failed(rc)) step_fail(rc);
  pool_destroy(rs->group_pool);
  rs->group_pool = nullptr;
  return rc;
}

namespace {

// Step 14: one BY group. Returns the group's code.
int run_group(const StepTable& steps, RunState* rs, int library_threads) {
  const int rc = group_begin(steps, rs);
  if (rc < 0) return rc;
  return group_end(steps, rs, rc, rc_failed(rc) ? 0 : fit_group_sized(steps, rs, library_threads));
}

}  // namespace

StepRecord* step_setup(void* extra) {
  auto* step = static_cast<StepRecord*>(fam<StepFamily>(kFamStep)->mem_alloc_extra(
      g_services->step_allocator, sizeof(StepRecord), kFlagsStepRecord, extra));
  if (!step) return nullptr;
  step->extra = extra;
  StepContext* ctx = g_services->context;
  ctx->step_record = step;
  const auto* sf = fam<StepFamily>(kFamStep);
  sf->context_attach(ctx, step);
  sf->context_set_options(ctx);
  step->query_a = sf->step_query_a();
  step->query_b = sf->step_query_b();
  step->query_c = sf->step_query_c();
  sf->step_set_mode(0, -2);
  read_trace_switch(step);
  return step;
}

void step_entry(void*, void*, void*, void* extra) { run_step(default_steps(), extra); }

void run_step(const StepTable& steps, void* extra) {
  int rc = 0;
  RunState* rs = nullptr;
  void* step_pool = nullptr;

  // 1. Step set-up.
  StepRecord* step = step_setup(extra);
  if (!step) {
    msg_issue(kGroup, 45);
    step_end(kRcMemory, 0);
  }
  // 2. Run state.
  rs = static_cast<RunState*>(
      mem_alloc(g_services->run_allocator, sizeof(RunState), kFlagsRunState));
  if (!rs) {
    msg_issue(kGroup, 45);
    rc = kRcMemory;
    goto end;
  }
  rs->step_record = step;
  // 3. Output manager; 4. template store; 5. graphics flag.
  rs->ods_manager = create_manager();
  rs->template_store = open_template_store();
  rs->graphics_on = graphics_enabled(rs->ods_manager);
  // 6. Step pool.
  step_pool = rs->step_pool = pool_create(0, 1024, 4098);
  if (!rs->step_pool) {
    msg_issue(kGroup, 45);
    rc = kRcMemory;
    goto end;
  }
  // 7-9. Statements, variable lists, tables.
  rc = rc_max(0, steps.interpret_statements(rs));
  if (rc_failed(rc)) goto end;
  rc = rc_max(rc, steps.check_variable_lists(rs));
  if (rc_failed(rc)) goto end;
  rc = rc_max(rc, steps.ods_setup(rs));
  if (rc_failed(rc)) goto end;
  // 10. SCORE data checks.
  if (score_with_data(rs) && !check_score_sets(rs, &rc)) goto end;
  // 11. OUTPUT variables.
  {
    int r = steps.setup_output_variables(rs);
    rc = rc_max(rc, r);
    if (rc_failed(r)) goto end;
  }
  // 12. SCORE variables and their data sets.
  if (score_with_data(rs)) {
    int r = steps.setup_score_variables(rs);
    rc = rc_max(rc, r);
    if (rc_failed(r)) goto end;
    for (int i = 0; i < rs->n_score; ++i) {
      ds_open_read(rs->score_data[i]);
      ds_bind_open(rs->score_binding[i]);
    }
  }
  // 13. The DATA= set.
  ds_open_read(rs->data_in);
  ds_bind_open(rs->in_binding);
  if (rs->n_out_stats > 0) ds_bind_open(rs->copy_binding);
  // 14. BY groups; the code restarts with each group. Independent groups
  // are fitted side by side where the host allows more than one thread.
  if (!ds_by_next(rs->data_in)) {
    msg_issue(kGroup, 83);
  } else if (const int threads = group_threads(rs); threads > 1) {
    int group_rc = run_groups_batched(steps, rs, threads, fit_library_threads());
    if (group_rc < 0) {
      rc = -group_rc;
      goto end;
    }
    rc = group_rc;
  } else {
    const int library_threads = fit_library_threads();
    do {
      int group_rc = run_group(steps, rs, library_threads);
      if (group_rc < 0) {
        rc = -group_rc;
        goto end;
      }
      rc = group_rc;
    } while (ds_by_next(rs->data_in));
  }
  // 15-16. Close.
  close_step(rs);

end:
  // 17. Free the step pool and the run state, and end the step.
  if (step_pool) pool_destroy(step_pool);
  if (rs) mem_free(g_services->run_allocator, rs, -1, 4);
  step_end(rc, 0);
}

}  // namespace vm
