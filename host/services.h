// The service table through which the module reaches its host. One vector of
// routines per family number; the module sets marks[family] before each call
// into a family. Module code calls the inline wrappers of host/host.h, which
// read like plain calls.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/attributes.h"
#include "host/types.h"

namespace vm {

enum Family : int {
  kFamCore = 0,
  kFamText = 1,
  kFamStep = 30,
  kFamParser = 31,
  kFamDescriptor = 39,
  kFamMsgBuf = 190,
  kFamLog = 197,
  kFamDataSet = 203,
  kFamOdsString = 320,
  kFamOds = 326,
  kFamCount = 327,
};

using ParseHook = int (*)(void* opaque, int what, void* arg);

// 0: message texts and callback handles.
struct CoreFamily {
  // Text of message (group, number); 0 and the text (not NUL-terminated) when found.
  int (*msg_text_get)(int group, int number, const char** text, int* length);
  // A callback handle for a parser hook; null when it cannot be made.
  void* (*parse_make_callback)(ParseHook hook, void* opaque);
};

// 1: text comparison.
struct TextFamily {
  // 1 when the first n characters of a and b are equal, ignoring case.
  int (*text_equal_n)(const char* a, const char* b, int n);
  // Upper-cases n characters in place; may be null (the table is used then).
  void (*text_upper)(char* s, int n);
};

// What status_report(what, status) reports. Beside a failing status (what 0),
// the module says where a long step is, so that the host can show its progress
// and the cost of a large fit.
enum StatusWhat : int {
  kStatusFailure = 0,      // status: the negative status of an object method
  kStatusReading = 1,      // a BY group's observations are read
  kStatusDecomposing = 2,  // status: the n points of an O(n^3) decomposition
  kStatusSearching = 3,    // the smoothing parameter is chosen
  kStatusWriting = 4,      // tables, graphs and output data sets are written
  kStatusDependent = 5,    // status: the dependent's variable number in the DATA= set
  // status: megabytes of scratch the next decomposition's fit will take beside
  // what it holds already (sent just before kStatusDecomposing).
  kStatusFitScratch = 6,
};

// 30: step services.
struct StepFamily {
  void (*msg_issue)(int group, int number, int nargs, const MsgArg* args);
  // Zero-filled memory from an allocator or a pool; null on failure.
  void* (*mem_alloc)(void* allocator, size_t size, int flags);
  // As mem_alloc, with the extra argument of a step-record allocation.
  void* (*mem_alloc_extra)(void* allocator, size_t size, int flags, void* extra);
  void (*mem_free)(void* allocator, void* p, int kind, int how);
  void* (*pool_create)(int a, int block, int flags);
  void (*pool_destroy)(void* pool);
  // snprintf-like; returns the length written (without the NUL), limit included.
  int (*text_format)(char* out, int limit, const char* fmt, ...);
  // Host setting; 0 and the value when set.
  int (*sysopt_get)(const char* name, const char** value, int* length);
  // Ends the step with `code`; does not return.
  void (*step_end)(int code, int how);
  void (*step_fail)(int code);
  int (*error_code_get)();
  void (*status_report)(int what, int status);
  void (*context_attach)(StepContext* ctx, StepRecord* step);
  void (*context_set_options)(StepContext* ctx);
  int64_t (*step_query_a)();
  int64_t (*step_query_b)();
  int64_t (*step_query_c)();
  void (*step_set_mode)(int a, int b);
  // Independent BY groups on several threads. A host may leave these null; the
  // module then runs its groups one after another.
  // Threads a step may keep busy at once, the calling one included (>= 1).
  int (*thread_limit)();
  // A record of messages. While it is attached to a thread, the messages that
  // thread issues are kept in it instead of shown.
  void* (*capture_create)();
  // Attaches a record to the calling thread; null shows messages at once again.
  void (*capture_attach)(void* capture);
  // Shows the kept messages in the order they were issued and frees the
  // record. A trap or host fault kept by task_run then ends the step as it
  // would have ended where it happened; this call does not return then.
  void (*capture_release)(void* capture);
  // Runs fn(arg) on the calling thread (any thread) with `capture` attached
  // and the step's floating-point traps on. A trap or a host fault ends fn
  // early and is kept in the capture. Returns 0, or 1 when fn was ended so.
  int (*task_run)(void* capture, void (*fn)(void*), void* arg);
  // Bytes the process may still obtain (the least of the machine's available
  // memory and the process's limits); -1 when unknown. *what, when given,
  // receives a NUL-terminated phrase naming the limit that binds. May be null.
  int64_t (*memory_available)(const char** what);
};

// 31: the statement parser.
struct ParserFamily {
  void* (*parse_get_scanner)();
  // Parses the current step with `env`; fills step->statements and
  // step->parse_status; returns the parse status.
  int (*parse_statements)(const ParseEnv* env, StepRecord* step, int trace_mode, int a, int b,
                          int c);
};

// 39: variable descriptors.
struct DescriptorFamily {
  // The host's descriptor of variable `var` (1-based) of a data set; null when none.
  const VariableDescriptor* (*var_desc_get)(DataSet* ds, int var);
};

// 190: message save buffers.
struct MsgBufFamily {
  MsgBuffer* (*msgbuf_alloc)(int a, int size);   // size -1: the host's default
  int (*msgbuf_resize)(MsgBuffer* b, int size);  // 0 on success
  void (*msgbuf_reset)(MsgBuffer* b);
  void (*msgbuf_free)(MsgBuffer* b);
};

// 197: the log.
struct LogFamily {
  void (*log_note)(const char* fmt, ...);
  void (*log_error_line)(const char* fmt, ...);
};

// Codes of ds_attr_get.
enum DsAttr : int {
  kDsAttrName = 12,      // name into a 34-byte slot: 16-bit length then text
  kDsAttrNameText = 81,  // 16-bit length and text
  kDsAttrVarCount = 95,  // number of variables (result)
};

// 203: data set access. Variables are numbered from 1.
struct DataSetFamily {
  int (*ds_var_count)(DataSet* ds);
  int (*ds_var_find)(DataSet* ds, const char* name, int len);  // 0 when absent
  // Writes the attribute into out (at most out_size bytes); returns it as a number.
  int64_t (*ds_attr_get)(DataSet* ds, int code, void* out, int out_size);
  int (*ds_open_read)(DataSet* ds);
  Binding* (*ds_bind_create)(DataSet* ds, int nvars);
  int (*ds_bind_var)(Binding* b, int var, int a, void* buffer, int length, int width, int c, int d);
  int (*ds_bind_open)(Binding* b);
  int (*ds_bind_close)(Binding* b);
  int (*ds_fetch)(Binding* b);  // copies the current observation into the bound buffers
  // Moves to the next observation of the current BY group; *record is null at its end.
  int (*ds_read_next)(DataSet* ds, void** record);
  void (*ds_read_failed)(DataSet* cursor, int status, int what);
  int (*ds_rewind_group)(DataSet* ds, int how);
  int (*ds_by_next)(DataSet* ds);  // 1: positioned on a new group; 0: no more groups
  int (*ds_check_score_data)(DataSet* data, DataSet* score);
  int (*ds_match_by_group)(DataSet* data, DataSet* score);
  OutDefinition* (*ds_out_define)(DataSet* out, int nvars, int a);
  int (*ds_out_add_var)(OutDefinition* def, const VariableDescriptor* desc, int a, void* buffer,
                        int length, int b, int c);
  // Adds variables first..first+count-1 of src; their values come from src's
  // current observation at each ds_write.
  int (*ds_out_copy_vars)(OutDefinition* def, DataSet* src, int first, int count, int a);
  int (*ds_out_create)(OutDefinition* def);
  int (*ds_write)(OutDefinition* def);
  int (*ds_out_obs)(DataSet* out);  // the per-observation operation of an output data set
  int (*ds_out_close)(OutDefinition* def);
  // The BY group an input is positioned on, as a mark for ds_group_seek (-1
  // when none); the mark of the DATA= set also holds the group's BY values as
  // the log and the output name them.
  int64_t (*ds_group_mark)(DataSet* ds);
  // Positions the input at the start of the marked group again. Returns 0, or
  // 1 for an unknown mark or another data set's.
  int (*ds_group_seek)(DataSet* ds, int64_t mark);
};

// 320: output strings and the template store.
struct OdsStringFamily {
  HostString* (*ods_string_make)(const char* text, int length);  // -1: NUL-terminated
  HostString* (*ods_message_string)(int group, int number);
  HostString* (*ods_message_format)(int group, int number, int nargs, const MsgArg* args);
  HostString* (*ods_string_format)(const char* fmt, int fmt_length, ...);
  Object* (*tmpl_store_get)(int a);
};

// 326: the output manager.
struct OdsFamily {
  Object* (*ods_manager_get)(Object** root, int a);
};

struct ServiceTable {
  const void* family[kFamCount];  // family vectors by number
  uint8_t marks[kFamCount];
  void* step_allocator;  // parse and step records
  void* run_allocator;   // the run state
  StepContext* context;
  const uint8_t* upper;  // 256-byte upper-case translation table
  double missing;        // the host's standard numeric missing value
};

// Allocation flags used by the module.
constexpr int kFlagsRunState = 0x2006;
constexpr int kFlagsStepRecord = 0x3006;
constexpr int kFlagsParseEnv = 0x2004;
constexpr int kFlagsPool = 0x2002;
constexpr int kFlagsCopyBuffer = 0x3004;

}  // namespace vm
