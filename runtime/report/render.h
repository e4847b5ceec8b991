// Renderers of the output document: the plain-text listing and the
// self-contained HTML report.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/document/document.h"

namespace vmh {
class WorkQueue;
}

namespace vmh::ods {

struct OverviewRow;

// A table or factoid list laid out for display: formatted cells, headers and
// alignment, from the template the object names.
struct LaidOutTable {
  std::string title;
  bool show_headers = true;
  std::vector<std::string> headers;
  std::vector<bool> numeric;  // right-aligned columns
  std::vector<std::vector<std::string>> cells;
  std::string note;
};
LaidOutTable lay_out(const Table& t);
LaidOutTable lay_out(const Factoid& f);

// The listing of one step: titles, BY lines, factoid lists and tables.
void render_listing(const StepDoc& step, std::ostream& out, int line_size = 80);

// The listing written one BY group section at a time, in order: the same
// text as render_listing() of each step.
class ListingStream {
 public:
  explicit ListingStream(int line_size = 80);
  void group(const StepDoc& step, size_t b, std::ostream& out);
  // The step's overview of its BY groups, after its last section (nothing
  // for a step without BY groups).
  void step_end(const std::vector<OverviewRow>& rows, bool by_groups, std::ostream& out);

 private:
  int line_size_;
  const StepDoc* step_ = nullptr;
  std::vector<std::string> titles_, shown_;  // the titles in effect, and as last shown
};

// The HTML report of the whole run as one self-contained page: a header,
// the overview of the BY groups of each step that has them, a table of
// contents by step, BY group and dependent, then the same titles and
// tables, and every graph (the graphs drawn on up to `threads` threads: the
// same bytes for any number). report_writer.h writes it to a file, or to a
// folder of pages past a size.
std::string render_html(const Report& report, int threads = 1);

// The stylesheet of the report's pages and the run's header.
const char* report_css();
std::string run_header_html(const RunInfo& info);
// The anchor of a BY group section: "by-" and the BY values spelled for an
// id (by_name_part); a repeated one gets "_2", "_3", ... (`used` counts them).
std::string section_anchor(const std::string& by_line, std::map<std::string, int>* used);

struct HtmlWalker;
struct SectionGraphs;

// Where the rendered report goes, in document order.
class HtmlOut {
 public:
  virtual ~HtmlOut() = default;
  // A step begins: its anchor and heading, the HTML of the messages that
  // came before its first BY group section (or that it has no output) and
  // their contents entries.
  virtual void step_open(const StepDoc& step, const std::string& id, const std::string& heading,
                         std::string&& lead, std::string&& lead_toc) = 0;
  // BY group section `b` of the step, rendered: its anchor, its contents
  // entry (an <li> with the entries of its outputs) and its HTML in pieces
  // (the first is the section's opening tag), with the messages that came
  // after it.
  virtual void group(const StepDoc& step, size_t b, const std::string& id, std::string&& toc,
                     std::vector<std::string>&& body) = 0;
  virtual void step_close(const StepDoc& step) = 0;
};

// The report rendered while the document grows: a BY group section is
// rendered once it is complete (a later section of its step began, or the
// step ended) and handed to `out`.
//
// With more than one thread, the graphs of a complete section are drawn on
// helper threads (they read the section's graphs and tables, which nobody
// changes any more) while the caller goes on; the section is then rendered
// in its turn on the caller's thread, so the pieces, their order and the
// `done` calls are the same as with one. At most a few sections per thread
// wait to be written: advance() waits (drawing itself) beyond that.
class HtmlStream {
 public:
  using GroupDone = std::function<void(const StepDoc& step, size_t group)>;
  HtmlStream(HtmlOut* out, int threads = 1);
  ~HtmlStream();
  HtmlStream(const HtmlStream&) = delete;
  HtmlStream& operator=(const HtmlStream&) = delete;

  // Renders every complete section not rendered yet (with `all`, every
  // section: the run is over; otherwise sections whose graphs are still
  // being drawn may be left for a later call) and calls `done` for each BY
  // group section rendered, whose data the report no longer needs.
  void advance(const Report& report, bool all, const GroupDone& done = {});

 private:
  // What is left to write, in order: a step's opening, a BY group section
  // (with its graphs drawn or being drawn), a step's end.
  struct Pending {
    enum class Kind { Open, Group, Close } kind;
    const StepDoc* step;
    size_t group;
    std::unique_ptr<SectionGraphs> graphs;  // null: drawn as the section is written
  };
  void write(Pending& p, const GroupDone& done);
  void write_front(bool all, const GroupDone& done);
  void open_step(const StepDoc& step);
  void messages(const StepDoc& step, size_t after);
  void group(const StepDoc& step, size_t b, SectionGraphs* graphs);

  std::unique_ptr<HtmlWalker> w_;
  HtmlOut* out_;
  size_t step_ = 0;   // the first step not fully queued
  size_t group_ = 0;  // its first BY group section not queued
  bool step_open_ = false;
  size_t max_waiting_;  // sections queued beyond this are written before advance() returns
  size_t waiting_ = 0;  // BY group sections in pending_
  std::deque<Pending> pending_;
  std::unique_ptr<WorkQueue> helpers_;  // null with one thread; gone before pending_
};

// Escapes text for HTML element content and attribute values.
std::string html_escape(const std::string& s);

}  // namespace vmh::ods
