// The core of the host runtime as the other host parts and the command see it:
// the message catalog, the service table, step memory and the step boundary.
#pragma once
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/services.h"
#include "runtime/core/session.h"

namespace vmh {

// Host message group of the core and its messages.
constexpr int kHostGroup = 129;
namespace msg {
constexpr int kUnknownProcedure = 1;
constexpr int kUnterminatedComment = 2;
constexpr int kUnterminatedString = 3;
constexpr int kLibraryMissing = 4;
constexpr int kLibraryAssigned = 5;
constexpr int kLibrarySyntax = 6;
constexpr int kLibraryNotFolder = 7;
constexpr int kNoFinalSemicolon = 8;
constexpr int kStepNotRun = 9;
constexpr int kTrap = 10;
constexpr int kFailAlloc = 12;
constexpr int kStatus = 20;
constexpr int kModuleLoad = 30;
constexpr int kModuleEntry = 31;
constexpr int kModuleRecord = 32;
constexpr int kProgramUnreadable = 40;
constexpr int kProgramNotText = 41;
constexpr int kCallbackHandle = 54;
constexpr int kStepEnded = 60;
constexpr int kStepFailed = 61;
constexpr int kStepTimes = 62;
constexpr int kWorkFolder = 63;
constexpr int kListingFailed = 64;
constexpr int kTablesWritten = 65;
constexpr int kTablesFailed = 66;
constexpr int kGroupsFailed = 67;
constexpr int kGroupsFailedNothingReplaced = 76;
constexpr int kRepeatedMessage = 68;
constexpr int kHtmlWritten = 70;
constexpr int kHtmlFailed = 71;
constexpr int kGraphsWritten = 72;
constexpr int kGraphsFailed = 73;
constexpr int kFitCost = 74;
}  // namespace msg

// Code of a step that the host ends itself (floating-point trap, an error of a
// host service that the step must end with).
constexpr int kRcHostFailure = 1012;
// Code of a step that a data set service ends (data not sorted by BY, an
// output data set that cannot be written): a data set failure.
constexpr int kRcDataSetFailure = 1008;
// Code of an allocation failure (error_code_get after one).
constexpr int kRcOutOfMemory = 1016;

// ---- Message catalog -------------------------------------------------------

// Loads a catalog file (lines `group number severity text`, `#` comments),
// replacing the catalog held. False when the file cannot be read; `problems`
// receives one line per malformed or duplicate entry (the first one is kept).
bool catalog_load(const std::filesystem::path& path, std::vector<std::string>* problems);
void catalog_clear();
// Adds or replaces one text (tests).
void catalog_put(int group, int number, Severity sev, const std::string& text);
// One printf directive, %[flags][width][.precision][length]conv, as read from
// a format. A width or precision of more than three digits is not read (the
// directive then has no known conversion and is shown as written).
struct PrintfDirective {
  std::string head;  // "%", the flags, a written width and ".precision"
  bool star_width = false;
  bool star_precision = false;  // ".*" (head then holds no ".")
  std::string length;           // the length modifier (h, l, ll, L, q, j, z, t)
  char conv = '\0';             // '\0' when the format ends first
  size_t end = 0;               // the index just past the directive
  // A conversion the formatters fill (d i o u x X c f e E g G a A s).
  bool known() const;
};
// Reads the directive starting at fmt[at] (a '%' not followed by another).
PrintfDirective scan_directive(std::string_view fmt, size_t at);
// printf-style substitution of message arguments. Each directive is checked
// against the kind of its argument and formatted with that kind, so a text
// whose directives do not match its arguments never reads a wrong type.
std::string format_args(const std::string& fmt, const std::vector<vm::MsgArg>& args);
// Appends what snprintf writes for `format`, a single directive, and value
// `v` (a short text is written on the stack first, not measured and then
// written).
template <class T>
void append_printed(std::string& out, const std::string& format, T v) {
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, format.c_str(), v);
  if (n <= 0) return;
  const auto len = static_cast<size_t>(n);
  if (len < sizeof buf) {
    out.append(buf, len);
    return;
  }
  const size_t at = out.size();
  out.resize(at + len + 1);
  std::snprintf(out.data() + at, len + 1, format.c_str(), v);
  out.resize(at + len);
}
const char* severity_name(Severity sev);

// ---- Log observers ---------------------------------------------------------

// Called for every numbered message written to the log (tests, counters).
using MessageObserver = std::function<void(Severity, int group, int number, const std::string&)>;
void log_observe(MessageObserver observer);  // empty: none
// Adds an observer that stays for the whole run, beside the one above (the
// report keeps each step's warnings and errors with it).
void log_listen(MessageObserver listener);

// ---- Memory ----------------------------------------------------------------

// Zero-filled host memory that belongs to the current step and is freed when it
// ends (host parts' own step data, such as statement nodes). Not counted by
// FAILALLOC. Throws std::bad_alloc when the system has no memory.
void* step_memory(size_t size);
// Host memory blocks and pools alive now (tests check that a step leaves none).
size_t live_blocks();
// Bytes of host memory alive now (the cost estimate of large fits).
size_t live_bytes();

// A memory scope: everything allocated through the service table while it is
// the innermost one (and every pool created in it) is freed when it ends. A
// step is one scope; `fail_at` > 0 makes that allocation of the scope fail.
void scope_begin(long fail_at);
void scope_end();

// ---- Step boundary ---------------------------------------------------------

// Runs `fn` as one step: a new memory scope (FAILALLOC read from the host
// settings), a fresh step context, the step hooks, floating-point traps on
// (FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW). `step_end` and a trap jump back
// here. Returns the step's code: the code given to `step_end` (0 when `fn`
// returns), raised to the largest `step_fail` code, and to kRcHostFailure for
// a trap or when Session::step_failed_by_host is set. `fn` must not hold
// objects with destructors across host calls: a jump skips them.
int run_step(const std::function<void()>& fn);
bool in_step();

// The step hooks registered with add_step_hooks (run_step calls them).
void step_hooks_begin();
void step_hooks_end(bool failed);

// The module's parser callback handle made by parse_make_callback.
struct ParseCallback {
  vm::ParseHook hook;
  void* opaque;
};
inline int call_parse_callback(void* handle, int what, void* arg) {
  auto* cb = static_cast<ParseCallback*>(handle);
  return cb->hook(cb->opaque, what, arg);
}

}  // namespace vmh
