// The manifest a shard writes beside its program: what it read and wrote, each
// file with its size and checksum, and how it ended. JSON, small and readable.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vmh::shard {

struct FileSum {
  std::string display;  // the data set name, as the log shows it
  std::filesystem::path file;
  std::string checksum;  // 16 hex digits
  uint64_t size = 0;
};

// Which file a path named when it was read: a file renamed over it, or
// written in place, has another identity.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

// An input data set as the shard found it when it opened it.
struct InputSum {
  FileSum sum;
  FileIdentity identity;
};

// What one step read: its DATA= set's observations and BY groups, all of
// them (not only the shard's range).
struct StepCounts {
  int step = 0;
  std::string data;
  int64_t observations = 0, groups = 0;
  bool operator==(const StepCounts&) const = default;
};

// The run options that change what a shard writes.
struct RunOptions {
  bool graphics = false;
  std::vector<std::pair<std::string, std::string>> settings;  // --set, sorted by name
  int linalg_threads = 0;  // the linear-algebra library's threads in a large fit
  bool operator==(const RunOptions&) const = default;
};

// One output data set: the target it stands for and the part written.
struct PartEntry {
  std::string display;
  std::filesystem::path target, sidecar;
  FileSum part, part_sidecar;
};

struct Manifest {
  std::filesystem::path program;
  std::string program_checksum;
  uint64_t program_size = 0;
  int index = 0, count = 0;
  int exit_status = -1;
  long long failed_groups = 0;  // BY groups that failed in steps that kept their outputs
  std::filesystem::path log;
  std::vector<InputSum> inputs;
  std::vector<StepCounts> steps;
  RunOptions options;
  std::vector<PartEntry> outputs;
  FileSum document;              // the shard's output document (document_part.h)
  std::filesystem::path html;    // the report the merge writes (--html), or empty
  std::filesystem::path graphs;  // the folder of graph files (--graphs) as given, or empty
  std::filesystem::path tables;  // the folder of table data sets (--tables) as given, or empty
  // The folder the shard ran in. The manifest names every file inside it
  // relative to it, and the folder relative to the program's, so that a copy
  // of the program's folder with its parts is merged where it lies; `folder`
  // is the folder the manifest was written for, as it was then.
  std::filesystem::path cwd;
  std::filesystem::path folder;
};

// Writes `text` to `path` through a temporary file beside it and a rename,
// so that a reader finds the old file or the new one, never a part; false
// with *why, which names the file as `what` ("the manifest").
bool write_through_temporary(const std::filesystem::path& path, const std::string& text,
                             const std::string& what, std::string* why);

// Writes `m` to `path` through a temporary file and a rename; false with *why.
bool write_manifest(const std::filesystem::path& path, const Manifest& m, std::string* why);
// Reads a manifest; false with *why (missing file, not a manifest, a field
// missing or of the wrong type). Its relative paths are resolved from where
// the manifest lies now (beside the program).
bool read_manifest(const std::filesystem::path& path, Manifest* m, std::string* why);

}  // namespace vmh::shard
