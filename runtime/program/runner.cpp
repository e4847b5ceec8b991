// The program runner.
#include "runtime/program/runner.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "runtime/core/host_core.h"
#include "runtime/core/progress.h"
#include "runtime/core/report_hooks.h"
#include "runtime/core/step.h"

namespace vmh {

namespace {

// Carries out the items of a read program one after another and turns the results into host
// messages and an exit status. run_items sends each item to a message, a library assignment or a
// step run. An error or a failed step sets the status to 1, but the items after it still run.
// Steps get their input through the shared session, filled in before run_step is called, because
// the step body takes no arguments.
vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

// "0.25 seconds", with two decimals, or three below 0.1 s.
std::string seconds(double s) {
  char buf[48];
  // With two decimals, 0.004 would read as 0.00, so short times get a third.
  std::snprintf(buf, sizeof buf, s < 0.1 ? "%.3f seconds" : "%.2f seconds", s);
  return buf;
}

// Issues a reader message; true when it is an error.
bool issue_reader_message(const ReaderMessage& m) {
  std::vector<vm::MsgArg> args;
  for (const auto& a : m.args) {
    if (std::holds_alternative<long long>(a))
      args.push_back(vm::arg_int(std::get<long long>(a)));
    else
      args.push_back(text_arg(std::get<std::string>(a)));
  }
  issue(kHostGroup, m.number, args);
  // Starts as Error, so a number for which catalog_text sets no severity counts as an error.
  Severity sev = Severity::Error;
  catalog_text(kHostGroup, m.number, &sev);
  return sev == Severity::Error;
}

}  // namespace

bool assign_library(const std::string& name, const std::string& folder,
                    const std::filesystem::path& base) {
  std::filesystem::path p(folder);
  // An absolute folder ignores base.
  if (p.is_relative()) p = base / p;
  // The error_code overloads report a file system failure as a plain false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(p, ec)) {
    bool exists = std::filesystem::exists(p, ec);
    issue(kHostGroup, exists ? msg::kLibraryNotFolder : msg::kLibraryMissing,
          {text_arg(name), text_arg(folder)});
    return false;
  }
  p = std::filesystem::weakly_canonical(p, ec);
  // Assigning the same name again replaces its earlier folder.
  session().libraries[name] = p;
  issue(kHostGroup, msg::kLibraryAssigned, {text_arg(name), text_arg(p.string())});
  return true;
}

int run_items(const std::vector<ProgramItem>& items, const std::function<void()>& step_body) {
  Session& s = session();
  int status = 0;
  for (const auto& it : items) {
    switch (it.kind) {
      case ProgramItem::Kind::Message:
        if (issue_reader_message(it.message)) status = 1;
        break;
      case ProgramItem::Kind::Library:
        if (!assign_library(it.name, it.folder, s.program_dir)) status = 1;
        break;
      case ProgramItem::Kind::Step: {
        // A step cut short gets no step number, and neither the hooks nor the body see it.
        if (!it.runnable) {
          issue(kHostGroup, msg::kStepNotRun, {vm::arg_int(it.line)});
          status = 1;
          break;
        }
        s.step_statements = it.statements;
        s.step_keyword = it.keyword;
        s.step_line = it.line;
        ++s.step_number;
        if (report_hooks().begin_step)
          report_hooks().begin_step(s.step_number, it.keyword, it.line);
        const auto real_start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        progress_step_begin(s.step_number, it.keyword);
        int code = run_step(step_body);
        progress_step_end();
        const double real =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count();
        // std::clock counts the whole process, so with several threads this can exceed the real
        // time.
        const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        if (report_hooks().end_step) report_hooks().end_step(s.step_number, code);
        if (code_failed(code)) {
          issue(kHostGroup, msg::kStepFailed, {vm::arg_int(it.line), vm::arg_int(code)});
          status = 1;
        } else {
          issue(kHostGroup, msg::kStepEnded, {vm::arg_int(it.line), vm::arg_int(code)});
        }
        issue(kHostGroup, msg::kStepTimes, {text_arg(seconds(real)), text_arg(seconds(cpu))});
        s.step_statements.clear();
        break;
      }
    }
  }
  // worst_exit only rises: a clean program run later in the session does not reset it.
  if (status > s.worst_exit) s.worst_exit = status;
  return status;
}

}  // namespace vmh
