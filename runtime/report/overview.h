// The overview of a step's BY groups: one row per group and dependent with
// the group's BY values, the observations used and missing, the unique
// design points, log10(n lambda), the model DF, tr(I - A), the standard
// deviation, the GCV value and a status (failed, warnings given, smoothing
// chosen at an end of the search interval, the fit interpolates). The
// report shows it first, sortable and filterable, exceptions first, with
// the distributions across the groups; the listing shows it after the
// step's groups; --tables writes it as the data set "Overview".
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dataset/table.h"
#include "runtime/document/document.h"
#include "runtime/report/render.h"

namespace vmh::ods {

// The BY line "x=1 g=a b" as variable and value pairs: a word that starts
// with a valid name and "=" opens a pair, any other word continues the value
// before it (a character BY value may hold blanks).
std::vector<std::pair<std::string, std::string>> by_pairs(const std::string& line);

// The BY values as a part of a file name or an anchor: "site-north" for
// site=north, pairs joined by "_". Letters, digits, '-', '_' and '.' stand
// as they are, any other byte as "~" and two hex digits; a part longer than
// 64 characters is cut to 55 and ends in "~" and 8 hex digits of a hash of
// the whole. Empty for an empty BY line.
std::string by_name_part(const std::string& by_line);

// The procedure's warning that the smoothing parameter chosen lies at an end
// of the search interval.
constexpr int kProcedureGroup = 638;
constexpr int kMsgAtIntervalEnd = 161;

// Status bits of a row.
enum OverviewStatus : unsigned {
  kStatusFailed = 1,        // an error in the group, or no fit statistics
  kStatusWarnings = 2,      // a warning in the group
  kStatusAtEnd = 4,         // the smoothing parameter lies at an end of the search interval
  kStatusInterpolates = 8,  // lambda = 0: the fit interpolates
};
// "failed, warnings, at an end, interpolates" as they apply; "" for none.
std::string status_text(unsigned status);

// One row: a dependent of a BY group (or a group that has no output).
struct OverviewRow {
  int64_t serial = 0;
  std::string by_line;
  std::string dependent;
  // Observations used and missing, unique design points, log10(n lambda),
  // model DF, tr(I - A), standard deviation, GCV; NaN where not known.
  double values[8];
  unsigned status = 0;
  std::string href;  // where the group's section is
  std::string id;    // the row's anchor, for the link back
  OverviewRow();
};
constexpr int kOverviewValues = 8;

// Adds the rows of a BY group section: one per dependent group in it, with
// `note` (the group's messages; null when none) deciding the status.
void add_overview_rows(const ByGroup& by, const GroupNote* note, std::vector<OverviewRow>* rows);
// A row for a group that delivered no output (its fit failed).
OverviewRow overview_row_without_output(const GroupNote& note);

// Gathers the rows of a step section by section, in group order, with a row
// for each group that had messages but no section (its fit failed).
class OverviewCollector {
 public:
  // Section b of `step`, complete and not dropped yet; `href` and `id` are
  // where it is and the anchor of its row.
  void group(const StepDoc& step, size_t b, const std::string& href = {},
             const std::string& id = {});
  // The step ended: rows for the groups noted after its last section.
  void finish(const StepDoc& step);
  // Whether the step has BY groups (an overview to show), once finished.
  bool by_groups() const { return by_groups_; }
  const std::vector<OverviewRow>& rows() const { return rows_; }
  std::vector<OverviewRow> take_rows() { return std::move(rows_); }
  // Forgets the rows (a new step).
  void clear();

 private:
  void notes_before(const StepDoc& step, int64_t serial, bool all);
  const StepDoc* step_ = nullptr;
  size_t next_note_ = 0;
  bool by_groups_ = false;
  std::vector<OverviewRow> rows_;
};

// The rows of a whole step.
std::vector<OverviewRow> step_overview(const StepDoc& step, bool* by_groups);

// The rows in the order the report shows them first: the exceptions (in
// the order failed, at an end, warnings, interpolates), then the others,
// each in group order.
std::vector<const OverviewRow*> exceptions_first(const std::vector<OverviewRow>& rows);

// The overview of a step in the report: heading, the status filter, the
// table (each row linking to its group, rows in exceptions_first order, the
// rows after the first kOverviewRowsShown hidden until a button shows them)
// and the histograms. `id` is the section's anchor.
constexpr size_t kOverviewRowsShown = 100;
std::string overview_html(const std::vector<OverviewRow>& rows, const std::string& id,
                          const std::string& heading);
// The few lines of script that sort the overview by a clicked column and
// filter it by status (no network).
const char* overview_script();
const char* overview_css();

// The overview as a listing table (rows in group order).
LaidOutTable overview_listing(const std::vector<OverviewRow>& rows);
// The overview as a data set: one row per group and dependent, the BY
// variables' columns first, then Dependent and the statistics (numbers in
// the shortest form that reads back the same, missing values empty).
std::string overview_csv(const std::vector<OverviewRow>& rows);
// The variables of that data set, for its sidecar.
std::vector<ds::SidecarVar> overview_variables(const std::vector<OverviewRow>& rows);

}  // namespace vmh::ods
