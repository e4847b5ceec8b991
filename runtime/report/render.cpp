// The listing and the HTML report, both walking the document in delivery
// order and showing the titles in effect before each output that follows a
// change of titles or of BY group.
#include "runtime/report/render.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "runtime/core/text.h"
#include "runtime/core/work_queue.h"
#include "runtime/graphs/graphs.h"
#include "runtime/plot/svg.h"
#include "runtime/report/overview.h"
#include "runtime/report/templates.h"

namespace vmh::ods {

namespace {

bool same_name(const std::string& a, const std::string& b) { return equal_ignoring_case(a, b); }

// Falls back to the default template when the path names none, so both lay_out() overloads have a
// template to read and need no null check.
const TableTemplate& template_for(const std::string& path) {
  const TableTemplate* t = find_template(path);
  return t ? *t : default_template();
}

// Takes a copy and strips spaces only, not tabs or newlines. A title made of spaces comes back
// empty, which is how both header() methods recognise a title line to skip.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Formats each column as a whole with format_column(), then turns the columns into rows. Headers,
// alignment flags and every row come out with exactly one entry per column, and the renderers
// index them by column without checking.
LaidOutTable lay_out(const Table& t) {
  const TableTemplate& tt = template_for(t.template_path);
  LaidOutTable out;
  out.title = !t.label.empty() ? t.label : t.name;
  out.show_headers = tt.show_headers;
  // The note is dropped in one case only: a template was found for the path and it turns notes
  // off. A table whose path finds no template keeps its note whatever the default template says.
  if (tt.show_note || find_template(t.template_path) == nullptr) out.note = t.note;
  size_t nc = t.columns.size();
  std::vector<std::vector<std::string>> by_column(nc);
  for (size_t j = 0; j < nc; ++j) {
    const Column& c = t.columns[j];
    const ColumnTemplate* ct = nullptr;
    // The loop does not stop at a match, so when a template lists the same column twice the later
    // entry wins.
    for (const ColumnTemplate& x : tt.columns)
      if (same_name(x.column, c.name)) ct = &x;
    // A matching column template supplies the header even if that header is empty. The label and
    // then the name are used only for a column the template does not mention.
    out.headers.push_back(ct ? ct->header : (!c.label.empty() ? c.label : c.name));
    out.numeric.push_back(c.type != kColText);
    std::vector<const Value*> values;
    // A row may be shorter than the column list. Its absent cells are marked with null here and
    // pointed at one shared empty value below, so that the list keeps one entry per row and row i
    // of the result still belongs to row i of the table. Cells past the last column are ignored.
    for (const auto& row : t.rows) values.push_back(j < row.size() ? &row[j] : nullptr);
    static const Value none{};
    for (const Value*& v : values)
      if (!v) v = &none;
    by_column[j] = format_column(values, ct ? ct->format : tt.number_format);
  }
  // Turns the columns back into rows, which relies on format_column() returning one string for
  // each value it was given, in the same order.
  for (size_t i = 0; i < t.rows.size(); ++i) {
    std::vector<std::string> row;
    for (size_t j = 0; j < nc; ++j) row.push_back(by_column[j][i]);
    out.cells.push_back(std::move(row));
  }
  return out;
}

// Lays the list out as a two-column table so that the table renderers can be reused. The headers
// are not shown but must be filled in, because the renderers take the number of columns from them.
LaidOutTable lay_out(const Factoid& f) {
  const TableTemplate& tt = template_for(f.template_path);
  LaidOutTable out;
  out.title = !f.label.empty() ? f.label : f.name;
  out.show_headers = false;
  out.headers = {"Label", "Value"};
  out.numeric = {false, true};
  std::vector<const Value*> values;
  for (const auto& item : f.items) values.push_back(&item.second);
  std::vector<std::string> text = format_column(values, tt.number_format);
  for (size_t i = 0; i < f.items.size(); ++i) {
    out.cells.push_back({rtrim(f.items[i].first), text[i]});
    // Alignment belongs to the column, not the cell: a single text value makes the whole value
    // column left-aligned, numbers included.
    if (f.items[i].second.kind == Value::Kind::Text) out.numeric[1] = false;
  }
  return out;
}

// ---- listing --------------------------------------------------------------

namespace {

// Adds spaces on the left only. With width 80, a 20-character string gets (80 - 20) / 2 = 30
// spaces; one longer than the width gives a negative pad, is clamped to 0 and starts at the left
// edge.
std::string centered(const std::string& s, int width) {
  int pad = (width - static_cast<int>(s.size())) / 2;
  return std::string(static_cast<size_t>(std::max(pad, 0)), ' ') + s;
}

// Does not truncate: a string already at or over the width is returned whole. The early return
// also keeps the unsigned subtraction below it from wrapping.
std::string pad_cell(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// Measures every column first, since the indent depends on the total width, and only then writes.
// Headers count towards a width only when they are shown, so hidden ones do not widen the columns.
void listing_table(const LaidOutTable& t, std::ostream& out, int line_size) {
  size_t nc = t.headers.size();
  std::vector<size_t> w(nc, 0);
  for (size_t j = 0; j < nc; ++j) {
    if (t.show_headers) w[j] = t.headers[j].size();
    for (const auto& row : t.cells) w[j] = std::max(w[j], row[j].size());
  }
  size_t total = 0;
  // Four spaces separate columns and none precede the first. Widths of 5 and 8 give 5 + 4 + 8 =
  // 17, and on an 80-character line an indent of (80 - 17) / 2 = 31.
  for (size_t j = 0; j < nc; ++j) total += w[j] + (j ? 4 : 0);
  // The total is cast to int before the subtraction so that a table wider than the line gives a
  // negative number, clamped to 0, instead of a huge unsigned one. Such a table starts at the left
  // edge and runs past the line size; nothing is wrapped.
  int indent = std::max(0, (line_size - static_cast<int>(total)) / 2);
  std::string lead(static_cast<size_t>(indent), ' ');
  out << '\n' << centered(t.title, line_size) << "\n\n";
  // A header lines up with its column: right-aligned over numbers.
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = lead;
    for (size_t j = 0; j < nc; ++j) {
      if (j) s += "    ";
      s += pad_cell(cells[j], w[j], t.numeric[j]);
    }
    // Removes the padding that a left-aligned last column leaves at the end of the line.
    out << rtrim(s) << '\n';
  };
  // Without the column check a table with no columns would write an empty line for its header.
  if (t.show_headers && nc > 0) line(t.headers);
  for (const auto& row : t.cells) line(row);
  if (!t.note.empty()) out << '\n' << lead << t.note << '\n';
}

// Walks one BY group section. ListingStream makes a new walker for each section and carries the
// titles from one to the next, while header_shown starts false each time, so the first output of
// every section shows its titles again.
struct ListingWalker {
  std::ostream& out;
  int line_size;
  std::vector<std::string> titles;
  std::vector<std::string> shown_titles;
  bool header_shown = false;
  std::string by_line;

  // Called just before something is written, not when a title changes, so several changes in a row
  // print once and titles with no output after them do not print at all. A change of titles within
  // a section repeats the BY line as well.
  void header() {
    if (header_shown && titles == shown_titles) return;
    out << '\n';
    for (const std::string& t : titles)
      if (!rtrim(t).empty()) out << centered(rtrim(t), line_size) << '\n';
    if (!by_line.empty()) {
      std::string mid = " " + by_line + " ";
      // The dashes fill the line around the BY line, the odd one going to the right: a 5-character
      // BY line on 80 columns takes 7 with its spaces and leaves 73, split 36 and 37. The minimum
      // of 2 keeps one dash on each side of a BY line that is too long.
      int dashes = std::max(2, line_size - static_cast<int>(mid.size()));
      out << '\n'
          << std::string(static_cast<size_t>(dashes / 2), '-') << mid
          << std::string(static_cast<size_t>(dashes - dashes / 2), '-') << '\n';
    }
    shown_titles = titles;
    header_shown = true;
  }

  void walk(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Group:
        for (const auto& c : n.children) walk(*c);
        break;
      case Node::Kind::Title:
        apply_title(titles, n.line, n.text);
        break;
      case Node::Kind::Table:
        // Leaves before header(), so a table that is not printed does not cause titles to be
        // printed either.
        if (n.table->graph_data) break;  // data of graphs, not a table to read
        header();
        listing_table(lay_out(*n.table), out, line_size);
        break;
      case Node::Kind::Factoid:
        header();
        listing_table(lay_out(*n.factoid), out, line_size);
        break;
      case Node::Kind::Graph:
        // Graphs are drawn in the report; the listing says where a graph
        // written as its own file went.
        if (!n.graph->file.empty()) {
          header();
          const Graph& g = *n.graph;
          out << "\n  Graph " << (!g.label.empty() ? g.label : g.name) << " written to " << g.file
              << '\n';
        }
        break;
    }
  }
};

}  // namespace

ListingStream::ListingStream(int line_size) : line_size_(line_size) {}

void ListingStream::group(const StepDoc& step, size_t b, std::ostream& out) {
  // Titles carry over from section to section of a step, not across steps.
  if (&step != step_) {
    // Steps are told apart by address, so sections of one step must be passed in with the same
    // StepDoc object for their titles to carry over.
    titles_.clear();
    shown_.clear();
    step_ = &step;
  }
  // The title lists are moved into the walker and moved back after the walk. The initialisers
  // follow the member order of ListingWalker, so a member added or reordered there must be matched
  // here.
  ListingWalker w{
      out, line_size_, std::move(titles_), std::move(shown_), false, step.by_groups[b]->by_line};
  w.walk(step.by_groups[b]->root);
  titles_ = std::move(w.titles);
  shown_ = std::move(w.shown_titles);
}

void ListingStream::step_end(const std::vector<OverviewRow>& rows, bool by_groups,
                             std::ostream& out) {
  // Writes nothing when the step has no BY groups, even if the overview has rows.
  if (!by_groups || rows.empty()) return;
  listing_table(overview_listing(rows), out, line_size_);
}

void render_listing(const StepDoc& step, std::ostream& out, int line_size) {
  // A fresh stream for each call, so no titles from an earlier step can reach this one.
  ListingStream listing(line_size);
  for (size_t b = 0; b < step.by_groups.size(); ++b) listing.group(step, b, out);
  bool by_groups = false;
  const std::vector<OverviewRow> rows = step_overview(step, &by_groups);
  listing.step_end(rows, by_groups, out);
}

// ---- HTML -----------------------------------------------------------------

std::string html_escape(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  plot::append_escaped(o, s);
  return o;
}

namespace {

// A group's section is laid out and painted only near the screen
// (content-visibility), so that a report of many BY groups opens in a browser
// several times sooner: only what is on the screen is drawn at first. The
// size a section takes before it has been drawn is a guess that the browser
// replaces once it has drawn it.
// Printing draws every section.
const char* kCss = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;margin:0;color:#1b1b1b;background:#fff}
nav.toc{position:fixed;top:0;left:0;bottom:0;width:17rem;overflow:auto;background:#f4f5f7;border-right:1px solid #d8dbe0;padding:1rem;font-size:.85rem;box-sizing:border-box}
nav.toc ul{list-style:none;padding-left:.9rem;margin:.2rem 0}
nav.toc>ul{padding-left:0}
nav.toc a{color:#1a4f8b;text-decoration:none}
nav.toc a:hover{text-decoration:underline}
nav.toc li.error>a{color:#8e1020}
nav.toc li.warning>a{color:#6b4a00}
main{margin-left:17rem;padding:1rem 2rem 3rem}
section.step>h1{font-size:1.3rem;border-bottom:2px solid #1a4f8b;padding-bottom:.3rem}
div.titles{text-align:center;margin:1.6rem 0 .6rem}
div.titles p{margin:.15rem 0}
div.titles p.t1{font-weight:600;font-size:1.05rem}
p.byline{text-align:center;border-top:1px solid #9aa3ad;border-bottom:1px solid #9aa3ad;padding:.2rem;margin:.6rem auto;max-width:40rem;font-weight:600}
table.ods{border-collapse:collapse;margin:1rem auto;font-size:.9rem}
table.ods caption{font-weight:600;padding:.3rem;caption-side:top}
table.ods th,table.ods td{border:1px solid #c1c7cf;padding:.2rem .6rem}
table.ods th{background:#e9edf2;font-weight:600}
table.ods td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
table.ods td.text{text-align:left}
table.ods th.rowlabel{text-align:left;background:#f4f5f7;font-weight:500}
table.ods tfoot td{border:none;font-size:.85rem;text-align:left;padding-top:.4rem}
figure.graph{margin:1.2rem auto;text-align:center;overflow-x:auto}
figure.graph svg{max-width:100%;height:auto}
figure.graph figcaption{font-size:.85rem;color:#444}
div.tw{max-width:100%;overflow-x:auto}
#toc-toggle{display:none}
label.toc-toggle{display:none}
@media (max-width:800px){
nav.toc{position:static;width:auto;border-right:none;border-bottom:1px solid #d8dbe0;padding:.5rem 1rem}
nav.toc h2{display:none}
label.toc-toggle{display:block;font-weight:600;cursor:pointer;color:#1a4f8b}
label.toc-toggle::before{content:"\25B8  "}
#toc-toggle:checked~label.toc-toggle::before{content:"\25BE  "}
nav.toc>ul{display:none}
#toc-toggle:checked~ul{display:block}
main{margin-left:0;padding:.5rem .8rem 2rem}
table.ods{font-size:.8rem}
}
section.group{margin-left:0;content-visibility:auto;contain-intrinsic-size:auto 2400px}
@media print{section.group{content-visibility:visible}}
p.empty{text-align:center;color:#666;font-style:italic}
header.run{border-bottom:2px solid #1a4f8b;margin-bottom:1rem;padding-bottom:.6rem}
header.run h1{font-size:1.5rem;margin:.4rem 0}
header.run h2{font-size:1rem;margin:.8rem 0 .3rem}
header.run dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1rem;margin:.4rem 0}
header.run dt{font-weight:600}
header.run dd{margin:0}
ul.datasets{margin:.2rem 0;padding-left:1.2rem}
ul.datasets code{color:#444;word-break:break-all}
span.dsname{font-weight:600}
pre.program{background:#f7f8fa;border:1px solid #d8dbe0;padding:.6rem;overflow-x:auto;font-size:.85rem}
div.messages{margin:.8rem 0;padding:.5rem .8rem;border-left:4px solid #b2182b;background:#fdf1f0}
div.messages p{margin:.2rem 0;font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.85rem;white-space:pre-wrap;word-break:break-word}
div.messages p.error{color:#8e1020}
div.messages p.warning{color:#6b4a00}
)";

// Text is escaped here, but the id is written as it stands; the walker passes a letter followed by
// a number. With row_headers the first column becomes header cells for the rows, and its numeric
// flag is then not used.
std::string table_html(const LaidOutTable& t, const std::string& id, bool row_headers) {
  std::ostringstream o;
  o << "<div class=\"tw\"><table class=\"ods\" id=\"" << id << "\"><caption>"
    << html_escape(t.title) << "</caption>";
  size_t nc = t.headers.size();
  if (t.show_headers) {
    o << "<thead><tr>";
    for (const std::string& h : t.headers) o << "<th scope=\"col\">" << html_escape(h) << "</th>";
    o << "</tr></thead>";
  }
  o << "<tbody>";
  for (const auto& row : t.cells) {
    o << "<tr>";
    for (size_t j = 0; j < nc; ++j) {
      if (j == 0 && row_headers)
        o << "<th scope=\"row\" class=\"rowlabel\">" << html_escape(row[j]) << "</th>";
      else
        o << "<td class=\"" << (t.numeric[j] ? "num" : "text") << "\">" << html_escape(row[j])
          << "</td>";
    }
    o << "</tr>";
  }
  o << "</tbody>";
  // The note spans all columns. The minimum of 1 covers a table without columns, since a colspan
  // of 0 is not valid in HTML.
  if (!t.note.empty())
    o << "<tfoot><tr><td colspan=\"" << std::max<size_t>(nc, 1) << "\">" << html_escape(t.note)
      << "</td></tr></tfoot>";
  o << "</table></div>\n";
  return o.str();
}

// Stands in for a graph whose rendering came back empty. It shows the name both as visible text
// and as the label read by assistive software, and the frame is inset by one unit so that its
// stroke is not cut off at the edge.
std::string placeholder_svg(const Graph& g) {
  std::ostringstream o;
  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"480\" height=\"360\" "
       "viewBox=\"0 0 480 360\" role=\"img\" aria-label=\""
    << html_escape(g.name) << "\"><rect x=\"1\" y=\"1\" width=\"478\" height=\"358\" "
    << "fill=\"#fafbfc\" stroke=\"#9aa3ad\" stroke-dasharray=\"6 4\"/>"
    << "<text x=\"240\" y=\"180\" text-anchor=\"middle\" font-family=\"sans-serif\" "
       "font-size=\"18\" fill=\"#555\">"
    << html_escape(g.name) << "</text></svg>";
  return o.str();
}

// The header: program, date, version, the data sets read and written, and
// the program text (folded).
std::string run_header(const RunInfo& info) {
  // Only the program name and the two data set lists decide whether there is a header. A start
  // time, version or program text alone does not produce one.
  if (info.program.empty() && info.read.empty() && info.written.empty()) return {};
  std::ostringstream o;
  o << "<header class=\"run\"><h1>Velmarik report</h1><dl>";
  // Skips an empty value together with its term. The term is written unescaped, so it must be a
  // literal that is valid HTML.
  auto item = [&](const char* term, const std::string& value) {
    if (!value.empty()) o << "<dt>" << term << "</dt><dd>" << html_escape(value) << "</dd>";
  };
  item("Program", info.program == "-" ? "(standard input)" : info.program);
  item("Run", info.started);
  item("Version", info.version);
  o << "</dl>";
  auto sets = [&](const char* title, const std::vector<RunInfo::DataSetUse>& list) {
    if (list.empty()) return;
    o << "<h2>" << title << "</h2><ul class=\"datasets\">";
    for (const auto& d : list)
      o << "<li><span class=\"dsname\">" << html_escape(d.name) << "</span> <code>"
        << html_escape(d.file) << "</code></li>";
    o << "</ul>";
  };
  sets("Data sets read", info.read);
  sets("Data sets written", info.written);
  if (!info.text.empty())
    o << "<details><summary>Program text</summary><pre class=\"program\">" << html_escape(info.text)
      << "</pre></details>";
  o << "</header>\n";
  return o.str();
}

}  // namespace

// The graphs of one BY group section, in the order the report shows them,
// drawn as a job.
struct SectionGraphs : Job {
  // Borrowed from the document: the section's nodes must stay in place and unchanged until the job
  // has finished and its drawings have been written.
  std::vector<const Graph*> graphs;
  std::vector<std::string> svgs;

  // Visits parents before children and children in order, the order in which HtmlWalker::walk()
  // meets the graphs. The walker takes the drawings in sequence and depends on that match.
  void collect(const Node& n) {
    if (n.kind == Node::Kind::Graph) graphs.push_back(n.graph.get());
    for (const auto& c : n.children) collect(*c);
  }
  // Sizes the results first so that svgs[i] belongs to graphs[i]. Nobody may read svgs until the
  // queue reports the job finished.
  void run() override {
    svgs.resize(graphs.size());
    for (size_t i = 0; i < graphs.size(); ++i) svgs[i] = graphs::render(*graphs[i]);
  }
};

// Assigns ids and writes the table of contents and the body in one walk.
struct HtmlWalker {
  std::ostringstream toc;
  std::ostringstream body;
  // One counter serves all prefixes and all steps, so a number is not reused: a run may produce
  // s1, b2, t3, f4. Ids are handed out during the walk on the caller's thread, which keeps them
  // the same for any number of drawing threads.
  int next_id = 0;
  std::vector<std::string> titles;
  std::vector<std::string> shown_titles;
  bool header_shown = false;
  std::string by_line;
  // The body of the section being written, cut into pieces as it grows: a
  // large section is never copied or regrown as one string.
  std::vector<std::string> pieces;
  // The section's graphs drawn beforehand, taken in turn; null: drawn here.
  SectionGraphs* predrawn = nullptr;
  size_t next_drawn = 0;
  // Anchors of BY group sections handed out, for the rule for duplicates.
  std::map<std::string, int> anchors;

  std::string new_id(const char* prefix) { return prefix + std::to_string(++next_id); }

  // Moves what the body holds to the end of pieces and leaves the body empty. An empty body adds
  // no piece.
  void cut() {
    if (body.view().empty()) return;
    // The piece is copied out at its length and the body keeps its buffer,
    // which is then not grown again from nothing for every piece.
    std::string piece(body.view());
    // Calling str() on an rvalue stream hands over the buffer instead of copying it; it is then
    // cleared and given back for the next piece.
    std::string buffer = std::move(body).str();
    buffer.clear();
    body.str(std::move(buffer));
    pieces.push_back(std::move(piece));
  }
  // Returns the contents entries written since the last call and empties the stream, reusing its
  // buffer as cut() does. The result may be an empty string.
  std::string take_toc() {
    std::string t(toc.view());
    std::string buffer = std::move(toc).str();
    buffer.clear();
    toc.str(std::move(buffer));
    return t;
  }

  void header() {
    if (header_shown && titles == shown_titles) return;
    body << "<div class=\"titles\">";
    // The class number follows the position of the title line, not the count of lines shown: with
    // titles "A", blank and "C", the paragraphs get t1 and t3.
    for (size_t i = 0; i < titles.size(); ++i)
      if (!rtrim(titles[i]).empty())
        body << "<p class=\"t" << i + 1 << "\">" << html_escape(rtrim(titles[i])) << "</p>";
    body << "</div>\n";
    if (!by_line.empty()) body << "<p class=\"byline\">" << html_escape(by_line) << "</p>\n";
    shown_titles = titles;
    header_shown = true;
  }

  // Must agree with walk() on what counts as output. A table that only holds graph data and a
  // title do not count, so a group with nothing else gets the "No output" line.
  static bool has_output(const Node& n) {
    if (n.kind == Node::Kind::Table) return !n.table->graph_data;
    if (n.kind == Node::Kind::Factoid || n.kind == Node::Kind::Graph) return true;
    for (const auto& c : n.children)
      if (has_output(*c)) return true;
    return false;
  }

  void walk(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Group: {
        // Only a group nested in another gets a section and a contents entry of its own here. The
        // root group gets none, because HtmlStream::group() has already written the section around
        // it.
        for (const auto& c : n.children) {
          if (c->kind == Node::Kind::Group) {
            std::string id = new_id("g");
            std::string name = !c->label.empty() ? c->label : c->name;
            toc << "<li><a href=\"#" << id << "\">" << html_escape(name) << "</a><ul>";
            body << "<section class=\"group\" id=\"" << id << "\" data-name=\""
                 << html_escape(c->name) << "\">\n";
            walk(*c);
            // Tested after the walk, so that title changes inside the empty group are in effect
            // when header() shows the titles above the message.
            if (!has_output(*c)) {
              header();
              body << "<p class=\"empty\">No output for " << html_escape(name) << ".</p>\n";
            }
            body << "</section>\n";
            toc << "</ul></li>";
          } else {
            walk(*c);
          }
        }
        break;
      }
      case Node::Kind::Title:
        apply_title(titles, n.line, n.text);
        break;
      case Node::Kind::Table: {
        // Leaves before an id is taken or titles are shown, so a graph's data table leaves no
        // trace in the page or the contents.
        if (n.table->graph_data) break;
        header();
        std::string id = new_id("t");
        LaidOutTable t = lay_out(*n.table);
        toc << "<li><a href=\"#" << id << "\">" << html_escape(t.title) << "</a></li>";
        // A table without column headers uses its first column as row headers instead.
        body << table_html(t, id, !t.show_headers);
        break;
      }
      case Node::Kind::Factoid: {
        header();
        std::string id = new_id("t");
        LaidOutTable t = lay_out(*n.factoid);
        toc << "<li><a href=\"#" << id << "\">" << html_escape(t.title) << "</a></li>";
        body << table_html(t, id, true);
        break;
      }
      case Node::Kind::Graph: {
        header();
        const Graph& g = *n.graph;
        std::string id = new_id("f");
        std::string caption = !g.label.empty() ? g.label : g.name;
        toc << "<li><a href=\"#" << id << "\">" << html_escape(caption) << "</a></li>";
        std::string svg;
        // The drawing is used only if the next one in line is for this very graph, compared by
        // address. Otherwise the position stays where it is and the graph is drawn here, so a
        // mismatch costs time but cannot put a drawing under the wrong caption.
        if (predrawn && next_drawn < predrawn->graphs.size() && predrawn->graphs[next_drawn] == &g)
          svg = std::move(predrawn->svgs[next_drawn++]);
        else
          svg = graphs::render(g);
        bool drawn = !svg.empty();
        if (!drawn) svg = placeholder_svg(g);
        body << "<figure class=\"graph\" id=\"" << id << "\" data-graph=\"" << html_escape(g.name)
             << "\">";
        // The drawing is a piece of its own: a large one is not copied into
        // the body and regrown there.
        cut();
        // The piece goes in right after the cut, which has just stored the opening figure tag.
        // Without that cut the drawing would land ahead of its own figure.
        pieces.push_back(std::move(svg));
        // A drawn graph carries its label as its title; the caption adds the
        // description (a placeholder shows both).
        std::string cap = drawn ? std::string() : html_escape(caption);
        // Both parts are escaped before they are joined, so the line break between them stays
        // markup. With label L and description D, a drawn graph gets "D" and a placeholder
        // "L<br>D".
        if (!g.description.empty()) cap += (cap.empty() ? "" : "<br>") + html_escape(g.description);
        if (!cap.empty()) body << "<figcaption>" << cap << "</figcaption>";
        body << "</figure>\n";
        break;
      }
    }
  }
};

std::string section_anchor(const std::string& by_line, std::map<std::string, int>* used) {
  std::string base = "by-" + by_name_part(by_line);
  // A base not seen before starts at 0 and becomes 1, which adds no suffix. HtmlStream keeps one
  // map for the whole run, so a BY line that returns in a later step is numbered on from the
  // earlier step.
  const int k = ++(*used)[base];
  return k > 1 ? base + "_" + std::to_string(k) : base;
}

const char* report_css() { return kCss; }

std::string run_header_html(const RunInfo& info) { return run_header(info); }

HtmlStream::HtmlStream(HtmlOut* out, int threads)
    : w_(std::make_unique<HtmlWalker>()), out_(out), max_waiting_(jobs_ahead(threads)) {
  // With one thread there is no queue, no section is given a drawing job, and graphs are drawn as
  // the walk reaches them.
  if (threads > 1) helpers_ = std::make_unique<WorkQueue>(threads);
}

// Defined here because the header only declares the types held by the unique_ptr members, and
// destroying them needs the full definitions.
HtmlStream::~HtmlStream() = default;

void HtmlStream::open_step(const StepDoc& step) {
  HtmlWalker& w = *w_;
  std::string sid = w.new_id("s");
  std::string heading =
      "Step " + std::to_string(step.number) + (step.procedure.empty() ? "" : ": " + step.procedure);
  // Titles last from section to section within a step and end with it. They are not cleared in
  // group() for that reason.
  w.titles.clear();
  messages(step, 0);
  if (step.by_groups.empty() && step.messages.empty())
    w.body << "<p class=\"empty\">This step produced no output.</p>\n";
  // The body holds only the messages or the empty-step line at this point, because group() cuts
  // off everything it wrote before it returns.
  std::string lead(w.body.view());
  w.body.str(std::string());
  out_->step_open(step, sid, heading, std::move(lead), w.take_toc());
}

// Warnings and errors go where they happened: before the first BY group
// section, or after the section that was the last one then. Each block has
// its entry in the contents, where it stands.
void HtmlStream::messages(const StepDoc& step, size_t after) {
  HtmlWalker& w = *w_;
  int errors = 0, warnings = 0;
  std::string id;
  for (const StepMessage& m : step.messages) {
    // A position past the last section is clamped to the last one so that the message is not lost.
    // With 3 sections, a message marked 5 is treated as 3 and comes out after the third; in a step
    // with no sections every message goes to the opening.
    if (std::min(m.after_groups, step.by_groups.size()) != after) continue;
    // The block opens at the first message that belongs here, so a place without messages gets no
    // empty block and uses up no id.
    if (id.empty()) {
      id = w.new_id("m");
      w.body << "<div class=\"messages\" role=\"status\" id=\"" << id << "\">";
    }
    ++(m.error ? errors : warnings);
    w.body << "<p class=\"" << (m.error ? "error" : "warning") << "\">" << html_escape(m.line)
           << "</p>";
  }
  if (id.empty()) return;
  w.body << "</div>\n";
  const std::string entry = errors > 0 && warnings > 0 ? "Errors and warnings"
                            : errors > 0               ? "Errors"
                                                       : "Warnings";
  // Errors decide the class of a mixed block, while the count covers both: 1 error and 2 warnings
  // give "Errors and warnings (3)" with class error.
  w.toc << "<li class=\"" << (errors > 0 ? "error" : "warning") << "\"><a href=\"#" << id << "\">"
        << entry << " (" << errors + warnings << ")</a></li>";
}

void HtmlStream::group(const StepDoc& step, size_t b, SectionGraphs* graphs) {
  HtmlWalker& w = *w_;
  const ByGroup& by = *step.by_groups[b];
  std::string bid = by.by_line.empty() ? w.new_id("b") : section_anchor(by.by_line, &w.anchors);
  w.by_line = by.by_line;
  // Forces the titles and the BY line to be shown at the first output of each section, even when
  // the titles have not changed.
  w.header_shown = false;
  std::string name = by.by_line.empty() ? "All observations" : by.by_line;
  w.toc << "<li><a href=\"#" << bid << "\">" << html_escape(name) << "</a><ul>";
  w.body << "<section class=\"bygroup\" id=\"" << bid << "\">\n";
  // Ends the first piece here, so that it holds the opening tag alone, as HtmlOut::group()
  // promises its implementers.
  w.cut();
  w.predrawn = graphs;
  w.next_drawn = 0;
  w.walk(by.root);
  // The drawings belong to the pending entry, which is destroyed soon after this call, so the
  // walker must not keep the pointer.
  w.predrawn = nullptr;
  // Called before the closing tag, so messages that followed section b stand inside it. Index 0 is
  // taken by the step's opening, hence b + 1.
  messages(step, b + 1);
  w.body << "</section>\n";
  w.toc << "</ul></li>";
  w.cut();
  out_->group(step, b, bid, w.take_toc(), std::move(w.pieces));
  // The receiver may or may not have taken the vector's contents; clearing it makes sure the next
  // section starts with no pieces.
  w.pieces.clear();
}

void HtmlStream::write(Pending& p, const GroupDone& done) {
  switch (p.kind) {
    case Pending::Kind::Open:
      open_step(*p.step);
      break;
    case Pending::Kind::Group:
      // Waits until the section's drawings are complete before the walk reads them. A job exists
      // only when there is a queue, so helpers_ is not null here.
      if (p.graphs) helpers_->finish(p.graphs.get());
      group(*p.step, p.group, p.graphs.get());
      // Called after the section has been handed on, because the callback may release its data.
      // Nothing after this point may read the contents of that section.
      if (done) done(*p.step, p.group);
      break;
    case Pending::Kind::Close:
      out_->step_close(*p.step);
      break;
  }
}

// Continues where the previous call stopped, using step_, group_ and step_open_. Pending entries
// hold pointers to the steps, so a StepDoc must keep its address until its entries are written.
void HtmlStream::advance(const Report& report, bool all, const GroupDone& done) {
  // Queue what is complete, in the order it is written.
  while (step_ < report.steps.size()) {
    const StepDoc& step = *report.steps[step_];
    const bool closed = all || step.closed;
    const size_t n = step.by_groups.size();
    // A step's leading messages are all known once its first section began.
    if (!step_open_) {
      // An open step without sections may still receive messages or a first section, so neither
      // its leading block nor the empty-step line can be written yet.
      if (n == 0 && !closed) break;
      pending_.push_back({Pending::Kind::Open, &step, 0, nullptr});
      step_open_ = true;
      group_ = 0;
    }
    // A section is complete once a later one began or its step ended.
    for (; group_ < n && (group_ + 1 < n || closed); ++group_) {
      Pending p{Pending::Kind::Group, &step, group_, nullptr};
      if (helpers_) {
        p.graphs = std::make_unique<SectionGraphs>();
        // Collected only now that the section is complete; the helper threads read these graphs
        // while the caller goes on adding to the document.
        p.graphs->collect(step.by_groups[group_]->root);
        if (p.graphs->graphs.empty())
          p.graphs.reset();  // nothing to draw: written at once
        else
          helpers_->submit(p.graphs.get());
      }
      pending_.push_back(std::move(p));
      ++waiting_;
      // Keeps the number of waiting sections bounded. Over the limit, write_front() writes the
      // front section even if its drawings are not ready, which waits for them.
      if (waiting_ > max_waiting_) write_front(false, done);
    }
    // A later step must not be queued before this one has ended, or the output would leave
    // document order.
    if (!closed) break;
    pending_.push_back({Pending::Kind::Close, &step, 0, nullptr});
    step_open_ = false;
    ++step_;
  }
  write_front(all, done);
}

// Writes what is pending in order: everything with `all`, else up to the
// first section still being drawn, and beyond it while too many wait.
void HtmlStream::write_front(bool all, const GroupDone& done) {
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    // Only a section with unfinished drawings can stop the loop. Openings, ends and sections
    // without a drawing job go out as soon as they reach the front.
    if (p.kind == Pending::Kind::Group && p.graphs && !all && waiting_ <= max_waiting_ &&
        !helpers_->ready(p.graphs.get()))
      break;
    write(p, done);
    // Must come before pop_front(), which destroys the entry that p refers to, along with its
    // drawings.
    if (p.kind == Pending::Kind::Group) --waiting_;
    pending_.pop_front();
  }
}

}  // namespace vmh::ods
