// The output document of a shard, kept as a part so that the merge can render
// the listing and the HTML report of the whole program: every step's BY
// groups in group order, as one run delivers them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// A shard's output document is written as its BY group sections end, one
// line of JSON each, so that neither the shard nor the merge holds more
// than one section: a first line naming the format, a line for each
// section (its step's index in the document, serial, BY line and nodes),
// then one line with the run's header and each step without its sections
// (messages, notes, record, the number of its sections and the serial of
// the last). In a section each table is stored once: a graph names the
// tables of its section by their data references and holds only those the
// section does not show. Numbers are kept to the bit (a missing value with
// its code).
std::string document_head();
std::string section_line(size_t step, const ods::ByGroup& section);
std::string steps_line(const ods::Report& report, const std::vector<StepRecord>& records);

// Where a step's sections are in a shard's document.
struct SectionSpan {
  uint64_t offset = 0;  // of the first section's line
  size_t count = 0;
  int64_t last_serial = -1;
};

// A shard's output document as the merge reads it first: the steps without
// their sections, their records, and where their sections are.
struct DocumentPart {
  std::filesystem::path file;
  ods::Report report;
  std::vector<StepRecord> records;  // one for each step of the report
  std::vector<SectionSpan> spans;   // one for each step of the report
  // What join_documents adds to the serials of each step's sections, so
  // that they follow those of the shards before.
  std::vector<int64_t> serial_base;
};

// Reads the document in `file` but for its sections; false with *why when
// it is not such a document or it is cut short.
bool read_document_part(const std::filesystem::path& file, DocumentPart* part, std::string* why);
// Reads the sections of step `s` of the part in order, their serials moved
// by serial_base, and hands each to `take`; false with *why.
bool read_sections(const DocumentPart& part, size_t s,
                   const std::function<void(std::unique_ptr<ods::ByGroup>)>& take,
                   std::string* why);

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
// the first with the messages and notes of every shard's step s, in shard
// order (the sections are read afterwards with read_sections, shard after
// shard, and follow them in that order). A
// message given in more groups than a run shows it for is kept for the first
// of them over the whole step, and the shards' summaries of failed groups
// become one. *summaries gets the steps with hidden messages or failed
// groups. False with *why when the shards do not have the same steps.
bool join_documents(std::vector<DocumentPart>& parts, ods::Report* whole,
                    std::vector<StepSummary>* summaries, std::string* why);

}  // namespace vmh::shard
