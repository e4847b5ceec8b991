// Joining the parts of K shards into the output data sets a single run of the
// program writes: every manifest present, every shard ended well, the same
// program and inputs, every part as its manifest describes it; then each
// target is written in group order (shard 0's rows first) and replaces its
// previous version. When any check fails, every problem is logged, naming the
// shard, and nothing is replaced.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/document/document.h"
#include "runtime/shard/document_part.h"
#include "runtime/shard/manifest.h"

namespace vmh::shard {

// Reads and checks the manifests of `count` shards of `program`. Logs each
// problem (message 218-1, naming the shard) and returns false when there is
// any; *manifests holds what could be read.
bool check_shards(const std::filesystem::path& program, int count,
                  std::vector<Manifest>* manifests);

// Merges the checked parts into their targets. Returns 0 when every target was
// replaced, 1 otherwise (the problems logged; nothing replaced when the
// problem was found before the first target was replaced).
int merge_parts(const std::vector<Manifest>& manifests);

// Reads the shards' output documents and joins them (document_part.h);
// false (logged) when one cannot be read or the shards ran other steps.
// *whole gets the steps without their sections, which read_sections reads
// from *parts.
bool join_document_parts(const std::vector<Manifest>& manifests, std::vector<DocumentPart>* parts,
                         ods::Report* whole, std::vector<StepSummary>* summaries);

// check_shards and join_document_parts, then merge_parts, then the graph
// files, the listing (to standard output, when `listing`) and the HTML report
// of the whole program; then, unless `keep_parts`, the parts, output
// documents and manifests are removed (only when all of that succeeded). The
// log gets what each step says of its groups as a whole. Returns the exit
// status of `velmarik merge`: 0, or 1 when the merge failed or, as in one run
// of the program, some BY groups failed.
int merge_program(const std::filesystem::path& program, int count, bool listing, bool keep_parts);

}  // namespace vmh::shard
