// velmarik merge PROG --shards K: the parts of K shards into the data sets a
// single run writes.
#include "runtime/shard/merge.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "cli/shard_commands.h"
#include "runtime/core/host_core.h"
#include "runtime/core/session.h"
#include "runtime/shard/shard.h"

namespace vmcli {

namespace fs = std::filesystem;

// In the two-word form *i moves onto the value, so the caller's own ++i then steps past it; in the
// "=" form *i stays put. "--shards=4" and "--shards 4" both give the name "--shards" and the value
// "4".
std::string option_value(const std::vector<std::string>& args, size_t* i, std::string* name) {
  const std::string& a = args[*i];
  size_t eq = a.find('=');
  // The split is at the first "=", so "--set=a=b" yields the value "a=b". A word with a single
  // dash is never split and is taken whole as the name.
  if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
    *name = a.substr(0, eq);
    return a.substr(eq + 1);
  }
  *name = a;
  // Checked before *i moves, so the index cannot run past the end of args.
  if (*i + 1 >= args.size()) throw std::runtime_error(a + " needs a value");
  return args[++*i];
}

namespace {

constexpr const char* kMergeHelp =
    "Usage: velmarik merge PROG --shards K [--keep-parts] [--no-listing]\n"
    "\n"
    "Joins the parts that `velmarik run PROG --shard I/K` wrote for I = 0 .. K-1\n"
    "into the output data sets of PROG, as one run of PROG writes them. Every\n"
    "shard must have finished without error, from the same program and inputs;\n"
    "otherwise each problem is named and nothing is replaced. BY groups that\n"
    "failed in a shard are reported as one run reports them, and the merge then\n"
    "ends with status 1, as that run would. The listing of the whole program goes\n"
    "to standard output (unless --no-listing); the report and the graph files go\n"
    "where the shards were asked to write them.\n"
    "\n"
    "Once everything is written, the parts, the shards' output documents and\n"
    "their manifests are removed (the shards' logs are kept); --keep-parts keeps\n"
    "them. Nothing is removed when the merge fails.\n";

int usage(const std::string& what) {
  std::fprintf(stderr, "velmarik merge: %s\nTry 'velmarik merge --help'.\n", what.c_str());
  return 2;
}

}  // namespace

// Returns 0 for help and 2 for a command line it refuses; otherwise the status is that of
// merge_program.
int merge_command(const std::vector<std::string>& args, const std::string& catalog) {
  std::string program;
  int count = 0;
  bool listing = true;
  bool keep_parts = false;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--help" || a == "-h") {
        std::fputs(kMergeHelp, stdout);
        return 0;
      }
      if (a == "--no-listing") {
        listing = false;
        continue;
      }
      if (a == "--keep-parts") {
        keep_parts = true;
        continue;
      }
      if (a.empty() || a[0] != '-') {
        if (!program.empty()) return usage("more than one program file given ('" + a + "')");
        program = a;
        continue;
      }
      std::string name;
      // The value is fetched before the name is checked, so an unknown option in last place is
      // reported as needing a value.
      std::string value = option_value(args, &i, &name);
      if (name != "--shards") return usage("unknown option '" + a + "'");
      std::string why;
      if (!vmh::shard::parse_count(value, &count, &why)) return usage(why);
    }
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (program.empty()) return usage("no program file given");
  // Zero is the starting value of count and so stands for an absent --shards.
  if (count == 0) return usage("--shards K is required");
  std::vector<std::string> problems;
  // A catalog that cannot be loaded costs a warning only; the merge still goes ahead.
  if (!vmh::catalog_load(catalog, &problems))
    vmh::log_plain("WARNING: the message catalog " + catalog + " cannot be read.");
  std::error_code ec;
  return vmh::shard::merge_program(fs::absolute(program, ec), count, listing, keep_parts);
}

}  // namespace vmcli
