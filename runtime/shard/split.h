// The split file: where each shard's share of every step's DATA= set lies,
// so that a shard reads only its own records instead of the whole input.
// `velmarik split PROG --shards K` (and `velmarik slurm`, before it submits)
// finds the BY groups of each step once, cuts them as the shards cut them
// (shard_of_group) and writes PROG.split.json beside the program: JSON,
// versioned, small (one entry per step and shard). A shard that finds it
// reads the header and its byte range of each input it describes, after
// checking that the program and the input are the ones the split read and
// that the range still starts and ends with the BY values recorded.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/dataset/table.h"
#include "runtime/shard/manifest.h"

namespace vmh::shard {

// One shard's share of a step's DATA= set: its records from byte `begin` to
// byte `end`, the first of them observation `first_obs` (from 0) on line
// `first_line`, and the BY values of its first and last observation (empty
// when it holds none).
struct SplitRange {
  uint64_t begin = 0, end = 0;
  int64_t first_line = 0;
  int64_t first_obs = 0, observations = 0, groups = 0;
  std::vector<std::string> first_by, last_by;
};

// A step whose DATA= set was split: the file as the split read it (its
// checksum, size and identity), the data set options that change how it is
// read, the BY variables, the whole file's counts and the columns' shapes,
// and one range per shard.
struct SplitStep {
  int step = 0;
  std::string display;
  InputSum input;
  char delimiter = 0, decimal = 0;
  std::vector<std::string> by_names;
  std::vector<int> by_columns;
  int64_t observations = 0, groups = 0;
  std::vector<ds::ColumnShape> shapes;
  std::vector<SplitRange> ranges;  // one per shard
};

struct SplitFile {
  std::filesystem::path program;
  std::string program_checksum;
  uint64_t program_size = 0;
  int shards = 0;
  std::vector<SplitStep> steps;
};

// "analysis.vmk" -> "analysis.split.json", beside it.
std::filesystem::path split_path(const std::filesystem::path& program);

// Writes `s` to `path` through a temporary file and a rename; false with *why.
bool write_split(const std::filesystem::path& path, const SplitFile& s, std::string* why);
// Reads a split file; false with *why (not a split file of this version, a
// field missing or of the wrong kind, values nested too deep, ranges that do
// not fit together). Relative paths are taken from the file's folder.
bool read_split(const std::filesystem::path& path, SplitFile* s, std::string* why);

// Cuts the BY groups (each group's first observation in `starts`, of `nobs`
// observations) among `count` shards as shard_of_group does, with the byte
// ranges from `places`. `values` gives an observation's BY values.
std::vector<SplitRange> cut_ranges(
    const std::vector<int64_t>& starts, int64_t nobs, int count, const ds::RecordPlaces& places,
    const std::function<std::vector<std::string>(int64_t row)>& values);

// Whether two identities are those of one file as a split records it: the
// same inode, size and modification time. The device number is left out: a
// shared file system may number its mount differently on every node.
bool same_file(const FileIdentity& a, const FileIdentity& b);

}  // namespace vmh::shard
