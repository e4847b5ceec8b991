// How a sharded run takes part in reading and writing data sets. The data
// set service sits below the shard part and calls it only through these
// hooks, which the shard part sets when a sharded run begins; in a run that
// is not sharded none is set and every data set is read and written whole.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/dataset/table.h"

namespace vmh {

// This shard's share of an input data set, from the split file: the records
// to read, where they lie in the whole file, and the BY values (as
// by_value_text gives them) of its first and last observation, to check that
// the file still holds them there.
struct InputPart {
  ds::RecordRange range;
  int64_t first_obs = 0;              // the observation number (from 0) of its first record
  int64_t observations = 0;           // of this part
  int64_t whole_nobs = 0;             // of the whole file
  int64_t whole_groups = 0;           // BY groups of the whole file
  std::vector<int> by_columns;        // the file's columns (from 0) of the BY variables
  std::vector<std::string> first_by;  // empty when the part holds no observation
  std::vector<std::string> last_by;
};

// A step's DATA= set whose BY groups were found, when a run splits its
// inputs among shards instead of fitting them.
struct GroupsFound {
  std::string display;
  std::filesystem::path file;
  char delimiter = 0, decimal = 0;  // as the data set options gave them
  std::vector<int> by_columns;      // the file's columns (from 0)
  std::vector<std::string> by_names;
  bool sorted = true;  // in the order the BY statement asks (or NOTSORTED)
  const ds::Table* table = nullptr;
  std::vector<int64_t> starts;  // each group's first observation
  // The BY values of an observation, as by_value_text gives them.
  std::function<std::vector<std::string>(int64_t row)> values;
};

// A BY value as a split file records it: a character value as it is, a
// number as the shortest text that reads back to it, a missing value as "."
// and the 16 hex digits of its bits.
std::string by_value_text(const ds::Column& c, int64_t row);

struct DataSetShardHooks {
  // Where the BY group starting at observation `start` of `nobs` falls: in a
  // shard before this one's range (< 0), in it (0) or after it (> 0).
  std::function<int(int64_t start, int64_t nobs)> group_place;
  // A step's DATA= set has no BY group in this shard's range.
  std::function<void()> note_no_groups;
  // An output data set of the run: its paths become the part's.
  std::function<void(const std::string& display, std::filesystem::path* file,
                     std::filesystem::path* sidecar)>
      redirect_output;
  // The part written to `file` replaced its previous version; returns the
  // file as the program named it (the target's), for the report.
  std::function<std::filesystem::path(const std::filesystem::path& file)> output_written;
  // An input data set is about to be read; false (message logged, its text
  // in *why) when the run cannot read it.
  std::function<bool(const std::string& display, const std::filesystem::path& file,
                     std::string* why)>
      input_opened;
  // A step's DATA= set holds `observations` in `groups` BY groups, counted
  // over the whole set.
  std::function<void(const std::string& display, int64_t observations, int64_t groups)>
      groups_counted;
  // An input data set is about to be read, after input_opened: 0 to read it
  // whole, 1 to read only *part, -1 when it cannot be read (message logged,
  // its text in *why).
  std::function<int(const std::string& display, const std::filesystem::path& file, char delimiter,
                    char decimal, InputPart* part, std::string* why)>
      input_part;
  // A part was read: false (message logged, its text in *why) when it holds
  // another number of observations than the split recorded, or its first or
  // last observation other BY values.
  std::function<bool(const std::string& display, const std::filesystem::path& file,
                     const InputPart& part, int64_t observations,
                     const std::vector<std::string>& first, const std::vector<std::string>& last,
                     std::string* why)>
      part_read;
  // The reader's bytes of an input whose checksum input_opened left to the
  // read: a sink for them, or an empty one when none is wanted; then the end
  // of that input's opening, read or not.
  std::function<ds::ByteSink(const std::filesystem::path& file)> input_bytes;
  std::function<void(const std::filesystem::path& file)> input_read;
  // Set when the run splits its inputs: where records start is kept for
  // every input read, and each step's DATA= set's BY groups are handed here.
  std::function<void(const GroupsFound& found)> groups_found;
};

// The hooks of the run; all empty when it is not sharded.
DataSetShardHooks& dataset_shard_hooks();
inline bool dataset_sharded() { return static_cast<bool>(dataset_shard_hooks().group_place); }

}  // namespace vmh
