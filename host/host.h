// Module-side access to the host: the service table stored by mcn_main and one
// inline wrapper per host routine. Each wrapper sets the family mark and calls
// through the family vector, so module code reads like plain calls.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "host/missing.h"
#include "host/services.h"

namespace vm {

// Stored by mcn_main for the life of the module.
extern ServiceTable* g_services;
// Kept exactly as it was passed in; no wrapper in this header reads it.
extern void* g_host_opaque;

// Installs a service table (mcn_main does this; tests that link the module
// directly may call it themselves).
void host_install(ServiceTable* table, void* opaque);

// F must be the vector type belonging to `number`. The table entry is cast without a check, so a
// mismatched pair would call through the wrong slots. g_services is dereferenced without a test,
// so a table must be installed before any wrapper runs. Relaxed order is enough because threads
// only store the same 1; the store orders no other memory.
template <class F>
inline const F* fam(int number) {
  // Atomic: threads fitting BY groups side by side reach the same families.
  std::atomic_ref<uint8_t>(g_services->marks[number]).store(1, std::memory_order_relaxed);
  return static_cast<const F*>(g_services->family[number]);
}

// Read straight from the table, with no family mark set. Look for this value with is_missing, not
// ==, because a NaN compares unequal even to itself.
inline double host_missing() { return g_services->missing; }

// Family 0
inline int msg_text_get(int group, int number, const char** text, int* length) {
  return fam<CoreFamily>(kFamCore)->msg_text_get(group, number, text, length);
}
inline void* parse_make_callback(ParseHook hook, void* opaque) {
  return fam<CoreFamily>(kFamCore)->parse_make_callback(hook, opaque);
}
// Family 1
inline int text_equal_n(const char* a, const char* b, int n) {
  return fam<TextFamily>(kFamText)->text_equal_n(a, b, n);
}
// Family 30
inline void msg_issue(int group, int number) {
  fam<StepFamily>(kFamStep)->msg_issue(group, number, 0, nullptr);
}
// The host gets the address of the by-value parameter as an array of one, so that address is good
// only until this wrapper returns.
inline void msg_issue(int group, int number, MsgArg a) {
  fam<StepFamily>(kFamStep)->msg_issue(group, number, 1, &a);
}
// Copies both arguments side by side because the host takes one contiguous array; the array ends
// with this call.
inline void msg_issue(int group, int number, MsgArg a, MsgArg b) {
  MsgArg args[2] = {a, b};
  fam<StepFamily>(kFamStep)->msg_issue(group, number, 2, args);
}
// General form for a list built by the caller; nargs must not exceed the entries at args, as
// nothing here checks it.
inline void msg_issue(int group, int number, int nargs, const MsgArg* args) {
  fam<StepFamily>(kFamStep)->msg_issue(group, number, nargs, args);
}
inline void* mem_alloc(void* allocator, size_t size, int flags) {
  return fam<StepFamily>(kFamStep)->mem_alloc(allocator, size, flags);
}
inline void mem_free(void* allocator, void* p, int kind, int how) {
  fam<StepFamily>(kFamStep)->mem_free(allocator, p, kind, how);
}
inline void* pool_create(int a, int block, int flags) {
  return fam<StepFamily>(kFamStep)->pool_create(a, block, flags);
}
inline void pool_destroy(void* pool) { fam<StepFamily>(kFamStep)->pool_destroy(pool); }
// The arguments are forwarded as they come. Nothing here compares them with fmt, so their number
// and types must be kept in step with the text by hand.
template <class... A>
inline int text_format(char* out, int limit, const char* fmt, A... args) {
  return fam<StepFamily>(kFamStep)->text_format(out, limit, fmt, args...);
}
inline int sysopt_get(const char* name, const char** value, int* length) {
  return fam<StepFamily>(kFamStep)->sysopt_get(name, value, length);
}
// The trap backs the [[noreturn]] promise: if the host call did come back, the process would stop
// there instead of running on into undefined behaviour. Callers need no code after this.
[[noreturn]] inline void step_end(int code, int how) {
  fam<StepFamily>(kFamStep)->step_end(code, how);
  __builtin_trap();  // the host never returns here
}
// Unlike step_end, this hands control back when the host call returns, so the caller must still
// leave its own work.
inline void step_fail(int code) { fam<StepFamily>(kFamStep)->step_fail(code); }
inline int error_code_get() { return fam<StepFamily>(kFamStep)->error_code_get(); }
inline void status_report(int what, int status) {
  fam<StepFamily>(kFamStep)->status_report(what, status);
}
// Family 30, parallel BY groups: true when the host offers every service they need.
inline bool host_runs_tasks() {
  // The entries are tested as pointers, not called. The wrappers for them call without a null
  // test, so use those only after this function has returned true. One absent entry turns the
  // whole feature off.
  const auto* f = fam<StepFamily>(kFamStep);
  // Evaluation stops at the first null, so the data set family is reached, and its mark set, only
  // when all five step entries are present.
  return f->thread_limit && f->capture_create && f->capture_attach && f->capture_release &&
         f->task_run && fam<DataSetFamily>(kFamDataSet)->ds_group_mark &&
         fam<DataSetFamily>(kFamDataSet)->ds_group_seek;
}
inline int thread_limit() { return fam<StepFamily>(kFamStep)->thread_limit(); }
// Bytes the process may still obtain, or -1 when the host does not know;
// *what (when given) names the limit that binds, or is null.
inline int64_t memory_available(const char** what) {
  const auto* f = fam<StepFamily>(kFamStep);
  // Cleared first so that the caller reads null, not a stale pointer, when the host lacks the
  // entry.
  if (what) *what = nullptr;
  // Test for a negative result before comparing it with a size: converted to size_t, -1 becomes
  // the largest value and would look like unlimited memory.
  return f->memory_available ? f->memory_available(what) : -1;
}
inline void* capture_create() { return fam<StepFamily>(kFamStep)->capture_create(); }
inline void capture_attach(void* c) { fam<StepFamily>(kFamStep)->capture_attach(c); }
inline void capture_release(void* c) { fam<StepFamily>(kFamStep)->capture_release(c); }
// arg reaches fn as an untyped pointer, so fn must cast it back to the type the caller passed, and
// the object must live until fn has finished with it.
inline int task_run(void* capture, void (*fn)(void*), void* arg) {
  return fam<StepFamily>(kFamStep)->task_run(capture, fn, arg);
}
// Family 39
inline const VariableDescriptor* var_desc_get(DataSet* ds, int var) {
  return fam<DescriptorFamily>(kFamDescriptor)->var_desc_get(ds, var);
}
// Family 190
inline MsgBuffer* msgbuf_alloc(int a, int size) {
  return fam<MsgBufFamily>(kFamMsgBuf)->msgbuf_alloc(a, size);
}
inline int msgbuf_resize(MsgBuffer* b, int size) {
  return fam<MsgBufFamily>(kFamMsgBuf)->msgbuf_resize(b, size);
}
inline void msgbuf_reset(MsgBuffer* b) { fam<MsgBufFamily>(kFamMsgBuf)->msgbuf_reset(b); }
inline void msgbuf_free(MsgBuffer* b) { fam<MsgBufFamily>(kFamMsgBuf)->msgbuf_free(b); }
// Family 197
template <class... A>
inline void log_note(const char* fmt, A... args) {
  fam<LogFamily>(kFamLog)->log_note(fmt, args...);
}
template <class... A>
inline void log_error_line(const char* fmt, A... args) {
  fam<LogFamily>(kFamLog)->log_error_line(fmt, args...);
}
// Family 203
#define VM_DS(name, ...) fam<DataSetFamily>(kFamDataSet)->name(__VA_ARGS__)
// VM_DS(ds_var_count, ds) expands to fam<DataSetFamily>(kFamDataSet)->ds_var_count(ds). The macro
// is undefined after the last wrapper of this family, so it does not reach files that include this
// header.
inline int ds_var_count(DataSet* ds) { return VM_DS(ds_var_count, ds); }
inline int ds_var_find(DataSet* ds, const char* name, int len) {
  return VM_DS(ds_var_find, ds, name, len);
}
// out is untyped, so out_size must state the true room there; the compiler cannot check either
// against code.
inline int64_t ds_attr_get(DataSet* ds, int code, void* out, int out_size) {
  return VM_DS(ds_attr_get, ds, code, out, out_size);
}
inline int ds_open_read(DataSet* ds) { return VM_DS(ds_open_read, ds); }
inline Binding* ds_bind_create(DataSet* ds, int nvars) { return VM_DS(ds_bind_create, ds, nvars); }
// Apart from the buffer, everything after the binding is a plain int, so swapped arguments compile
// silently; keep to the order shown.
inline int ds_bind_var(Binding* b, int var, int a, void* buffer, int length, int width, int c,
                       int d) {
  return VM_DS(ds_bind_var, b, var, a, buffer, length, width, c, d);
}
inline int ds_bind_open(Binding* b) { return VM_DS(ds_bind_open, b); }
inline int ds_bind_close(Binding* b) { return VM_DS(ds_bind_close, b); }
inline int ds_fetch(Binding* b) { return VM_DS(ds_fetch, b); }
inline int ds_read_next(DataSet* ds, void** record) { return VM_DS(ds_read_next, ds, record); }
inline void ds_read_failed(DataSet* cursor, int status, int what) {
  VM_DS(ds_read_failed, cursor, status, what);
}
inline int ds_rewind_group(DataSet* ds, int how) { return VM_DS(ds_rewind_group, ds, how); }
inline int ds_by_next(DataSet* ds) { return VM_DS(ds_by_next, ds); }
inline int ds_check_score_data(DataSet* data, DataSet* score) {
  return VM_DS(ds_check_score_data, data, score);
}
inline int ds_match_by_group(DataSet* data, DataSet* score) {
  return VM_DS(ds_match_by_group, data, score);
}
inline OutDefinition* ds_out_define(DataSet* out, int nvars, int a) {
  return VM_DS(ds_out_define, out, nvars, a);
}
inline int ds_out_add_var(OutDefinition* def, const VariableDescriptor* desc, int a, void* buffer,
                          int length, int b, int c) {
  return VM_DS(ds_out_add_var, def, desc, a, buffer, length, b, c);
}
inline int ds_out_copy_vars(OutDefinition* def, DataSet* src, int first, int count, int a) {
  return VM_DS(ds_out_copy_vars, def, src, first, count, a);
}
inline int ds_out_create(OutDefinition* def) { return VM_DS(ds_out_create, def); }
inline int ds_write(OutDefinition* def) { return VM_DS(ds_write, def); }
inline int ds_out_obs(DataSet* out) { return VM_DS(ds_out_obs, out); }
inline int ds_out_close(OutDefinition* def) { return VM_DS(ds_out_close, def); }
// The 64-bit mark is what ds_group_seek takes back. Both entries may be absent, which
// host_runs_tasks tests.
inline int64_t ds_group_mark(DataSet* ds) { return VM_DS(ds_group_mark, ds); }
inline int ds_group_seek(DataSet* ds, int64_t mark) { return VM_DS(ds_group_seek, ds, mark); }
#undef VM_DS
// Family 320
inline HostString* ods_string_make(const char* text, int length) {
  return fam<OdsStringFamily>(kFamOdsString)->ods_string_make(text, length);
}
inline HostString* ods_message_string(int group, int number) {
  return fam<OdsStringFamily>(kFamOdsString)->ods_message_string(group, number);
}
inline HostString* ods_message_format(int group, int number, int nargs, const MsgArg* args) {
  return fam<OdsStringFamily>(kFamOdsString)->ods_message_format(group, number, nargs, args);
}
// The format's length is passed separately and not checked here, so editing the text means
// updating the number too.
template <class... A>
inline HostString* ods_string_format(const char* fmt, int fmt_length, A... args) {
  return fam<OdsStringFamily>(kFamOdsString)->ods_string_format(fmt, fmt_length, args...);
}
inline Object* tmpl_store_get(int a) {
  return fam<OdsStringFamily>(kFamOdsString)->tmpl_store_get(a);
}
// Family 326
inline Object* ods_manager_get(Object** root, int a) {
  return fam<OdsFamily>(kFamOds)->ods_manager_get(root, a);
}

// Procedure message group.
constexpr int kGroup = 638;

// Return codes.
constexpr int kRcOk = 0;
// The numeric order of these codes matters, because rc_max ranks by it.
constexpr int kRcData = 1008;
constexpr int kRcUnusable = 1012;
constexpr int kRcMemory = 1016;
constexpr int kRcStatement = 3000;
// The mask keeps bits 0 to 21 and the sign bit and ignores bits 22 to 30. So 1008 and any negative
// code count as failures, while 0x00400000 alone does not.
inline bool rc_failed(int rc) { return (static_cast<uint32_t>(rc) & 0x803fffffu) != 0; }
// Merges the results of two steps: rc_max(kRcData, kRcMemory) gives 1016, and kRcOk yields to any
// positive code.
inline int rc_max(int a, int b) { return a > b ? a : b; }

}  // namespace vm
