// State of one `velmarik run` shared by the parts of the host runtime: the
// libraries, host settings, the current step's program text, the log and the
// per-step hooks. Host-side only; module code never includes this.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/services.h"

namespace vmh {

enum class Severity { Note, Warning, Error };

// One statement of the current step as the program reader cut it: its text up
// to (not including) the ';', and where it starts in the program file. The text
// keeps the layout of the source: comments inside it are blanked character for
// character (line breaks kept), so the position of any character is found from
// `line`/`column` plus the line breaks before it.
struct SourceStatement {
  std::string text;
  int line = 0;    // 1-based line of its first character
  int column = 0;  // 1-based column of its first character
};

struct Session {
  std::filesystem::path program_dir;                       // relative library folders start here
  std::map<std::string, std::filesystem::path> libraries;  // upper-case name -> folder
  std::map<std::string, std::string> settings;             // upper-case name -> value
  std::string last_written;  // most recently written data set, "LIB.MEMBER" (default DATA=)
  std::vector<SourceStatement> step_statements;  // statements of the current step
  std::string step_keyword;                      // the procedure name that opened the step
  bool graphics = false;                         // the host's graphics-enabled flag
  int threads = 0;         // threads a step may keep busy; 0: every core the process may use
  int linalg_threads = 0;  // the linear-algebra library's threads in a large fit; 0: not set
  bool step_failed_by_host = false;  // a host service reported an error the step must end with
  int step_host_code = 0;  // that error's code when it is not kRcHostFailure (a data set's: 1008)
  int worst_exit = 0;
  int step_number = 0;  // 1-based count of the steps run so far
  int step_line = 0;    // line of the statement that opened the current step
  // When set, maps the code a step ended with before its outputs are kept or
  // discarded (a sharded run whose range of a step's BY groups is empty).
  std::function<int(int code)> step_code_filter;
};

// The host's standard numeric missing value: a quiet NaN whose payload marks it
// as a missing value (distinct from the canonical NaN).
constexpr uint64_t kMissingBits = 0x7ff800000000002eULL;
double standard_missing();

Session& session();

// Writes "SEVERITY GROUP-NUMBER: text" to the log (stderr unless redirected).
void log_line(Severity sev, int group, int number, const std::string& text);
// A plain log line with no message number (traces, notes of the host).
void log_plain(const std::string& text);
// Redirects the log (tests); null restores stderr.
void log_redirect(std::function<void(const std::string&)> sink);

// Message catalog lookup: the text of (group, number) or null, and its severity.
const std::string* catalog_text(int group, int number, Severity* sev = nullptr);
// Issues (group, number) with printf-style substitution of up to two arguments.
void issue(int group, int number, const std::vector<vm::MsgArg>& args = {});
// Formats the catalog text of (group, number) with the arguments.
std::string format_message(int group, int number, const std::vector<vm::MsgArg>& args);

// Hooks run at the start and the end of every step (for instance to drop the
// data sets read and the output data sets not closed). `failed` is true when
// the step ended with a failing code or was cut short.
struct StepHooks {
  std::function<void()> begin;
  std::function<void(bool failed)> end;
};
// Returns a handle for remove_step_hooks (hooks that capture short-lived state).
int add_step_hooks(StepHooks hooks);
void remove_step_hooks(int handle);

}  // namespace vmh
