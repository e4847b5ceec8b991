// The report written forward, as one file or a folder of pages; see
// report_writer.h.
#include "runtime/report/report_writer.h"

#include <fstream>
#include <sstream>

#include "runtime/graphs/graphs.h"

namespace vmh::ods {

namespace fs = std::filesystem;

namespace {

// is_report_folder searches index.html for this same text, so changing it makes folders written
// with the old text unrecognised.
constexpr const char* kGenerator = "<meta name=\"generator\" content=\"velmarik\">\n";

// The generator line comes before the title, so a long title cannot push it past the 1024 bytes
// is_report_folder reads. The style goes in as it is; only the title is escaped.
std::string page_head(const std::string& title, const std::string& style) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
         std::string(kGenerator) + "<title>" + html_escape(title) + "</title>\n" + style +
         "</head>\n<body>\n";
}

// The same three sheets, in the same order, as finish() writes to report.css for a folder; a sheet
// added to one must be added to the other.
std::string inline_style() {
  return std::string("<style>") + report_css() + graphs::stylesheet() + overview_css() +
         "</style>\n";
}

const char* kShared = "<link rel=\"stylesheet\" href=\"report.css\">\n";

// Leaves the list open for the entries; kNavClose ends it and opens <main>, which the caller
// closes.
std::string nav_open() {
  return "<nav class=\"toc\" aria-label=\"Contents\"><h2>Contents</h2>"
         "<input type=\"checkbox\" id=\"toc-toggle\"><label class=\"toc-toggle\" "
         "for=\"toc-toggle\">Contents</label><ul>";
}

const char* kNavClose = "</ul></nav>\n<main>\n";
const char* kPageEnd = "</body>\n</html>\n";

// The target "o-" + id is the row id that group() gives the collector. In a folder the rows are on
// the index page, so the link needs the file name as well.
std::string back_link(const std::string& id, bool folder) {
  return std::string("<p class=\"up\"><a href=\"") + (folder ? "index.html" : "") + "#o-" + id +
         "\">Back to the overview of the BY groups</a></p>\n";
}

std::string page_name(int n) { return "p" + std::to_string(n) + ".html"; }

std::string step_section(const std::string& id, const std::string& heading) {
  return "<section class=\"step\" id=\"" + id + "\"><h1>" + html_escape(heading) + "</h1>\n";
}

// Leaves the inner list open for the step's entries, so each call needs a matching "</ul></li>"
// once the step or page ends.
std::string step_entry(const std::string& href, const std::string& heading) {
  return "<li><a href=\"" + href + "\">" + html_escape(heading) + "</a><ul>";
}

}  // namespace

// One call of the writer, held while the report is small so that fold() can replay it or finish()
// can print it. Open uses the heading, lead and toc; Group uses the toc, body and linked; Close is
// only a mark.
struct ReportWriter::Item {
  enum class Kind { Open, Group, Close } kind;
  const StepDoc* step = nullptr;
  std::string id, heading, by_line;
  std::string lead, toc;
  std::vector<std::string> body;
  bool linked = false;  // has a row in the overview
};

// A page of the folder being filled or waiting to be written. Its toc covers this page alone,
// first and last name its groups, and bytes counts group bodies but not the step's lead.
struct ReportWriter::Page {
  int number = 0;
  std::string toc, first, last;
  std::vector<std::string> body;
  size_t bytes = 0, groups = 0;
  bool in_step = false;
};

// A missing or unreadable index.html reads zero bytes, which leaves head empty and the answer
// false. A short file is cut to what was read.
bool is_report_folder(const fs::path& dir) {
  std::ifstream in(dir / "index.html", std::ios::binary);
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find(kGenerator) != std::string::npos;
}

ReportWriter::ReportWriter(fs::path target) : target_(std::move(target)) {}
// Defined here, where Page and Item are complete types, because destroying the members that hold
// them needs their definitions.
ReportWriter::~ReportWriter() = default;

void ReportWriter::step_open(const StepDoc& step, const std::string& id, const std::string& heading,
                             std::string&& lead, std::string&& lead_toc) {
  collector_.clear();
  Item it;
  it.kind = Item::Kind::Open;
  it.step = &step;
  it.id = id;
  it.heading = heading;
  it.lead = std::move(lead);
  it.toc = std::move(lead_toc);
  step_id_ = id;
  step_heading_ = heading;
  if (folder_) {
    folder_step_open(it);
    return;
  }
  bytes_ += it.lead.size() + it.toc.size();
  items_.push_back(std::move(it));
}

void ReportWriter::group(const StepDoc& step, size_t b, const std::string& id, std::string&& toc,
                         std::vector<std::string>&& body) {
  const ByGroup& by = *step.by_groups[b];
  // The row count before and after tells whether the collector made a row for this group; without
  // a row, a link back would have no target.
  const size_t before = collector_.rows().size();
  collector_.group(step, b, "#" + id, "o-" + id);
  Item it;
  it.kind = Item::Kind::Group;
  it.step = &step;
  it.id = id;
  it.by_line = by.by_line;
  it.toc = std::move(toc);
  it.body = std::move(body);
  it.linked = !by.by_line.empty() && collector_.rows().size() > before;
  if (folder_) {
    folder_group(it);
    return;
  }
  for (const auto& p : it.body) bytes_ += p.size();
  bytes_ += it.toc.size();
  ++groups_;
  items_.push_back(std::move(it));
  // Tested after the group is held, so the group that crosses a limit is replayed by fold() with
  // the rest. An empty target means the page is wanted as a string, so it stays one page whatever
  // its size.
  if (!target_.empty() && (groups_ > kFolderGroups || bytes_ > kFolderBytes)) fold();
}

void ReportWriter::step_close(const StepDoc& step) {
  collector_.finish(step);
  last_by_groups_ = collector_.by_groups();
  // The rows are kept once: with the overviews, or as the last step's.
  last_rows_ = collector_.take_rows();
  // Only a step with BY groups gets an overview in the report; for another step the rows stay in
  // last_rows_.
  if (last_by_groups_) {
    overviews_.push_back(
        {step.number, "overview-" + step_id_, step_heading_, std::move(last_rows_)});
    last_rows_.clear();
  }
  collector_.clear();
  if (folder_) {
    folder_step_close();
    return;
  }
  Item it;
  it.kind = Item::Kind::Close;
  it.step = &step;
  items_.push_back(std::move(it));
}

// ---- the folder ---------------------------------------------------------------

void ReportWriter::fold() {
  // Set first: from here on each call goes straight to the folder functions and nothing more is
  // held in items_.
  folder_ = true;
  std::string why;
  // A failure is only remembered here. Later pages are then skipped, and finish() reports it and
  // returns false.
  if (!dir_.open(target_, is_report_folder, &why)) failure_ = why;
  std::vector<Item> items = std::move(items_);
  items_.clear();
  // Replayed in order of arrival, so the pages come out as if the folder had been there from the
  // start.
  for (Item& it : items) {
    switch (it.kind) {
      case Item::Kind::Open:
        folder_step_open(it);
        break;
      case Item::Kind::Group:
        folder_group(it);
        break;
      case Item::Kind::Close:
        folder_step_close();
        break;
    }
  }
}

void ReportWriter::open_page(bool continued) {
  close_page();
  page_now_ = std::make_unique<Page>();
  Page& p = *page_now_;
  p.number = ++pages_;
  // Only the section's heading says "(continued)"; the contents entry keeps the plain heading. The
  // section id repeats on each page of the step, which is fine as each page is its own document.
  p.body.push_back(step_section(step_id_, step_heading_ + (continued ? " (continued)" : "")));
  p.toc = step_entry("#" + step_id_, step_heading_);
  p.in_step = true;
}

void ReportWriter::close_page() {
  if (!page_now_) return;
  Page& p = *page_now_;
  if (p.in_step) {
    p.body.emplace_back("</section>\n");
    p.toc += "</ul></li>";
    p.in_step = false;
  }
  // The index lists the pages, each by its first and last group.
  std::string name = "Page " + std::to_string(p.number);
  // Groups "g=a" to "g=c" on page 3 give "Page 3: g=a to g=c", a single group gives "Page 3: g=a",
  // and a page with no group gives "Page 3".
  if (!p.first.empty()) name += ": " + p.first + (p.last != p.first ? " to " + p.last : "");
  index_toc_ += "<li><a href=\"" + page_name(p.number) + "\">" + html_escape(name) + "</a></li>";
  // Writing runs one page behind, because the "Next page" link depends on whether another page
  // follows. When page 3 closes, page 2 is written, and 3 waits for the next close or for
  // finish().
  if (page_before_) write_page(*page_before_, true);
  page_before_ = std::move(page_now_);
}

void ReportWriter::folder_step_open(const Item& it) {
  // Set again from the item because in a replay these members already hold the newest step's
  // values, while open_page() needs those of the step replayed. The last Open replayed is the
  // current step, so they end up right.
  step_ = it.step;
  step_id_ = it.id;
  step_heading_ = it.heading;
  open_page(false);
  Page& p = *page_now_;
  p.body.push_back(it.lead);
  p.toc += it.toc;
  index_toc_ += step_entry(page_name(p.number) + "#" + it.id, it.heading);
}

void ReportWriter::folder_group(Item& it) {
  // The limits are checked before a group is added and a group is not split, so a page may pass
  // kPageBytes by its last group.
  if (!page_now_ || page_now_->groups >= kPageGroups || page_now_->bytes >= kPageBytes)
    open_page(page_now_ != nullptr);
  Page& p = *page_now_;
  // Remembered so that overviews_html() can point the group's row at the right page.
  page_of_[it.id] = p.number;
  const std::string name = it.by_line.empty() ? "All observations" : it.by_line;
  if (p.groups == 0) p.first = name;
  p.last = name;
  ++p.groups;
  for (size_t k = 0; k < it.body.size(); ++k) {
    p.bytes += it.body[k].size();
    p.body.push_back(std::move(it.body[k]));
    // The link back goes after the first piece of the body, the same place as in the one-page
    // report.
    if (k == 0 && it.linked) p.body.push_back(back_link(it.id, true));
  }
  p.toc += it.toc;
}

void ReportWriter::folder_step_close() {
  // Closing the page adds its entry to index_toc_, so it must come before the step's list is ended
  // there.
  close_page();
  index_toc_ += "</ul></li>";
}

bool ReportWriter::write_page(Page& p, bool has_next) {
  // After a failure nothing more is written and the first message is kept, but the body is still
  // freed below, so memory does not grow for the rest of the run.
  if (failure_.empty()) {
    const fs::path path = dir_.dir() / page_name(p.number);
    ds::SeamFile f;
    std::string title = "Velmarik report, page " + std::to_string(p.number);
    if (!p.first.empty()) title += ": " + p.first + (p.last != p.first ? " to " + p.last : "");
    std::string nav = nav_open() + "<li><a href=\"index.html\">Overview and contents</a></li>";
    if (p.number > 1)
      nav += "<li><a href=\"" + page_name(p.number - 1) + "\">Previous page</a></li>";
    if (has_next) nav += "<li><a href=\"" + page_name(p.number + 1) + "\">Next page</a></li>";
    if (f.create(path, 0666)) {
      f.write(page_head(title, kShared));
      f.write(nav);
      f.write(p.toc);
      f.write(kNavClose);
      for (const auto& piece : p.body) f.write(piece);
      f.write("</main>\n");
      f.write(kPageEnd);
    }
    // close() is called whether or not create() succeeded, and its result is the only one checked.
    if (!f.close()) failure_ = "cannot write " + path.string() + ": " + f.error();
  }
  p.body.clear();
  p.body.shrink_to_fit();
  return failure_.empty();
}

// ---- the overviews ------------------------------------------------------------

std::string ReportWriter::overviews_toc() const {
  std::string t;
  // With one overview the entry has no step number; with several it reads like "Overview of the BY
  // groups: step 2".
  for (const auto& o : overviews_)
    t += "<li><a href=\"#" + o.id + "\">" +
         html_escape("Overview of the BY groups" +
                     (overviews_.size() > 1 ? ": step " + std::to_string(o.number) : "")) +
         "</a></li>";
  return t;
}

std::string ReportWriter::overviews_html(bool in_folder) {
  std::string o;
  for (auto& ov : overviews_) {
    std::vector<OverviewRow>& rows = ov.rows;
    // Rows were collected with links inside one page. In a folder, "#x" with x on page 3 becomes
    // "p3.html#x"; a link whose id has no page stays as it is.
    if (in_folder)
      for (auto& r : rows)
        if (r.href.size() > 1) {
          auto at = page_of_.find(r.href.substr(1));
          if (at != page_of_.end()) r.href = page_name(at->second) + r.href;
        }
    o += overview_html(rows, ov.id, "Overview of the BY groups: " + ov.heading);
  }
  return o;
}

// Both where and why must point to strings. The held pieces are used up on the way, so this is
// called once, after the last step.
bool ReportWriter::finish(const RunInfo& info, std::string* where, std::string* why) {
  const std::string script = overviews_.empty() ? std::string() : overview_script();
  if (folder_) {
    close_page();
    // The last page has no successor, so it is written here without a "Next page" link.
    if (page_before_) write_page(*page_before_, false);
    page_before_.reset();
    if (failure_.empty()) {
      ds::SeamFile css;
      const fs::path css_path = dir_.dir() / "report.css";
      if (css.create(css_path, 0666)) {
        css.write(report_css());
        css.write(graphs::stylesheet());
        css.write(overview_css());
      }
      if (!css.close()) failure_ = "cannot write " + css_path.string() + ": " + css.error();
    }
    // The index comes last, since its contents and page count are known only when all pages are
    // closed.
    if (failure_.empty()) {
      ds::SeamFile f;
      const fs::path index = dir_.dir() / "index.html";
      if (f.create(index, 0666)) {
        f.write(page_head("Velmarik report", kShared));
        f.write(nav_open());
        f.write(overviews_toc());
        f.write(index_toc_);
        f.write(kNavClose);
        f.write(run_header_html(info));
        f.write(overviews_html(true));
        f.write("<p class=\"pages\">The sections of the BY groups are on " +
                std::to_string(pages_) + " pages, linked from the contents.</p>\n");
        f.write("</main>\n");
        f.write(script);
        f.write(kPageEnd);
      }
      if (!f.close()) failure_ = "cannot write " + index.string() + ": " + f.error();
    }
    if (!failure_.empty()) {
      dir_.discard();
      *why = failure_;
      return false;
    }
    if (!dir_.commit(why)) return false;
    *where = (target_ / "index.html").string();
    return true;
  }
  // One page: the head, the contents, the header, the overviews, the sections.
  std::string toc;
  // The contents stand before the sections on the page, so the items are walked once for their
  // entries and again for their bodies.
  for (const Item& it : items_) {
    if (it.kind == Item::Kind::Open)
      toc += step_entry("#" + it.id, it.heading) + it.toc;
    else if (it.kind == Item::Kind::Group)
      toc += it.toc;
    else
      toc += "</ul></li>";
  }
  ds::OutputFile file;
  const bool to_file = !target_.empty();
  if (to_file && !file.open(target_, why)) return false;
  std::string& page = page_;
  auto put = [&](std::string_view s) {
    if (to_file)
      file.write(s);
    else
      page += s;
  };
  // bytes_ covers the leads, bodies and contents entries; the extra is room for the head, styles
  // and overviews. The string still grows if that is too little.
  if (!to_file) page.reserve(bytes_ + 65536);
  put(page_head("Velmarik report", inline_style()));
  put(nav_open());
  put(overviews_toc());
  put(toc);
  put(kNavClose);
  put(run_header_html(info));
  put(overviews_html(false));
  for (Item& it : items_) {
    switch (it.kind) {
      case Item::Kind::Open:
        put(step_section(it.id, it.heading));
        put(it.lead);
        break;
      case Item::Kind::Group:
        for (size_t k = 0; k < it.body.size(); ++k) {
          put(it.body[k]);
          // Each piece is freed once it is put out, so the report is not held twice in full.
          std::string().swap(it.body[k]);
          if (k == 0 && it.linked) put(back_link(it.id, false));
        }
        break;
      case Item::Kind::Close:
        put("</section>\n");
        break;
    }
  }
  put("</main>\n");
  put(script);
  put(kPageEnd);
  items_.clear();
  *where = target_.string();
  return !to_file || file.commit(why);
}

bool write_report(const Report& report, const fs::path& target, int threads, std::string* where,
                  std::string* why) {
  ReportWriter w(target);
  {
    // The inner block destroys the stream before finish(), so whatever it hands to the writer has
    // arrived by then.
    HtmlStream html(&w, threads);
    html.advance(report, true);
  }
  return w.finish(report.info, where, why);
}

std::string render_html(const Report& report, int threads) {
  // Braces are needed: with parentheses this would declare a function. The empty path makes
  // finish() build the page in memory, where it has no way to fail, so its result is not checked.
  ReportWriter w{fs::path()};
  {
    HtmlStream html(&w, threads);
    html.advance(report, true);
  }
  std::string where, why;
  w.finish(report.info, &where, &why);
  return w.take_page();
}

}  // namespace vmh::ods
