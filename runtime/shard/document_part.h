// The output document of a shard, kept as a part so that the merge can render
// the listing and the HTML report of the whole program: every step's BY
// groups in group order, as one run delivers them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/groups.h"
#include "runtime/document/document.h"

namespace vmh::shard {

// Where a message of a step's document came from: a BY group (its serial;
// serials grow along the groups) and, there, its entry in the step's
// repeated messages; or the step's summary of its failed groups.
struct MessageOrigin {
  bool in_group = false;
  long long serial = 0;
  int repeat = -1;  // index into StepRecord::groups.messages
  bool failed_summary = false;
};

// What a shard knows of a step beyond its document: the origin of each of
// the step's messages, and its record of messages given in groups and of
// failed groups. The merge applies the repeat limit and sums up the failed
// groups over the whole step from these.
struct StepRecord {
  int number = 0;
  std::vector<MessageOrigin> origins;  // one for each message of the step
  StepGroupRecord groups;
};

// A shard's output document and its steps' records.
struct DocumentPart {
  ods::Report report;
  std::vector<StepRecord> records;  // one for each step of the report
};

// The document as JSON text (numbers kept to the bit, missing-value codes
// included), and back; false with *why when the text is not such a
// document. A step without a record gets an empty one.
std::string document_to_json(const ods::Report& report, const std::vector<StepRecord>& records);
bool document_from_json(const std::string& text, DocumentPart* part, std::string* why);

// What the merged step says of its groups as a whole, as a single run's log
// does: messages not shown for more groups (group, number, count, in the
// order their first hidden group came), and the failed groups.
struct StepSummary {
  int number = 0;
  std::string procedure;
  struct Hidden {
    int group = 0, number = 0;
    long long count = 0;
  };
  std::vector<Hidden> hidden;
  long long failed = 0, reached = 0;
  std::vector<std::string> failed_named;
};

// Joins the documents of shards 0 .. K-1: step s of the result is step s of
// the first with the BY groups of every shard's step s, in shard order. A
// message given in more groups than a run shows it for is kept for the first
// of them over the whole step, and the shards' summaries of failed groups
// become one. *summaries gets the steps with hidden messages or failed
// groups. False with *why when the shards do not have the same steps.
bool join_documents(std::vector<DocumentPart>& parts, ods::Report* whole,
                    std::vector<StepSummary>* summaries, std::string* why);

}  // namespace vmh::shard
