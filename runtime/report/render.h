// Renderers of the output document: the plain-text listing and the
// self-contained HTML report.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/document/document.h"

namespace vmh {
class WorkQueue;
}

namespace vmh::ods {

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

 private:
  int line_size_;
  const StepDoc* step_ = nullptr;
  std::vector<std::string> titles_, shown_;  // the titles in effect, and as last shown
};

// The HTML report of the whole run: a table of contents by step, BY group
// and dependent, then the same titles and tables, and every graph.
std::string render_html(const Report& report);
// The same, written to `out` piece by piece, the graphs drawn on up to
// `threads` threads: the same bytes for any number.
void render_html(const Report& report, std::ostream& out, int threads = 1);

struct HtmlWalker;
struct SectionGraphs;

// The HTML report rendered while the document grows: a BY group section is
// rendered once it is complete (a later section of its step began, or the
// step ended) and its body handed to `sink`; only the contents list is kept.
// The page is then write_head(), every piece the sink got, page_end(): the
// same bytes as render_html() of the whole document.
//
// With more than one thread, the graphs of a complete section are drawn on
// helper threads (they read the section's graphs and tables, which nobody
// changes any more) while the caller goes on; the section is then written
// in its turn on the caller's thread, so the pieces, their order and the
// `done` calls are the same as with one. At most a few sections per thread
// wait to be written: advance() waits (drawing itself) beyond that.
class HtmlStream {
 public:
  using Sink = std::function<void(std::string&& piece)>;
  using GroupDone = std::function<void(const StepDoc& step, size_t group)>;
  explicit HtmlStream(Sink sink, int threads = 1);
  ~HtmlStream();
  HtmlStream(const HtmlStream&) = delete;
  HtmlStream& operator=(const HtmlStream&) = delete;

  // Renders every complete section not rendered yet (with `all`, every
  // section: the run is over; otherwise sections whose graphs are still
  // being drawn may be left for a later call) and calls `done` for each BY
  // group section rendered, whose data the report no longer needs.
  void advance(const Report& report, bool all, const GroupDone& done = {});
  // The page up to the body (contents and run header), after advance(report, true).
  void write_head(const Report& report, std::ostream& out) const;
  static const char* page_end();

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
  size_t step_ = 0;   // the first step not fully queued
  size_t group_ = 0;  // its first BY group section not queued
  bool step_open_ = false;
  size_t max_waiting_;  // sections queued beyond this are written before advance() returns
  size_t waiting_ = 0;  // BY group sections in pending_
  std::deque<Pending> pending_;
  std::unique_ptr<WorkQueue> helpers_;  // null with one thread; gone before pending_
};

// A renderer of a graph template: returns an inline <svg> element. Graphs
// whose template has none get a placeholder box with the graph's name.
using GraphRenderer = std::function<std::string(const Graph&)>;
void register_graph_renderer(const std::string& template_path, GraphRenderer renderer);

// Escapes text for HTML element content and attribute values.
std::string html_escape(const std::string& s);

}  // namespace vmh::ods
