// velmarik slurm PROG --shards K: a Slurm job array of K shards and a merge job
// that runs when every shard has ended and checks them. The two batch scripts are plain
// so that a cluster's administrator can read and adapt them; they are written
// beside the program, submitted with sbatch, and the job ids printed.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/shard_commands.h"
#include "runtime/shard/manifest.h"
#include "runtime/shard/shard.h"
#include "runtime/shard/split.h"

namespace vmcli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSlurmHelp =
    "Usage: velmarik slurm PROG --shards K [options] [run options]\n"
    "\n"
    "First runs `velmarik split PROG --shards K`, which finds every step's BY\n"
    "groups once and writes PROG.split.json, so that each task reads only its\n"
    "share of the inputs. Then writes two batch scripts beside PROG and submits\n"
    "them with sbatch: a job\n"
    "array of K tasks, task I running `velmarik run PROG --shard I/K`, and a\n"
    "merge job that runs `velmarik merge PROG --shards K` once every task has\n"
    "ended, however it ended (afterany): the merge checks each shard itself and\n"
    "names every one that is missing or failed. Prints the job ids.\n"
    "\n"
    "Options:\n"
    "  --shards K          the number of shards (array tasks)\n"
    "  --partition P       the Slurm partition\n"
    "  --time T            the time limit of each task (Slurm's forms: 30, 2:00:00)\n"
    "  --mem M             the memory of each task (Slurm's forms: 500M, 4G)\n"
    "  --cpus C            CPUs per task (default 1); each task runs with\n"
    "                      --threads C --linalg-threads C\n"
    "  --merge-mem M       the memory of the merge job (default: --mem)\n"
    "  --merge-time T      the time limit of the merge job (default: --time)\n"
    "  --job-name NAME     the jobs' name (default: velmarik-PROG; the merge's\n"
    "                      gets -merge)\n"
    "  --log-dir DIR       where Slurm's output files go (default: beside PROG)\n"
    "  --throttle N        at most N tasks of the array at once\n"
    "  --account A, --qos Q, --constraint C\n"
    "                      passed on to both jobs\n"
    "  --sbatch-arg ARG    any other sbatch option for both jobs, such as\n"
    "                      --sbatch-arg=--exclusive (repeatable)\n"
    "  --parsable          print only the two job ids, array then merge, on one line\n"
    "  --resubmit          submit again only the shards whose manifest is missing or\n"
    "                      records a failure, as an array, with a new merge job\n"
    "                      (the split file of the first submission stays)\n"
    "  --dry-run           print the scripts and the sbatch commands; split and\n"
    "                      submit nothing\n"
    "  --no-split          write no split file: every task reads its inputs whole\n"
    "                      (a split file left from before is removed)\n"
    "  --keep-parts        the merge keeps the parts and manifests it joined\n"
    "Run options passed on to every shard: --lib, --set, --graphics, --module,\n"
    "--html, --graphs, --tables. A shard writes no listing (its log is in\n"
    "PROG.part-I-of-K.log); the merge writes the listing of the whole program\n"
    "to its .out file and its log to its .log file.\n";

// Filled by parse and then only read by the script builders and the submission. An empty string or
// path means the option was not given: its directive is left out or a default takes its place.
struct SlurmOptions {
  fs::path program;  // absolute: where the scripts and the job output go
  fs::path given;    // as given: the jobs start in this folder (--chdir)
  int count = 0;
  // Kept as text because the values are copied into directives and command lines and never
  // calculated with; parse has checked their form.
  std::string partition, time, mem, cpus, merge_mem, merge_time, job_name, throttle;
  fs::path log_dir;
  std::vector<std::string> sbatch_args;  // for both jobs: --account=, --qos=, ... as given
  bool dry_run = false;
  bool keep_parts = false;
  bool parsable = false;
  bool resubmit = false;
  bool no_split = false;
  // Names and values alternate as separate words, so each is quoted by itself when the script is
  // written.
  std::vector<std::string> run_args;    // passed on to `velmarik run`
  std::vector<std::string> split_args;  // passed on to `velmarik split`
};

// Status 2 marks a refused command line; slurm_command returns 1 when splitting, writing or
// submitting fails.
int usage(const std::string& what) {
  std::fprintf(stderr, "velmarik slurm: %s\nTry 'velmarik slurm --help'.\n", what.c_str());
  return 2;
}

// Makes one shell word of s, for the batch scripts, the printed commands and the popen command
// line. Words made only of letters, digits and a few harmless signs stay bare, which keeps the
// scripts readable.
std::string quote(const std::string& s) {
  // An empty string has to be quoted, since a bare one would vanish from the command line and
  // shift the words after it.
  bool plain = !s.empty();
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string("/._-=:,+@%").find(c) != std::string::npos))
      plain = false;
  if (plain) return s;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// An #SBATCH line. sbatch reads the value of such a line as the shell reads
// one word in double quotes, so any path (blanks included) can be given
// there; a double quote, a backslash or a line end cannot, and is refused
// before anything is written.
std::string directive(const std::string& option, const std::string& value) {
  return "#SBATCH " + option + "=\"" + value + "\"\n";
}

// Tests a value that directive will put in double quotes. Blanks pass, so a folder such as
// "/data/my runs" is accepted here though directive_value would refuse it.
bool directive_safe(const std::string& v) {
  for (char c : v)
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '$' || c == '`') return false;
  return true;
}

// A value that goes into an #SBATCH line as one word: no blanks, quotes or
// line ends.
bool directive_value(const std::string& v) {
  // Empty is refused because header leaves out a directive whose value is empty, and the option
  // would then be dropped without a word.
  if (v.empty()) return false;
  for (char c : v)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '\\')
      return false;
  return true;
}

// The full path of the running executable, so that the jobs start this same program whatever PATH
// a compute node has. If the link cannot be read, the bare name is left for the script's shell to
// look up.
fs::path self_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("velmarik") : p;
}

fs::path log_folder(const SlurmOptions& o) {
  // A relative --log-dir is resolved against the folder the command was started in, so the
  // directives name the log files by full path.
  return o.log_dir.empty() ? o.program.parent_path() : fs::absolute(o.log_dir);
}

// The opening lines common to both scripts. The caller passes time and memory because the merge
// may have its own. sbatch stops reading #SBATCH lines at the first command, so callers must add
// their further directives before writing the exec line.
std::string header(const SlurmOptions& o, const std::string& job, const std::string& time,
                   const std::string& mem) {
  std::ostringstream s;
  s << "#!/bin/bash\n";
  s << directive("--job-name", job);
  // The jobs start where this command was started, which keeps the relative paths in o.given and
  // o.run_args valid.
  s << directive("--chdir", fs::current_path().string());
  if (!o.partition.empty()) s << directive("--partition", o.partition);
  if (!time.empty()) s << directive("--time", time);
  if (!mem.empty()) s << directive("--mem", mem);
  // These are complete options already, quoted by parse where needed, so they bypass directive.
  for (const auto& a : o.sbatch_args) s << "#SBATCH " << a << "\n";
  return s.str();
}

// One default used in three places: the CPUs requested and both thread counts of the run, which
// therefore agree.
std::string cpus_of(const SlurmOptions& o) { return o.cpus.empty() ? "1" : o.cpus; }

// `indices` empty: every shard; else the array's task list ("1,5,7").
std::string shards_script(const SlurmOptions& o, const std::string& job,
                          const std::string& indices) {
  const std::string stem = o.program.stem().string();
  const std::string k = std::to_string(o.count);
  std::ostringstream s;
  s << header(o, job, o.time, o.mem);
  // %A_%a: a task run again does not overwrite the log of the one that failed.
  s << directive("--output", (log_folder(o) / (stem + ".part-%a-of-" + k + ".%A_%a.out")).string());
  // Task numbers are shard numbers and start at 0: with 8 shards the whole array is "0-7".
  std::string array = indices.empty() ? "0-" + std::to_string(o.count - 1) : indices;
  // Slurm's limit on tasks running at once follows a percent sign: "0-7" with a throttle of 2
  // becomes "0-7%2".
  if (!o.throttle.empty()) array += "%" + o.throttle;
  s << directive("--array", array);
  s << directive("--cpus-per-task", cpus_of(o));
  s << "\n# Task I runs shard I of " << o.count << ": its range of every step's BY groups,\n"
    << "# written as parts beside the output data sets, and a manifest and a log\n"
    << "# beside the program. Its threads are those of its allocation.\n";
  // exec replaces the shell, so the task's exit status is that of velmarik itself. The task id is
  // left for the shell to fill in when the task runs: task 3 of 8 gets --shard "3/8". A
  // resubmitted array still divides by the full count, so each shard keeps its share.
  s << "exec " << quote(self_path().string()) << " run " << quote(o.given.string())
    << " --shard \"$SLURM_ARRAY_TASK_ID/" << o.count << "\" --no-listing --threads " << cpus_of(o)
    << " --linalg-threads " << cpus_of(o);
  for (const auto& a : o.run_args) s << ' ' << quote(a);
  s << "\n";
  return s.str();
}

std::string merge_script(const SlurmOptions& o, const std::string& job) {
  const std::string stem = o.program.stem().string();
  std::ostringstream s;
  // Without settings of its own the merge takes the time and memory of a shard; if those are empty
  // too, no directive is written and the cluster's defaults apply.
  s << header(o, job + "-merge", o.merge_time.empty() ? o.time : o.merge_time,
              o.merge_mem.empty() ? o.mem : o.merge_mem);
  // %j is the merge's job id, so a later merge job does not overwrite these two files. Splitting
  // them keeps log messages out of the listing.
  s << directive("--output", (log_folder(o) / (stem + ".merge.%j.out")).string());
  s << directive("--error", (log_folder(o) / (stem + ".merge.%j.log")).string());
  s << "\n# Runs once every shard has ended, however it ended (--dependency=afterany):\n"
    << "# checks every shard's manifest and parts, names each one that is missing or\n"
    << "# failed, and otherwise joins the parts into the output data sets, each\n"
    << "# replaced as one unit. The listing goes to the .out file, the log to .log.\n";
  s << "exec " << quote(self_path().string()) << " merge " << quote(o.given.string())
    << " --shards " << o.count << (o.keep_parts ? " --keep-parts" : "") << "\n";
  return s.str();
}

// The split command for the options: velmarik split PROG --shards K, with
// the options that decide which data sets the steps read.
std::vector<std::string> split_command_line(const SlurmOptions& o) {
  // The first word is both the file to execute and argv[0]. The dry run prints this same list, so
  // what it shows is what run_split would start.
  std::vector<std::string> args = {self_path().string(), "split", o.given.string(), "--shards",
                                   std::to_string(o.count)};
  args.insert(args.end(), o.split_args.begin(), o.split_args.end());
  return args;
}

// Runs `velmarik split`, its log on standard error; false with *why.
bool run_split(const SlurmOptions& o, std::string* why) {
  // argv holds pointers into these strings, so args must stay alive and unchanged until the child
  // has called execv.
  const std::vector<std::string> args = split_command_line(o);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer; the extra place was reserved above.
  argv.push_back(nullptr);
  // Text still in the buffers goes out now, ahead of anything the split prints.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "cannot start velmarik split";
    return false;
  }
  if (pid == 0) {
    // Its standard output stays clear for --parsable.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  // A signal can interrupt the wait while the split is still running, so EINTR only means waiting
  // again; any other error gives up.
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) {
      *why = "cannot wait for velmarik split";
      return false;
    }
  // A split killed by a signal counts as failed, and so does status 127, with which the child ends
  // when execv cannot start the program.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = "velmarik split failed (its messages are above); nothing was submitted";
    return false;
  }
  return true;
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  // Flushing before the stream is tested lets a late write error, such as a full disk, show in the
  // result. A file that could not be opened gives false as well.
  out.flush();
  return static_cast<bool>(out);
}

// Runs sbatch with `args`; its standard output (the job id with --parsable)
// in *out. False when it could not be run or failed.
bool sbatch(const std::vector<std::string>& args, std::string* out, std::string* why) {
  // popen hands the line to a shell, so every argument is quoted to arrive as one word.
  std::string cmd = "sbatch";
  for (const auto& a : args) cmd.append(" ").append(quote(a));
  // Standard error joins the same pipe, so that the text of a failure can be repeated in *why.
  cmd += " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *why = "cannot run sbatch";
    return false;
  }
  char buf[4096];
  out->clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = ::pclose(p);
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  // st is a wait status, not an exit code. Only a normal end with status 0 goes on to the job id.
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = out->empty() ? "sbatch failed (is Slurm installed and its controller running?)"
                        : "sbatch: " + *out;
    // 127 is the shell's status for a command it cannot find, so this message replaces the general
    // one set just before.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) *why = "sbatch is not installed";
    return false;
  }
  // --parsable prints "id" or "id;cluster".
  size_t semi = out->find(';');
  // "4711;alpha" is cut to "4711", the part a dependency needs.
  if (semi != std::string::npos) out->resize(semi);
  // The id is built into the merge's --dependency option, so anything but digits is refused here.
  if (out->empty() || out->find_first_not_of("0123456789") != std::string::npos) {
    *why = "sbatch printed no job id: " + *out;
    return false;
  }
  return true;
}

// Reads the whole command line or throws std::runtime_error with the text for the user, which
// slurm_command turns into a usage error. Checks that need the complete set of options, such as a
// missing program, come after the loop. Nothing is written or started here.
SlurmOptions parse(const std::vector<std::string>& args) {
  SlurmOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      if (!o.program.empty()) throw std::runtime_error("more than one program file given");
      o.program = a;
      continue;
    }
    // Switches match as whole words only. "--dry-run=1" falls through to the options with values
    // and ends as an unknown option.
    if (a == "--dry-run" || a == "--keep-parts" || a == "--parsable" || a == "--resubmit" ||
        a == "--no-split") {
      (a == "--dry-run"      ? o.dry_run
       : a == "--keep-parts" ? o.keep_parts
       : a == "--parsable"   ? o.parsable
       : a == "--resubmit"   ? o.resubmit
                             : o.no_split) = true;
      continue;
    }
    // Accepted without effect so that run options can be carried over; shards_script adds
    // --no-listing by itself.
    if (a == "--no-listing") continue;  // shards never write one
    std::string name;
    std::string v = option_value(args, &i, &name);
    std::string why;
    // "NAME expects WHAT, got 'VALUE'".
    auto refuse = [&](const char* what) {
      // For "--cpus 0" this gives "--cpus expects a whole number from 1, got '0'". It always
      // throws, so the statements after a call see accepted values only.
      std::string m = name;
      m.append(" expects ").append(what).append(", got '").append(v).append("'");
      throw std::runtime_error(m);
    };
    auto one_word = [&](std::string* field) {
      // When such an option is repeated, the last value wins.
      if (!directive_value(v)) refuse("one word");
      *field = v;
    };
    if (name == "--shards") {
      if (!vmh::shard::parse_count(v, &o.count, &why)) throw std::runtime_error(why);
    } else if (name == "--partition") {
      one_word(&o.partition);
    } else if (name == "--time") {
      one_word(&o.time);
    } else if (name == "--mem") {
      one_word(&o.mem);
    } else if (name == "--merge-mem") {
      one_word(&o.merge_mem);
    } else if (name == "--merge-time") {
      one_word(&o.merge_time);
    } else if (name == "--cpus" || name == "--throttle") {
      // The tests run left to right: by the time std::stoi is called the text is one to six
      // digits, so it can neither throw nor overflow. "0" passes those tests and is refused by the
      // last one.
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) < 1)
        refuse("a whole number from 1");
      (name == "--cpus" ? o.cpus : o.throttle) = v;
    } else if (name == "--account" || name == "--qos" || name == "--constraint") {
      if (v.empty() || !directive_safe(v))
        refuse("a value without quotes, backslashes or line ends");
      // Stored as a finished option with its value in double quotes, so a constraint containing
      // blanks stays one word: --constraint="a b".
      o.sbatch_args.push_back(name);
      o.sbatch_args.back().append("=\"").append(v).append("\"");
    } else if (name == "--sbatch-arg") {
      // The text goes unchanged onto its own #SBATCH line, so a line end inside it would break
      // that line in two.
      if (v.rfind("--", 0) != 0 || v.find_first_of("\n\r") != std::string::npos)
        refuse("one sbatch option such as --exclusive or --gres=gpu:1");
      o.sbatch_args.push_back(v);
    } else if (name == "--job-name") {
      if (v.empty() || !directive_safe(v)) refuse("a name without quotes");
      o.job_name = v;
    } else if (name == "--log-dir") {
      if (v.empty() || !directive_safe(v)) refuse("a folder without double quotes");
      o.log_dir = v;
    } else if (name == "--lib" || name == "--set" || name == "--graphics" || name == "--module" ||
               name == "--html" || name == "--graphs" || name == "--tables") {
      // Paths stay as given, so that the report and the listing name them
      // as a single run does: the jobs start in this folder (--chdir).
      o.run_args.push_back(name);
      o.run_args.push_back(v);
      // The split reads the same data sets the shards read.
      if (name == "--lib" || name == "--set" || name == "--module") {
        // Only options that affect which data sets the steps read go to the split; those for
        // graphics and reports reach the shards alone.
        o.split_args.push_back(name);
        o.split_args.push_back(v);
      }
    } else {
      throw std::runtime_error("unknown option '" + a + "'");
    }
  }
  if (o.program.empty()) throw std::runtime_error("no program file given");
  if (o.count == 0) throw std::runtime_error("--shards K is required");
  if (o.program == "-") throw std::runtime_error("the shards need a program file, not -");
  // The relative form is saved before the path is made absolute: commands name the program as the
  // user did, while scripts, logs and manifests are placed by the absolute path.
  o.given = o.program;
  o.program = fs::absolute(o.program);
  std::error_code ec;
  if (!fs::is_regular_file(o.program, ec))
    throw std::runtime_error("the program file " + o.program.string() + " does not exist");
  // Both paths end up inside double-quoted directives, the folder in --chdir and the program's
  // folder in --output when no --log-dir is given.
  if (!directive_safe(o.program.string()) || !directive_safe(fs::current_path().string()))
    throw std::runtime_error(
        "the program's path and the current folder must not hold double "
        "quotes, backslashes, $ or ` (Slurm's scripts name them)");
  return o;
}

// The shards whose manifest is missing, cannot be read or records a failure.
std::vector<int> shards_to_run_again(const SlurmOptions& o) {
  std::vector<int> out;
  // Going up from 0 gives the list in ascending order without duplicates.
  for (int i = 0; i < o.count; ++i) {
    vmh::shard::Manifest m;
    std::string why;
    // exit_status is looked at only after the manifest was read successfully; an unreadable one
    // selects the shard by itself.
    if (!vmh::shard::read_manifest(vmh::shard::manifest_path(o.program, i, o.count), &m, &why) ||
        m.exit_status != 0)
      out.push_back(i);
  }
  return out;
}

// Turns {1, 5, 7} into "1,5,7", the form --array takes. An empty list gives an empty string, which
// shards_script takes to mean every shard, so slurm_command must return before this when nothing
// is left to run.
std::string index_list(const std::vector<int>& shards) {
  std::string s;
  for (int i : shards) s.append(s.empty() ? "" : ",").append(std::to_string(i));
  return s;
}

}  // namespace

// Settles everything that can be checked first, then splits, writes both scripts, submits the
// array and last the merge, which needs the array's id. Each failure stops the sequence, so no
// later step runs on an incomplete one.
int slurm_command(const std::vector<std::string>& args) {
  // Help is looked for ahead of parsing, so it is shown even when the rest of the command line is
  // wrong.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kSlurmHelp, stdout);
      return 0;
    }
  SlurmOptions o;
  try {
    o = parse(args);
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  const std::string stem = o.program.stem().string();
  std::string job = o.job_name;
  if (job.empty()) {
    job = "velmarik-";
    // Only a name derived from the program is rewritten: "my prog-1" becomes "velmarik-my_prog_1".
    // A name from --job-name is used as given, since parse has checked it.
    for (char c : stem) job += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  std::string indices;
  if (o.resubmit) {
    const std::vector<int> again = shards_to_run_again(o);
    // Stopping here also keeps an empty list from being submitted as the full array.
    if (again.empty()) {
      std::fprintf(stderr,
                   "velmarik slurm: every one of the %d shards has a manifest that records no "
                   "failure; nothing to submit again. Run `velmarik merge %s --shards %d`.\n",
                   o.count, o.given.string().c_str(), o.count);
      return 0;
    }
    indices = index_list(again);
    // With --parsable the standard output must hold nothing but the two job ids.
    if (!o.parsable)
      std::printf("submitting again %zu of %d shards: %s\n", again.size(), o.count,
                  indices.c_str());
  }
  const fs::path dir = o.program.parent_path();
  const fs::path shards_file = dir / (stem + ".shards.sbatch");
  const fs::path merge_file = dir / (stem + ".merge.sbatch");
  // Both texts are built before the dry-run test, so a dry run prints exactly what would be
  // written.
  const std::string shards = shards_script(o, job, indices);
  const std::string merge = merge_script(o, job);
  if (o.dry_run) {
    // The split is shown under the same conditions as it is run further down: not with --no-split
    // and not for a resubmission.
    if (!o.no_split && !o.resubmit) {
      std::cout << "# split first:\n#  ";
      for (const auto& a : split_command_line(o)) std::cout << ' ' << quote(a);
      std::cout << "\n";
    }
    std::cout << "# " << shards_file.string() << "\n"
              << shards << "\n# " << merge_file.string() << "\n"
              << merge << "\n# submitted as:\n"
              << "#   sbatch --parsable " << quote(shards_file.string()) << "\n"
              << "#   sbatch --parsable --dependency=afterany:JOBID " << quote(merge_file.string())
              << "\n";
    return 0;
  }
  std::error_code ec;
  // The shards find their shares in the split file beside the program; a
  // resubmission keeps the one the first submission's shards used.
  if (o.no_split) {
    // A split file that does not exist is no error for this form of remove. It is tested before
    // o.resubmit, so --no-split removes the file on a resubmission too.
    fs::remove(vmh::shard::split_path(o.program), ec);
  } else if (!o.resubmit) {
    std::string why;
    if (!run_split(o, &why)) {
      std::fprintf(stderr, "velmarik slurm: %s\n", why.c_str());
      return 1;
    }
  }
  // Slurm does not create the folder of its output files, so it has to exist before a task starts.
  // The default, the program's own folder, already does.
  if (!o.log_dir.empty()) fs::create_directories(log_folder(o), ec);
  // Both scripts are on disk before the first sbatch, so a write that fails leaves nothing
  // submitted.
  if (!write_file(shards_file, shards) || !write_file(merge_file, merge)) {
    std::fprintf(stderr, "velmarik slurm: cannot write the scripts beside %s\n",
                 o.program.string().c_str());
    return 1;
  }
  std::string array_id, merge_id, why;
  if (!sbatch({"--parsable", shards_file.string()}, &array_id, &why)) {
    std::fprintf(stderr, "velmarik slurm: the shards were not submitted: %s\n", why.c_str());
    return 1;
  }
  // A dependency on the array's id covers all its tasks, so the merge waits for the last of them.
  // afterany lets it start after failed tasks too, and it can then name them.
  if (!sbatch({"--parsable", "--dependency=afterany:" + array_id, merge_file.string()}, &merge_id,
              &why)) {
    // The array is already queued at this point and is left to run, so the message gives its id
    // and the command that does the merge by hand.
    std::fprintf(stderr,
                 "velmarik slurm: the shards are job %s, but the merge was not submitted: %s\n"
                 "Run `velmarik merge %s --shards %d` when they have ended.\n",
                 array_id.c_str(), why.c_str(), o.program.string().c_str(), o.count);
    return 1;
  }
  // Scripts rely on this order, array first and merge second, with one blank between them.
  if (o.parsable)
    std::printf("%s %s\n", array_id.c_str(), merge_id.c_str());
  else
    std::printf("shards: job %s (array %s)\nmerge: job %s\n", array_id.c_str(),
                indices.empty() ? ("0-" + std::to_string(o.count - 1)).c_str() : indices.c_str(),
                merge_id.c_str());
  return 0;
}

}  // namespace vmcli
