// The service table handed to the module: the core's own families (0, 1, 30,
// 190, 197) and the family vectors of the other runtime parts.
#include "runtime/services/services.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/host_core.h"
#include "runtime/core/memory.h"
#include "runtime/core/progress.h"
#include "runtime/core/step.h"
#include "runtime/core/tasks.h"
#include "runtime/core/text.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/parse/parse_host.h"
#include "runtime/report/report.h"
#include "runtime/report/service.h"

namespace vmh {

namespace {

// ---- Family 0 --------------------------------------------------------------

int svc_msg_text_get(int group, int number, const char** text, int* length) {
  // An unknown message returns 1 and leaves the outputs untouched. On success *text points into
  // the catalogue's own string, not a copy, and either output may be null.
  const std::string* t = catalog_text(group, number);
  if (!t) return 1;
  if (text) *text = t->data();
  if (length) *length = static_cast<int>(t->size());
  return 0;
}

// Null comes back both for a missing hook and for a failed allocation, so a caller cannot tell the
// two apart.
void* svc_parse_make_callback(vm::ParseHook hook, void* opaque) {
  if (!hook) return nullptr;
  auto* cb = static_cast<ParseCallback*>(host_block(sizeof(ParseCallback)));
  if (!cb) return nullptr;
  cb->hook = hook;
  cb->opaque = opaque;
  return cb;
}

// ---- Family 1 --------------------------------------------------------------

int svc_text_equal_n(const char* a, const char* b, int n) {
  // A count of zero or less compares as equal. Otherwise both buffers must hold n readable
  // characters; no terminator is needed or looked for.
  if (n <= 0) return 1;
  const auto len = static_cast<size_t>(n);
  return equal_ignoring_case(std::string_view(a, len), std::string_view(b, len)) ? 1 : 0;
}

// Works in place on exactly n characters and does not stop at a terminator.
void svc_text_upper(char* s, int n) {
  for (int i = 0; i < n; ++i) s[i] = upper_char(s[i]);
}

// ---- Family 30 -------------------------------------------------------------

void svc_msg_issue(int group, int number, int nargs, const vm::MsgArg* args) {
  // At most 8 arguments are passed on, and a null `args` means none whatever `nargs` says.
  std::vector<vm::MsgArg> v;
  if (args)
    for (int i = 0; i < nargs && i < 8; ++i) v.push_back(args[i]);
  issue(group, number, v);
}

// Removes the host's prefix directives `%<digits>z` (not followed by an
// integer conversion) that some module formats begin with; the C library does
// not know them.
std::string strip_host_directives(const char* fmt) {
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] >= '0' && p[1] <= '9') {
      const char* q = p + 1;
      while (*q >= '0' && *q <= '9') ++q;
      // "%5zText" loses its directive and becomes "Text", while "%5zu" is a real size conversion
      // and stays. A directive at the very end of the format also stays, because the end is
      // treated like the conversion "d".
      if (*q == 'z' && !std::strchr("diouxXn", q[1] ? q[1] : 'd')) {
        // Leaves p on the "z"; the loop's own increment then steps past it.
        p = q;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// Formats twice, first to measure and then to write. The measuring pass uses up its argument list,
// hence the copy. The caller starts and ends `ap`. A null format, an empty result and a formatting
// error all give an empty string.
std::string vformat(const char* fmt, va_list ap) {
  std::string f = strip_host_directives(fmt ? fmt : "");
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, f.c_str(), copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One extra byte for the terminator vsnprintf writes; the resize below removes it again.
  std::string r(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(r.data(), r.size(), f.c_str(), ap);
  r.resize(static_cast<size_t>(n));
  return r;
}

// Returns the number of characters stored, not the number needed as snprintf would. `limit`
// includes the terminator: with limit 4, "abcdef" is stored as "abc" and 3 is returned. The text
// is complete before `out` is touched, so `out` may also be one of the arguments.
int svc_text_format(char* out, int limit, const char* fmt, ...) {
  if (!out || limit <= 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  size_t n = s.size() < static_cast<size_t>(limit - 1) ? s.size() : static_cast<size_t>(limit - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int svc_sysopt_get(const char* name, const char** value, int* length) {
  if (!name) return 1;
  // Only the requested name is converted, so a setting is found only if its key is stored in upper
  // case.
  const std::string key = upper(name);
  auto& settings = session().settings;
  auto it = settings.find(key);
  if (it == settings.end()) return 1;
  // Points into the session's settings, so it holds only until that entry is changed or removed.
  if (value) *value = it->second.c_str();
  if (length) *length = static_cast<int>(it->second.size());
  return 0;
}

// Falls back to the general host failure code when no error code is set.
int svc_error_code_get() {
  int c = error_code_current();
  return c != 0 ? c : kRcHostFailure;
}

void svc_status_report(int what, int status) {
  // A failure becomes a numbered message in the log; other kinds of status go to the progress
  // display.
  if (what == vm::kStatusFailure)
    issue(kHostGroup, msg::kStatus, {vm::arg_int(status)});
  else
    progress_status(what, status);
}

// A null context stands for the current step's context.
void svc_context_attach(vm::StepContext* ctx, vm::StepRecord* step) {
  (ctx ? ctx : step_context())->step_record = step;
}
void svc_context_set_options(vm::StepContext*) {}
// Answers 0 in each of the three slots of kStep it fills.
int64_t svc_step_query() { return 0; }
void svc_step_set_mode(int, int) {}

// ---- Family 197 ------------------------------------------------------------

void svc_log_note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  log_plain("NOTE: " + s);
}

void svc_log_error_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  log_plain("ERROR: " + s);
}

// ---- The table -------------------------------------------------------------

const vm::CoreFamily kCore{svc_msg_text_get, svc_parse_make_callback};
const vm::TextFamily kText{svc_text_equal_n, svc_text_upper};
// Filled by position, so the order must follow the members of vm::StepFamily exactly. Entries of
// the same type could be swapped without an error from the compiler.
const vm::StepFamily kStep{
    svc_msg_issue,      svc_mem_alloc,           svc_mem_alloc_extra, svc_mem_free,
    svc_pool_create,    svc_pool_destroy,        svc_text_format,     svc_sysopt_get,
    svc_step_end,       svc_step_fail,           svc_error_code_get,  svc_status_report,
    svc_context_attach, svc_context_set_options, svc_step_query,      svc_step_query,
    svc_step_query,     svc_step_set_mode,       svc_thread_limit,    svc_capture_create,
    svc_capture_attach, svc_capture_release,     svc_task_run,        svc_memory_available};
const vm::MsgBufFamily kMsgBuf{svc_msgbuf_alloc, svc_msgbuf_resize, svc_msgbuf_reset,
                               svc_msgbuf_free};
const vm::LogFamily kLog{svc_log_note, svc_log_error_line};

uint8_t g_upper[256];
vm::ServiceTable g_table{};
bool g_built = false;

}  // namespace

// Rewrites the one table in place, so a pointer obtained earlier from service_table() sees the new
// vectors. The allocators and the context are stored as they are at this call and stay so until
// the next refresh.
void service_table_refresh() {
  vm::ServiceTable& t = g_table;
  t.family[vm::kFamCore] = &kCore;
  t.family[vm::kFamText] = &kText;
  t.family[vm::kFamStep] = &kStep;
  t.family[vm::kFamMsgBuf] = &kMsgBuf;
  t.family[vm::kFamLog] = &kLog;
  t.family[vm::kFamParser] = parser_family();
  t.family[vm::kFamDescriptor] = descriptor_family();
  t.family[vm::kFamDataSet] = dataset_family();
  t.family[vm::kFamOdsString] = ods_string_family();
  t.family[vm::kFamOds] = ods_family();
  // The table is indexed by unsigned byte. Where char is signed, codes from 128 up pass through
  // upper_char as negative values, and the cast back brings them into 0 to 255.
  for (int c = 0; c < 256; ++c) g_upper[c] = static_cast<uint8_t>(upper_char(static_cast<char>(c)));
  t.step_allocator = step_allocator();
  t.run_allocator = run_allocator();
  t.context = step_context();
  t.upper = g_upper;
  t.missing = standard_missing();
  // The output manager opens a section per BY group with the data set
  // service's BY line.
  ods_set_by_group_source([] {
    // Runs when the output manager asks, so it reports the group current at that moment. Outside a
    // BY group it gives serial 0 and an empty line.
    long long serial = 0;
    std::string line;
    if (!ds_current_by_group(&serial, &line)) return ods::ByGroupInfo{0, std::string()};
    return ods::ByGroupInfo{serial, line};
  });
  g_built = true;
}

// Hands out the same address every time; only the first use builds the table, unless a refresh has
// already done so.
vm::ServiceTable* service_table() {
  if (!g_built) service_table_refresh();
  return &g_table;
}

}  // namespace vmh
