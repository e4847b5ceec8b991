// Renderers of the output document: the plain-text listing and the
// self-contained HTML report.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/ods/document.h"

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

// The HTML report of the whole run: a table of contents by step, BY group
// and dependent, then the same titles and tables, and every graph.
std::string render_html(const Report& report);
// The same, written to `out` piece by piece.
void render_html(const Report& report, std::ostream& out);

// A renderer of a graph template: returns an inline <svg> element. Graphs
// whose template has none get a placeholder box with the graph's name.
using GraphRenderer = std::function<std::string(const Graph&)>;
void register_graph_renderer(const std::string& template_path, GraphRenderer renderer);

// Escapes text for HTML element content and attribute values.
std::string html_escape(const std::string& s);

}  // namespace vmh::ods
