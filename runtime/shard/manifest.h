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
  std::vector<FileSum> inputs;
  std::vector<PartEntry> outputs;
  FileSum document;              // the shard's output document (document_part.h)
  std::filesystem::path html;    // the report the merge writes (--html), or empty
  std::filesystem::path graphs;  // the folder of graph files (--graphs) as given, or empty
  std::filesystem::path tables;  // the folder of table data sets (--tables) as given, or empty
  std::filesystem::path cwd;     // the folder the shard ran in (relative paths start here)
};

// Writes `m` to `path` through a temporary file and a rename; false with *why.
bool write_manifest(const std::filesystem::path& path, const Manifest& m, std::string* why);
// Reads a manifest; false with *why (missing file, not a manifest, a field
// missing or of the wrong type).
bool read_manifest(const std::filesystem::path& path, Manifest* m, std::string* why);

}  // namespace vmh::shard
