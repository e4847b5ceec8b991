// velmarik slurm PROG --shards K: a Slurm job array of K shards and a merge job
// that runs when every shard has ended well. The two batch scripts are plain
// so that a cluster's administrator can read and adapt them; they are written
// beside the program, submitted with sbatch, and the job ids printed.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/shard_commands.h"
#include "runtime/shard/shard.h"

namespace vmcli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSlurmHelp =
    "Usage: velmarik slurm PROG --shards K [options] [run options]\n"
    "\n"
    "Writes two batch scripts beside PROG and submits them with sbatch: a job\n"
    "array of K tasks, task I running `velmarik run PROG --shard I/K`, and a\n"
    "merge job that runs `velmarik merge PROG --shards K` once every task has\n"
    "ended well (afterok). Prints the job ids.\n"
    "\n"
    "Options:\n"
    "  --shards K          the number of shards (array tasks)\n"
    "  --partition P       the Slurm partition\n"
    "  --time T            the time limit of each task (Slurm's forms: 30, 2:00:00)\n"
    "  --mem M             the memory of each task (Slurm's forms: 500M, 4G)\n"
    "  --cpus C            CPUs per task\n"
    "  --dry-run           print the scripts and the sbatch commands; submit nothing\n"
    "  --keep-parts        the merge keeps the parts and manifests it joined\n"
    "Run options passed on to every shard: --lib, --set, --graphics, --module,\n"
    "--html, --graphs, --tables, --no-listing.\n";

struct SlurmOptions {
  fs::path program;  // absolute: where the scripts and the job output go
  fs::path given;    // as given: the jobs start in this folder (--chdir)
  int count = 0;
  std::string partition, time, mem, cpus;
  bool dry_run = false;
  bool keep_parts = false;
  std::vector<std::string> run_args;  // passed on to `velmarik run`
};

int usage(const std::string& what) {
  std::fprintf(stderr, "velmarik slurm: %s\nTry 'velmarik slurm --help'.\n", what.c_str());
  return 2;
}

std::string quote(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) ||
          std::string("/._-=:,+@%").find(c) != std::string::npos))
      plain = false;
  if (plain) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A value that goes into an #SBATCH line: no blanks, quotes or line ends.
bool directive_value(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '\\')
      return false;
  return true;
}

fs::path self_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("velmarik") : p;
}

std::string header(const SlurmOptions& o, const std::string& job, const fs::path& out) {
  std::ostringstream s;
  s << "#!/bin/bash\n";
  s << "#SBATCH --job-name=" << job << "\n";
  s << "#SBATCH --output=" << out.string() << "\n";
  s << "#SBATCH --chdir=" << fs::current_path().string() << "\n";
  if (!o.partition.empty()) s << "#SBATCH --partition=" << o.partition << "\n";
  if (!o.time.empty()) s << "#SBATCH --time=" << o.time << "\n";
  return s.str();
}

std::string shards_script(const SlurmOptions& o, const std::string& job) {
  const fs::path dir = o.program.parent_path();
  const std::string stem = o.program.stem().string();
  std::ostringstream s;
  s << header(o, job, dir / (stem + ".part-%a-of-" + std::to_string(o.count) + ".out"));
  s << "#SBATCH --array=0-" << o.count - 1 << "\n";
  if (!o.mem.empty()) s << "#SBATCH --mem=" << o.mem << "\n";
  if (!o.cpus.empty()) s << "#SBATCH --cpus-per-task=" << o.cpus << "\n";
  s << "\n# Task I runs shard I of " << o.count << ": its range of every step's BY groups,\n"
    << "# written as parts beside the output data sets, and a manifest beside the program.\n";
  s << "exec " << quote(self_path().string()) << " run " << quote(o.given.string())
    << " --shard \"$SLURM_ARRAY_TASK_ID/" << o.count << "\"";
  for (const auto& a : o.run_args) s << ' ' << quote(a);
  s << "\n";
  return s.str();
}

std::string merge_script(const SlurmOptions& o, const std::string& job) {
  const fs::path dir = o.program.parent_path();
  std::ostringstream s;
  s << header(o, job + "-merge", dir / (o.program.stem().string() + ".merge.out"));
  s << "\n# Runs once every shard has ended well (submitted with --dependency=afterok):\n"
    << "# joins the parts into the output data sets, each replaced as one unit.\n";
  s << "exec " << quote(self_path().string()) << " merge " << quote(o.given.string())
    << " --shards " << o.count << (o.keep_parts ? " --keep-parts" : "") << "\n";
  return s.str();
}

bool write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Runs sbatch with `args`; its standard output (the job id with --parsable)
// in *out. False when it could not be run or failed.
bool sbatch(const std::vector<std::string>& args, std::string* out, std::string* why) {
  std::string cmd = "sbatch";
  for (const auto& a : args) cmd.append(" ").append(quote(a));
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
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = out->empty() ? "sbatch failed (is Slurm installed and its controller running?)"
                        : "sbatch: " + *out;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) *why = "sbatch is not installed";
    return false;
  }
  // --parsable prints "id" or "id;cluster".
  size_t semi = out->find(';');
  if (semi != std::string::npos) out->resize(semi);
  if (out->empty() || out->find_first_not_of("0123456789") != std::string::npos) {
    *why = "sbatch printed no job id: " + *out;
    return false;
  }
  return true;
}

SlurmOptions parse(const std::vector<std::string>& args) {
  SlurmOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      if (!o.program.empty()) throw std::runtime_error("more than one program file given");
      o.program = a;
      continue;
    }
    if (a == "--dry-run") {
      o.dry_run = true;
      continue;
    }
    if (a == "--keep-parts") {
      o.keep_parts = true;
      continue;
    }
    if (a == "--no-listing") {
      o.run_args.push_back(a);
      continue;
    }
    std::string name;
    std::string v = option_value(args, &i, &name);
    std::string why;
    if (name == "--shards") {
      if (!vmh::shard::parse_count(v, &o.count, &why)) throw std::runtime_error(why);
    } else if (name == "--partition" || name == "--time" || name == "--mem" || name == "--cpus") {
      if (!directive_value(v))
        throw std::runtime_error(
            std::string(name).append(" expects one word, got '").append(v).append("'"));
      (name == "--partition" ? o.partition
       : name == "--time"    ? o.time
       : name == "--mem"     ? o.mem
                             : o.cpus) = v;
    } else if (name == "--lib" || name == "--set" || name == "--graphics" || name == "--module" ||
               name == "--html" || name == "--graphs" || name == "--tables") {
      // Paths stay as given, so that the report and the listing name them
      // as a single run does: the jobs start in this folder (--chdir).
      o.run_args.push_back(name);
      o.run_args.push_back(v);
    } else {
      throw std::runtime_error("unknown option '" + a + "'");
    }
  }
  if (o.program.empty()) throw std::runtime_error("no program file given");
  if (o.count == 0) throw std::runtime_error("--shards K is required");
  if (o.program == "-") throw std::runtime_error("the shards need a program file, not -");
  o.given = o.program;
  o.program = fs::absolute(o.program);
  std::error_code ec;
  if (!fs::is_regular_file(o.program, ec))
    throw std::runtime_error("the program file " + o.program.string() + " does not exist");
  return o;
}

}  // namespace

int slurm_command(const std::vector<std::string>& args) {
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
  std::string job = "velmarik-";
  for (char c : stem) job += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  const fs::path dir = o.program.parent_path();
  const fs::path shards_file = dir / (stem + ".shards.sbatch");
  const fs::path merge_file = dir / (stem + ".merge.sbatch");
  const std::string shards = shards_script(o, job);
  const std::string merge = merge_script(o, job);
  if (o.dry_run) {
    std::cout << "# " << shards_file.string() << "\n"
              << shards << "\n# " << merge_file.string() << "\n"
              << merge << "\n# submitted as:\n"
              << "#   sbatch --parsable " << quote(shards_file.string()) << "\n"
              << "#   sbatch --parsable --dependency=afterok:JOBID --kill-on-invalid-dep=yes "
              << quote(merge_file.string()) << "\n";
    return 0;
  }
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
  if (!sbatch({"--parsable", "--dependency=afterok:" + array_id, "--kill-on-invalid-dep=yes",
               merge_file.string()},
              &merge_id, &why)) {
    std::fprintf(stderr,
                 "velmarik slurm: the shards are job %s, but the merge was not submitted: %s\n"
                 "Run `velmarik merge %s --shards %d` when they have ended.\n",
                 array_id.c_str(), why.c_str(), o.program.string().c_str(), o.count);
    return 1;
  }
  std::printf("shards: job %s (array 0-%d)\nmerge: job %s\n", array_id.c_str(), o.count - 1,
              merge_id.c_str());
  return 0;
}

}  // namespace vmcli
