// How a sharded run takes part in reading and writing data sets. The data
// set service sits below the shard part and calls it only through these
// hooks, which the shard part sets when a sharded run begins; in a run that
// is not sharded none is set and every data set is read and written whole.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vmh {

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
};

// The hooks of the run; all empty when it is not sharded.
DataSetShardHooks& dataset_shard_hooks();
inline bool dataset_sharded() { return static_cast<bool>(dataset_shard_hooks().group_place); }

}  // namespace vmh
