// The `velmarik` command: velmarik run FILE|- [options], velmarik help [STATEMENT].
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/shard_commands.h"
#include "runtime/core/cpus.h"
#include "runtime/core/host_core.h"
#include "runtime/core/input_file.h"
#include "runtime/core/loader.h"
#include "runtime/core/progress.h"
#include "runtime/core/report_hooks.h"
#include "runtime/core/text.h"
#include "runtime/dataset/output_file.h"
#include "runtime/dataset/replace.h"
#include "runtime/program/program.h"
#include "runtime/program/runner.h"
#include "runtime/report/report.h"
#include "runtime/report/report_writer.h"
#include "runtime/report/table_files.h"
#include "runtime/services/services.h"
#include "runtime/shard/shard.h"

namespace fs = std::filesystem;
using vmh::upper;

namespace {

// Turns the command line into one action: a help text, the version, a merge, a slurm submission or
// a run. For a run, parse_run collects the arguments into Options and checks them before any work
// starts, and main prints the UsageError it may throw. run_command then fills the shared
// vmh::Session, loads the procedure module, passes the program's items to the runner and writes
// the requested outputs. The session must be complete before the module is loaded, and the outputs
// come after the last step. run_shard_or_whole wraps this and closes a sharded run with its
// manifest.
constexpr const char* kVersion = "0.1.0";
constexpr const char* kModuleFile = "libvelmarik_module.so";
constexpr const char* kCatalogFile = "velmarik.msg";

// Exit statuses.
constexpr int kExitOk = 0;
// Also returned when the steps succeeded but a table, graph, listing, HTML or manifest output
// could not be written.
constexpr int kExitStepFailed = 1;
// Also covers failures before the first step: a shard that cannot begin, a library that cannot be
// assigned, a module that does not load.
constexpr int kExitUsage = 2;

const char* kHelp =
    "Usage: velmarik run FILE|- [options]\n"
    "       velmarik help [STATEMENT]\n"
    "       velmarik split FILE --shards K [--lib NAME=DIR] [--set NAME=VALUE]\n"
    "       velmarik merge FILE --shards K [--keep-parts] [--no-listing]\n"
    "       velmarik slurm FILE --shards K [--partition P --time T --mem M --cpus C]\n"
    "                      [--dry-run] [--keep-parts] [run options]\n"
    "\n"
    "Runs the procedure steps of a program file (- reads the program from standard\n"
    "input). The log goes to standard error, the listing to standard output.\n"
    "`velmarik help` lists the statements; `velmarik help model` prints one.\n"
    "`velmarik split` finds each step's BY groups once and writes FILE's split\n"
    "file (FILE.split.json beside it): where each of K shards' share of every\n"
    "DATA= set lies, so that shard I reads only its own records.\n"
    "`velmarik merge` joins the parts of the shards into the outputs of one run\n"
    "and then removes the parts and manifests (--keep-parts keeps them);\n"
    "`velmarik merge --help` and `velmarik slurm --help` describe the two.\n"
    "\n"
    "Options:\n"
    "  --lib NAME=DIR        assign library NAME to folder DIR\n"
    "  --html FILE           also write a self-contained HTML report with graphs\n"
    "  --graphs DIR          also write every graph as an SVG file into folder DIR\n"
    "  --tables DIR          also write every table as a CSV data set (and sidecar) into DIR\n"
    "  --graphics on|off     produce graphs (default: on with --html or --graphs, off\n"
    "                        otherwise; on needs --html or --graphs)\n"
    "  --set NAME=VALUE      a host setting, such as DEBUG=SYN,SEM or FAILALLOC=N\n"
    "  --threads N           fit up to N BY groups and draw the report's graphs on up\n"
    "                        to N threads at once (default: VELMARIK_THREADS, else\n"
    "                        the CPUs the process may use: its affinity mask, cgroup\n"
    "                        quota and SLURM_CPUS_PER_TASK, the smallest of them);\n"
    "                        the output is the same for every N\n"
    "  --linalg-threads N    threads of the linear-algebra library in a fit of 1000\n"
    "                        or more points (default: the CPUs the process may use;\n"
    "                        1 in a shard); outputs are byte for byte the same for\n"
    "                        the same N, and agree to about 1e-7 otherwise\n"
    "  --no-listing          do not write the listing to standard output\n"
    "  --shard I/K           run shard I (0 to K-1) of K: a range of each step's BY\n"
    "                        groups, written as parts for `velmarik merge`\n"
    "  --module PATH         the procedure module to load\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Exit status: 0 when every step succeeded, 1 when some step failed,\n"
    "2 for a usage error or an unreadable program file.\n";

struct Options {
  std::string program;
  std::vector<std::pair<std::string, std::string>> libs;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string html;
  std::string graphs;  // folder of the graph files
  std::string tables;  // folder of the table data sets
  int graphics = -1;   // -1: default
  bool listing = true;
  std::string module;
  vmh::shard::Spec shard;
  int threads = 0;         // 0: VELMARIK_THREADS, else the CPUs the process may use
  int linalg_threads = 0;  // 0: the CPUs the process may use; 1 in a shard
  int split = 0;           // velmarik split: the shard count
};

// Not derived from std::exception, so only a handler that names this type catches it. The one in
// main surrounds parse_run alone; code that runs later must report errors through its return
// status instead.
struct UsageError {
  std::string what;
};

// Accepts 1 to 32 letters, digits or underscores, not starting with a digit: my_lib2 passes, 2lib
// and my-lib do not.
bool valid_name(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Splits at the first '=' only, so the value may itself contain '=' or be empty: "in=/data/a=b"
// gives IN and "/data/a=b". The name is stored in upper case, so later lookups need not care how
// it was typed.
std::pair<std::string, std::string> name_value(const std::string& opt, const std::string& v) {
  size_t eq = v.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError{opt + " expects NAME=VALUE, got '" + v + "'"};
  std::string name = v.substr(0, eq);
  if (!valid_name(name)) throw UsageError{opt + ": '" + name + "' is not a valid name"};
  return {upper(name), v.substr(eq + 1)};
}

// The host settings that --set accepts.
const char* kSettings =
    "the settings are DEBUG (SYN and/or SEM: trace the statement parser), FAILALLOC "
    "(N: make the N-th allocation of every step fail, for testing) and MEMLIMIT (bytes, "
    "with K, M or G: the most memory the run may hold; a larger fit is refused at once)";

bool known_setting(const std::string& name) {
  return name == "DEBUG" || name == "FAILALLOC" || name == "MEMLIMIT";
}

// Refuses a report that the run could not write at its end: a missing
// folder, a symbolic link, device or FIFO given as the report, a folder that
// is not a report written before, or no permission. Nothing is created.
void check_writable(const std::string& opt, const std::string& file) {
  std::error_code ec;
  fs::path p(file);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, ec))
    throw UsageError{opt + ": the folder " + dir.string() + " of " + file + " does not exist"};
  if (std::string what = vmh::ds::not_output_target(p, true); !what.empty())
    throw UsageError{opt + ": " + file + " is " + what + "; give a file name"};
  if (fs::is_directory(p, ec) && !vmh::ods::is_report_folder(p))
    throw UsageError{opt + ": " + file + " is a folder that does not hold a report"};
  const bool exists = fs::exists(p, ec);
  if (access(exists ? p.c_str() : dir.c_str(), W_OK) != 0)
    throw UsageError{opt + ": " + file + " cannot be written (" + std::strerror(errno) + ")"};
}

// Refuses a folder for output files that could not be written: one that
// exists must be a writable folder, one that does not must be creatable.
void check_folder(const std::string& opt, const std::string& folder) {
  std::error_code ec;
  fs::path p(folder);
  if (fs::exists(p, ec)) {
    if (!fs::is_directory(p, ec)) throw UsageError{opt + ": " + folder + " is not a folder"};
    if (access(p.c_str(), W_OK) != 0)
      throw UsageError{opt + ": " + folder + " cannot be written (" + std::strerror(errno) + ")"};
    return;
  }
  // Climbs to the nearest ancestor that exists, since that is where creation would have to begin:
  // for /data/a/b with only /data present, /data is tested. The path is made absolute first so
  // that a relative name climbs through the current folder. The root is its own parent, which is
  // what the last loop condition stops at.
  fs::path parent = fs::absolute(p, ec).parent_path();
  while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path())
    parent = parent.parent_path();
  if (!fs::is_directory(parent, ec) || access(parent.c_str(), W_OK) != 0)
    throw UsageError{opt + ": the folder " + folder + " cannot be created"};
}

// A thread count of --threads or VELMARIK_THREADS: a whole number from 1 to 1024.
int thread_count(const std::string& what, const std::string& v) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would
  // otherwise reject a good number.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // The end pointer must reach the terminating NUL, so "8x" and "4 " are refused; "0" and "1025"
  // fall outside the range.
  if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024)
    throw UsageError{what + " expects a whole number of threads from 1 to 1024, got '" + v + "'"};
  return static_cast<int>(n);
}

// Parses the arguments after `run`. Options may come before or after FILE and
// take their value as the next argument or after '='.
Options parse_run(const std::vector<std::string>& args) {
  Options o;
  bool have_program = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-" || a.empty() || a[0] != '-') {
      if (have_program) throw UsageError{"more than one program file given ('" + a + "')"};
      o.program = a;
      have_program = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    size_t eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    auto take = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (a == "--lib") {
      o.libs.push_back(name_value(a, take()));
    } else if (a == "--set") {
      o.settings.push_back(name_value(a, take()));
    } else if (a == "--html") {
      o.html = take();
      if (o.html.empty()) throw UsageError{"--html needs a file name"};
    } else if (a == "--tables") {
      o.tables = take();
      if (o.tables.empty()) throw UsageError{"--tables needs a folder name"};
    } else if (a == "--graphs") {
      o.graphs = take();
      if (o.graphs.empty()) throw UsageError{"--graphs needs a folder name"};
    } else if (a == "--graphics") {
      std::string v = take();
      if (v == "on")
        o.graphics = 1;
      else if (v == "off")
        o.graphics = 0;
      else
        throw UsageError{"--graphics expects on or off, got '" + v + "'"};
    } else if (a == "--threads") {
      o.threads = thread_count("--threads", take());
    } else if (a == "--linalg-threads") {
      o.linalg_threads = thread_count("--linalg-threads", take());
    } else if (a == "--module") {
      o.module = take();
    } else if (a == "--shard") {
      std::string why;
      if (!vmh::shard::parse_spec(take(), &o.shard, &why)) throw UsageError{why};
    } else if (a == "--no-listing" && !inline_value) {
      o.listing = false;
    } else {
      throw UsageError{"unknown option '" + args[i] + "'"};
    }
  }
  if (!have_program) throw UsageError{"no program file given"};
  if (o.threads == 0)
    if (const char* env = std::getenv("VELMARIK_THREADS"); env && *env)
      o.threads = thread_count("VELMARIK_THREADS", env);
  const int cpus = vmh::allowed_cpus().cpus;
  if (o.threads == 0) o.threads = cpus;
  // The library's own default is every core of the machine, whatever the
  // process was given; its sums round differently with another thread count,
  // so it follows the process's share and not --threads, which changes no
  // byte. A shard fixes it at one thread unless told otherwise, so that
  // shards given different shares of a machine write the same bytes.
  if (o.linalg_threads == 0) o.linalg_threads = o.shard.count > 0 ? 1 : cpus;
  if (o.graphics == 1 && o.html.empty() && o.graphs.empty())
    throw UsageError{"--graphics on needs --html FILE or --graphs DIR: graphs appear only there"};
  if (!o.html.empty()) check_writable("--html", o.html);
  if (!o.graphs.empty()) check_folder("--graphs", o.graphs);
  if (!o.tables.empty()) check_folder("--tables", o.tables);
  if (o.shard.count > 0 && o.program == "-")
    throw UsageError{"--shard needs a program file (the merge reads it again)"};
  for (const auto& s : o.settings) {
    // A module given with --module may read settings of its own.
    if (o.module.empty() && !known_setting(s.first))
      throw UsageError{"unknown setting '" + s.first + "' for --set; " + kSettings};
    if (s.first == "FAILALLOC") {
      char* end = nullptr;
      long n = std::strtol(s.second.c_str(), &end, 10);
      if (s.second.empty() || *end != '\0' || n <= 0)
        throw UsageError{"FAILALLOC expects a positive whole number, got '" + s.second + "'"};
    }
    if (s.first == "MEMLIMIT") {
      char* end = nullptr;
      const double v = std::strtod(s.second.c_str(), &end);
      const bool suffix = *end != '\0' && std::strchr("KkMmGg", *end) && end[1] == '\0';
      if (s.second.empty() || end == s.second.c_str() || !(v > 0) || (*end != '\0' && !suffix))
        throw UsageError{"MEMLIMIT expects a number of bytes, with K, M or G, got '" + s.second +
                         "'"};
    }
  }
  return o;
}

// Follows the Linux link to the running executable, so the result does not depend on the current
// folder or PATH. An empty path signals failure, and the callers then fall back to the bare file
// name.
fs::path exe_dir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p.parent_path();
}

// The first of the candidates that exists; else the first candidate.
std::string first_existing(const std::vector<fs::path>& candidates) {
  std::error_code ec;
  for (const auto& c : candidates)
    if (!c.empty() && fs::exists(c, ec)) return c.string();
  // Returning a candidate that does not exist lets the later error message name a concrete path.
  return candidates.empty() ? std::string() : candidates.front().string();
}

// The module and the catalog lie beside the command in the build tree, and in
// ../lib/velmarik and ../share/velmarik once installed.
std::string default_module() {
  const fs::path dir = exe_dir();
  if (dir.empty()) return kModuleFile;
  // For a command in /opt/v/bin this tries /opt/v/bin first and then /opt/v/lib/velmarik.
  return first_existing({dir / kModuleFile, dir.parent_path() / "lib" / "velmarik" / kModuleFile});
}

// Used by run_command and also handed to the merge command by main.
std::string default_catalog() {
  const fs::path dir = exe_dir();
  if (dir.empty()) return kCatalogFile;
  return first_existing(
      {dir / kCatalogFile, dir.parent_path() / "share" / "velmarik" / kCatalogFile});
}

// Passes the string's own buffer. Temporary strings work inside an issue call because they live
// until that full expression ends; do not keep the result longer than the string.
vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

// Reads the program; false (message issued) when it cannot be read.
bool read_program_text(const std::string& name, std::string* text) {
  if (name == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      vmh::issue(vmh::kHostGroup, vmh::msg::kProgramUnreadable,
                 {text_arg("(standard input)"), text_arg("read error")});
      return false;
    }
    return true;
  }
  // Only a regular file is read (a FIFO would wait, a device never end);
  // a program from a pipe is given as -.
  std::string why;
  bool not_regular = false;
  if (!vmh::read_regular(name, text, &why, &not_regular)) {
    if (not_regular)
      why = "it is " + why + ", not a regular file" +
            (why == "a FIFO" ? "; give - to read a program from a pipe" : "");
    vmh::issue(vmh::kHostGroup, vmh::msg::kProgramUnreadable, {text_arg(name), text_arg(why)});
    return false;
  }
  return true;
}

// A program is text: a NUL byte, or many control characters near its start,
// mean a binary file given by mistake; running it would only give confusing
// syntax errors. Empty when the text is fine, else what was found.
std::string binary_content(const std::string& text) {
  // The whole text is searched for NUL, while the control character test samples at most the first
  // 4096 bytes.
  if (text.find('\0') != std::string::npos) return "it holds NUL bytes";
  size_t n = std::min<size_t>(text.size(), 4096), control = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Usual white space is exempt and DEL (0x7f) counts. Bytes from 0x80 up do not count, so UTF-8
    // text passes.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || c == 0x7f)
      ++control;
  }
  // More than a tenth is too many: in a full sample of 4096 bytes, 409 control characters pass
  // (4090) and 410 do not (4100).
  if (n > 0 && control * 10 > n) return "it holds many control characters";
  return std::string();
}

// A token the host hands to every step entry call; the module passes it on
// unchanged with the step-record allocation.
int g_step_token = 0;

int run_command(const Options& o) {
  vmh::Session& s = vmh::session();
  if (o.split > 0) {
    std::string why;
    if (!vmh::shard::split_begin(o.program, o.split, &why)) {
      std::fprintf(stderr, "velmarik split: %s\n", why.c_str());
      return kExitStepFailed;
    }
  }
  if (o.shard.count > 0) {
    vmh::shard::spec() = o.shard;
    std::string why;
    if (!vmh::shard::begin(o.program, &why)) {
      std::fprintf(stderr, "velmarik: %s\n", why.c_str());
      return kExitUsage;
    }
  }

  std::string catalog = default_catalog();
  std::vector<std::string> problems;
  if (!vmh::catalog_load(catalog, &problems))
    vmh::log_plain("WARNING: the message catalog " + catalog + " cannot be read.");
  for (const auto& p : problems) vmh::log_plain("WARNING: message catalog: " + p);

  for (const auto& kv : o.settings) s.settings[kv.first] = kv.second;
  s.threads = o.threads;
  s.graphics = o.graphics >= 0 ? o.graphics == 1 : !o.html.empty() || !o.graphs.empty();

  std::error_code ec;
  s.libraries["WORK"] = fs::current_path(ec);
  vmh::issue(vmh::kHostGroup, vmh::msg::kWorkFolder, {text_arg(s.libraries["WORK"].string())});
  for (const auto& kv : o.libs)
    if (!vmh::assign_library(kv.first, kv.second, fs::current_path(ec))) return kExitUsage;

  std::string text;
  if (!read_program_text(o.program, &text)) return kExitUsage;
  if ((o.shard.count > 0 || o.split > 0) && !vmh::shard::program_read(text)) return kExitStepFailed;
  if (o.shard.count > 0) {
    vmh::shard::RunOptions run_options;
    run_options.graphics = s.graphics;
    run_options.settings = o.settings;
    std::sort(run_options.settings.begin(), run_options.settings.end());
    run_options.linalg_threads = o.linalg_threads;
    vmh::shard::set_run_options(run_options);
  }
  vmh::ods_set_run_info(o.program, text, kVersion);
  if (std::string why = binary_content(text); !why.empty()) {
    vmh::issue(vmh::kHostGroup, vmh::msg::kProgramNotText,
               {text_arg(o.program == "-" ? "(standard input)" : o.program), text_arg(why)});
    return kExitUsage;
  }
  s.program_dir =
      o.program == "-" ? fs::current_path(ec) : fs::absolute(fs::path(o.program), ec).parent_path();

  std::string module_path = o.module.empty() ? default_module() : o.module;
  // The module's linear-algebra library reads its thread count when it is
  // loaded; the module then takes that count as its largest.
  s.linalg_threads = o.linalg_threads;
  const std::string library_threads = std::to_string(o.linalg_threads);
  ::setenv("OPENBLAS_NUM_THREADS", library_threads.c_str(), 1);
  ::setenv("OMP_NUM_THREADS", library_threads.c_str(), 1);
  vm::ServiceTable* table = vmh::service_table();
  vmh::LoadedModule module;
  int number = 0;
  std::string error;
  if (!vmh::load_module(module_path, table, &s, &module, &number, &error)) {
    if (number == vmh::msg::kModuleEntry)
      vmh::issue(vmh::kHostGroup, number, {text_arg(module_path)});
    else
      vmh::issue(vmh::kHostGroup, number, {text_arg(module_path), text_arg(error)});
    return kExitUsage;
  }

  // The report is rendered as the run goes when nothing else is written
  // from the whole document at the end (graph files, table data sets, a
  // shard's document for the merge).
  if (o.shard.count == 0 && !o.html.empty() && o.tables.empty() &&
      (o.graphs.empty() || !s.graphics))
    vmh::ods_stream_html(o.html, o.listing ? &std::cout : nullptr);
  // Without a report, the listing goes out the same way.
  if (o.shard.count == 0 && o.html.empty() && o.tables.empty() && (o.graphs.empty() || !s.graphics))
    vmh::ods_stream_sections(o.listing ? &std::cout : nullptr, {});
  // A shard writes its document (for the merge) and its listing as its
  // sections end.
  if (o.shard.count > 0 && !vmh::shard::stream_document(o.listing ? &std::cout : nullptr, &error)) {
    std::fprintf(stderr, "velmarik: %s\n", error.c_str());
    vmh::unload_module(&module);
    return kExitUsage;
  }

  std::vector<vmh::ProgramItem> items = vmh::read_program(text);
  const vmh::StepEntry entry = module.entry;
  // A progress line only where a person watches: never in a file or a pipe.
  const char* term = std::getenv("TERM");
  if (isatty(STDERR_FILENO) && !(term && std::strcmp(term, "dumb") == 0))
    vmh::progress_attach(STDERR_FILENO);
  int status = vmh::run_items(
      items, [table, entry] { entry(table, table->context, &vmh::session(), &g_step_token); });

  auto& hooks = vmh::report_hooks();
  // Graph files first, so that the listing can say where each graph went.
  // A shard's tables, graphs and report are written by the merge, for the
  // whole program.
  if (o.shard.count > 0)
    vmh::shard::set_report_targets(o.html, s.graphics ? o.graphs : "", o.tables);
  if (o.shard.count == 0 && !o.tables.empty()) {
    int files = 0;
    std::string why;
    if (vmh::ods_write_tables(vmh::ods::report(), o.tables, &files, &why)) {
      vmh::issue(vmh::kHostGroup, vmh::msg::kTablesWritten,
                 {vm::arg_int(files), text_arg(o.tables)});
    } else {
      vmh::issue(vmh::kHostGroup, vmh::msg::kTablesFailed, {text_arg(o.tables), text_arg(why)});
      status = kExitStepFailed;
    }
  }
  if (o.shard.count == 0 && !o.graphs.empty() && s.graphics) {
    std::string why = "no graph writer is available";
    int count = 0;
    if (hooks.write_graphs && hooks.write_graphs(o.graphs, &count, &why)) {
      vmh::issue(vmh::kHostGroup, vmh::msg::kGraphsWritten,
                 {vm::arg_int(count), text_arg(o.graphs)});
    } else {
      vmh::issue(vmh::kHostGroup, vmh::msg::kGraphsFailed, {text_arg(o.graphs), text_arg(why)});
      status = kExitStepFailed;
    }
  }
  if (o.listing && hooks.write_listing) {
    errno = 0;
    hooks.write_listing(std::cout);
    std::cout.flush();
    if (!std::cout) {
      const std::string why = errno != 0 ? std::strerror(errno) : "write error";
      vmh::issue(vmh::kHostGroup, vmh::msg::kListingFailed, {text_arg(why)});
      status = kExitStepFailed;
    }
  }
  if (o.shard.count == 0 && !o.html.empty()) {
    std::string why = "no report writer is available", where = o.html;
    if (hooks.write_html && hooks.write_html(o.html, &where, &why)) {
      vmh::issue(vmh::kHostGroup, vmh::msg::kHtmlWritten, {text_arg(where)});
    } else {
      vmh::issue(vmh::kHostGroup, vmh::msg::kHtmlFailed, {text_arg(o.html), text_arg(why)});
      status = kExitStepFailed;
    }
  }
  vmh::unload_module(&module);
  // A split ends well when it wrote the split file: the steps' own errors
  // are the shards' to report.
  if (o.split > 0) {
    std::string why;
    if (vmh::shard::split_finish(&why)) return kExitOk;
    std::fprintf(stderr, "velmarik split: %s\n", why.c_str());
    return kExitStepFailed;
  }
  return status == 0 ? kExitOk : kExitStepFailed;
}

// velmarik split FILE --shards K [--lib ...] [--set ...] [--module ...]: the
// steps run without fitting or writing anything, and the split file records
// where each shard's share of every DATA= set lies.
int split_command(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  int count = 0;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      std::string name;
      if (args[i] != "--shards" && args[i].rfind("--shards=", 0) != 0) {
        if (args[i] == "--html" || args[i] == "--graphs" || args[i] == "--tables" ||
            args[i] == "--graphics" || args[i] == "--shard" || args[i].rfind("--html=", 0) == 0 ||
            args[i].rfind("--graphs=", 0) == 0 || args[i].rfind("--tables=", 0) == 0 ||
            args[i].rfind("--graphics=", 0) == 0 || args[i].rfind("--shard=", 0) == 0)
          throw UsageError{"velmarik split writes only the split file; " + args[i] +
                           " is an option of the shards"};
        rest.push_back(args[i]);
        continue;
      }
      const std::string v = vmcli::option_value(args, &i, &name);
      std::string why;
      if (!vmh::shard::parse_count(v, &count, &why)) throw UsageError{why};
    }
    if (count == 0) throw UsageError{"--shards K is required"};
    Options o = parse_run(rest);
    if (o.program == "-") throw UsageError{"velmarik split needs a program file, not -"};
    o.split = count;
    o.listing = false;
    o.graphics = 0;
    return run_command(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "velmarik split: %s\nTry 'velmarik --help'.\n", e.what.c_str());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmarik split: %s\nTry 'velmarik --help'.\n", e.what());
    return kExitUsage;
  }
}

// A sharded run ends with the shard's manifest, which records its exit status.
int run_shard_or_whole(const Options& o) {
  int status = run_command(o);
  if (o.shard.count == 0) return status;
  std::string why;
  const std::string who = vmh::shard::shard_name(o.shard.index, o.shard.count);
  if (!vmh::shard::finish(&status, &why)) {
    vmh::issue(vmh::shard::kGroup, 6, {text_arg(who), text_arg(why)});
    if (status == kExitOk) status = kExitStepFailed;
  } else {
    const std::string path = vmh::shard::manifest_path(std::filesystem::absolute(o.program),
                                                       o.shard.index, o.shard.count)
                                 .string();
    vmh::issue(vmh::shard::kGroup, 7, {text_arg(who), text_arg(path)});
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  // `merge` and `slurm` have help texts of their own.
  const bool own_help = args[0] == "merge" || args[0] == "slurm";
  for (const auto& a : args) {
    if ((a == "--help" || a == "-h") && !own_help) {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("velmarik %s\n", kVersion);
      return kExitOk;
    }
  }
  if (args[0] == "help") return vmcli::help_command({args.begin() + 1, args.end()});
  // An interrupted run or merge removes its temporary files and exits
  // 128 + signal. A closed standard output ends the listing, not the run:
  // writes to it fail instead of killing the process.
  vmh::ds::install_interrupt_cleanup();
  std::signal(SIGPIPE, SIG_IGN);
  if (args[0] == "merge")
    return vmcli::merge_command({args.begin() + 1, args.end()}, default_catalog());
  if (args[0] == "slurm") return vmcli::slurm_command({args.begin() + 1, args.end()});
  if (args[0] == "split") return split_command({args.begin() + 1, args.end()});
  if (args[0] != "run") {
    std::fprintf(stderr, "velmarik: unknown command '%s'\nTry 'velmarik --help'.\n",
                 args[0].c_str());
    return kExitUsage;
  }
  Options o;
  try {
    o = parse_run(std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "velmarik: %s\nTry 'velmarik --help'.\n", e.what.c_str());
    return kExitUsage;
  }
  return run_shard_or_whole(o);
}
