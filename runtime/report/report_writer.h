// Writes the HTML report forward, section after section, whole or not at
// all: a small report is one self-contained file, a large one a folder of
// pages that a browser opens at once.
//
// A report of at most kFolderGroups BY group sections and kFolderBytes bytes
// is held and written as one file: the header, the overview of each step's
// BY groups, the contents, the sections. Past either bound it becomes the
// folder NAME/: index.html (the header, the program, the data sets, the
// overviews and the contents by step and BY group, each entry linking to
// its page), report.css (the stylesheet every page shares) and the pages
// p1.html, p2.html, ... of up to kPageGroups sections or about kPageBytes
// bytes each (a page holds the sections of one step), each linking back to
// the index and to the pages before and after it; each group's section
// links to its row of the overview and the row to the section.
//
// The file or folder is written beside the target under a temporary name
// and renamed over it at the end (ds::OutputFile, ds::OutputFolder), so a
// failure or a signal leaves the previous report as it was.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/dataset/output_file.h"
#include "runtime/report/overview.h"
#include "runtime/report/render.h"

namespace vmh::ods {

constexpr size_t kFolderGroups = 200;
constexpr size_t kFolderBytes = size_t{20} << 20;
constexpr size_t kPageGroups = 20;
constexpr size_t kPageBytes = size_t{2} << 20;

// Whether `dir` holds a report this writer wrote (its index.html names the
// generator), so that a new report may replace it.
bool is_report_folder(const std::filesystem::path& dir);

class ReportWriter : public HtmlOut {
 public:
  // `target` empty: the report is kept as one page for take_page().
  explicit ReportWriter(std::filesystem::path target);
  ~ReportWriter() override;
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  void step_open(const StepDoc& step, const std::string& id, const std::string& heading,
                 std::string&& lead, std::string&& lead_toc) override;
  void group(const StepDoc& step, size_t b, const std::string& id, std::string&& toc,
             std::vector<std::string>&& body) override;
  void step_close(const StepDoc& step) override;

  // The overview rows of the step that closed last (for the listing).
  const std::vector<OverviewRow>& last_rows() const {
    return last_by_groups_ ? overviews_.back().rows : last_rows_;
  }
  bool last_by_groups() const { return last_by_groups_; }

  // Ends the report and puts it in place: false with *why (the previous
  // report untouched) when some part could not be written. *where is the
  // file a reader opens (the target, or its index.html).
  bool finish(const RunInfo& info, std::string* where, std::string* why);
  // The page, for a writer without a target (after finish).
  std::string take_page() { return std::move(page_); }

 private:
  struct Item;
  struct Page;
  struct StepOverview {
    int number = 0;
    std::string id, heading;
    std::vector<OverviewRow> rows;
  };
  void fold();
  void folder_step_open(const Item& it);
  void folder_group(Item& it);
  void folder_step_close();
  void open_page(bool continued);
  void close_page();
  bool write_page(Page& p, bool has_next);
  std::string overviews_html(bool in_folder);  // page links put in the rows
  std::string overviews_toc() const;

  std::filesystem::path target_;
  bool folder_ = false;
  // One page: what came, in order, until the report is folded.
  std::vector<Item> items_;
  size_t bytes_ = 0, groups_ = 0;
  // The folder: the page being filled, the one before it (written once it
  // is known whether a page follows), the contents of the index.
  ds::OutputFolder dir_;
  std::unique_ptr<Page> page_now_, page_before_;
  int pages_ = 0;
  std::string index_toc_;
  std::string failure_;
  const StepDoc* step_ = nullptr;
  std::string step_id_, step_heading_;
  std::unordered_map<std::string, int> page_of_;  // section anchor -> page
  // Overviews of the steps with BY groups.
  OverviewCollector collector_;
  std::vector<StepOverview> overviews_;
  std::vector<OverviewRow> last_rows_;
  bool last_by_groups_ = false;
  std::string page_;
};

// Writes the report of the whole document to `target` (a file or, past the
// size above, a folder); false with *why.
bool write_report(const Report& report, const std::filesystem::path& target, int threads,
                  std::string* where, std::string* why);

}  // namespace vmh::ods
