// Running one of K shards of a program: the BY groups of every step are cut
// into K contiguous ranges balanced by observation count, a shard fits only
// the groups of its range, and every output data set it writes goes to a part
// (`member.part-I-of-K.csv` and its sidecar) beside the target. At the end the
// shard writes a manifest: the program, the inputs and the parts, each with
// its size and checksum, and the exit status. `merge` (merge.h) joins the
// parts in group order into the targets.
#pragma once
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/shard/manifest.h"

namespace vmh::shard {

namespace fs = std::filesystem;

// Message group of shards and merging.
constexpr int kGroup = 218;

struct Spec {
  int index = 0;  // 0-based
  int count = 0;  // 0: not sharded
};

// The shard this process runs; count 0 when it runs whole.
Spec& spec();
inline bool active() { return spec().count > 0; }

// Parses "I/K" (0 <= I < K <= kMaxShards); false with *why on a bad form.
constexpr int kMaxShards = 100000;
bool parse_spec(const std::string& text, Spec* out, std::string* why);
// Parses a shard count K; false with *why.
bool parse_count(const std::string& text, int* out, std::string* why);

// "part-I-of-K".
std::string part_tag(int index, int count);
// "I of K", as messages name a shard.
std::string shard_name(int index, int count);
// `file` with ".part-I-of-K" before its extension; a sidecar keeps its
// ".schema.json" ending: "fit.csv" -> "fit.part-1-of-4.csv",
// "fit.schema.json" -> "fit.part-1-of-4.schema.json".
fs::path part_path(const fs::path& file, int index, int count);
// The manifest and the log of shard I of K of `program`, beside it:
// "analysis.vmk" -> "analysis.part-1-of-4.manifest.json" / ".log".
fs::path manifest_path(const fs::path& program, int index, int count);
fs::path log_path(const fs::path& program, int index, int count);

// The shard that the BY group starting at observation `start` of `nobs`
// belongs to: floor(K * start / nobs). The ranges are contiguous, cut at
// group boundaries, and hold about nobs / K observations each; the first
// group (and so a step without BY groups) always falls to shard 0.
int shard_of_group(int64_t start, int64_t nobs, int count);

// A step's DATA= set has no BY group in this shard's range: says so once.
void note_no_groups();

// Data set hooks, called by the data set service in a sharded run.
// An output data set of the run: its paths become the part's.
void redirect_output(const std::string& display, fs::path* file, fs::path* sidecar);
// The part that was written to `file` replaced its previous version. Returns
// the file as the program named it (the target's), for the report.
fs::path output_written(const fs::path& file);
// An input data set is about to be read. False (message logged, its text in
// *why) when it is a data set that an earlier step of this shard wrote: that
// step's output exists only as parts until the merge, so the program cannot
// be sharded.
bool input_opened(const std::string& display, const fs::path& file, std::string* why);

// The program's text as the run read it: the manifest records its checksum,
// and the shard fails when the file no longer holds it at the end. A shard
// then takes up the split file beside the program (split.h), when there is
// one; false (message logged) when it cannot use it: the shard fails.
bool program_read(const std::string& text);
// The run options that change what the shard writes, for the manifest.
void set_run_options(const RunOptions& options);
// A step's DATA= set holds `observations` in `groups` BY groups in all.
void groups_counted(const std::string& display, int64_t observations, int64_t groups);

// Starts a sharded run of `program`: removes the shard's previous manifest
// (so a shard that dies leaves none) and opens its log. False with *why.
bool begin(const fs::path& program, std::string* why);
// Starts the shard's output document (document_path) and writes each BY
// group section to it as the section ends, and the listing to `listing`
// unless it is null, so that the shard holds no more than a section at a
// time. False with *why when the document cannot be written.
bool stream_document(std::ostream* listing, std::string* why);
// Ends it: writes the manifest with the exit status and closes the log.
// A run whose only failures were BY groups that failed, in steps that kept
// their outputs, ends well (*status becomes 0): its parts are complete and
// the merge reports the failed groups. False with *why when the manifest or
// a part cannot be written (*status then nonzero).
bool finish(int* status, std::string* why);

// A run that splits the inputs of `program` among `count` shards instead of
// fitting: each step's DATA= set is read whole once, its BY groups are cut
// as the shards cut them, and split_finish writes the split file (split.h)
// beside the program. The steps write no output. False with *why.
bool split_begin(const fs::path& program, int count, std::string* why);
bool split_finish(std::string* why);

// The report, the graph folder and the table folder of the run: the shard
// writes none of them (its
// output document goes to a part), the merge writes both for the whole
// program. Empty when not asked for.
void set_report_targets(const fs::path& html, const fs::path& graphs, const fs::path& tables);
fs::path document_path(const fs::path& program, int index, int count);

// A 64-bit checksum of a file's bytes as 16 hex digits, and its size; false
// when it cannot be read.
bool file_checksum(const fs::path& file, std::string* hex, uint64_t* size);
// The same checksum of bytes in memory.
std::string text_checksum(const std::string& bytes);

}  // namespace vmh::shard
