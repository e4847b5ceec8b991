// The overview of a step's BY groups; see overview.h.
#include "runtime/report/overview.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "runtime/core/text.h"
#include "runtime/dataset/table.h"
#include "runtime/plot/chart.h"
#include "runtime/plot/svg.h"

namespace vmh::ods {

namespace {

// Turns the report tree of a step into one flat row per BY group and dependent, and writes those
// rows as HTML, listing, CSV and variable descriptions. OverviewCollector walks the sections and
// the notes in step, both in serial order, and walk_dependents and fill pick the numbers out of
// each section by position. The slot order of OverviewRow::values is shared by kStats, fill and
// the label arrays of the writers, so a change to one needs a change to all. NaN stands for a
// value not known and is shown as a dot or an empty field.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The columns of the overview after the BY values and the dependent.
struct Stat {
  const char* name;   // data set column
  const char* label;  // report and listing header
  int digits;         // significant digits shown
};
// Entry k describes OverviewRow::values[k]. The labels hold UTF-8 bytes and go into the HTML as
// they are, while the names are plain column names for the data set.
constexpr Stat kStats[kOverviewValues] = {
    {"N", "N", 12},
    {"NMissing", "Missing", 12},
    {"NUnique", "Unique points", 12},
    {"LogNLambda", "log10(n\xce\xbb)", 5},
    {"ModelDF", "Model DF", 5},
    {"TraceIA",
     "Tr(I\xe2\x88\x92"
     "A)",
     5},
    {"StdDev", "\xcf\x83\xcc\x82", 5},
    {"GCV", "GCV", 5},
};

// Each kind of missing value becomes the same NaN here, so a caller that must tell one missing
// value from another has to look at the bits of the Value itself.
double number_of(const Value& v) {
  if (v.kind == Value::Kind::Integer) return static_cast<double>(v.integer);
  if (v.kind == Value::Kind::Number && !v.missing()) return v.number;
  return kNaN;
}

// The missing value that FitStatistics gives log10(n lambda) when lambda is 0.
constexpr uint64_t kLambdaZeroBits = 0xFFFFB20000000000ull;

// Fills a row from a dependent's group: DataSummary items by position
// (observations used, missing, unique points), FitStatistics rows by
// position (log10(n lambda), penalty, RSS, tr(I - A), model DF, standard
// deviation, GCV).
void fill(const Node& dep, OverviewRow* row, bool* has_stats) {
  // Goes down into nested groups with the same row, so the items may sit at any depth below the
  // dependent. If a table or factoid occurs twice, the later one overwrites the earlier.
  for (const auto& c : dep.children) {
    if (c->kind == Node::Kind::Group) {
      fill(*c, row, has_stats);
    } else if (c->kind == Node::Kind::Factoid && c->factoid &&
               equal_ignoring_case(c->factoid->name, "DataSummary")) {
      const auto& items = c->factoid->items;
      for (size_t k = 0; k < 3 && k < items.size(); ++k)
        row->values[k] = number_of(items[k].second);
    } else if (c->kind == Node::Kind::Table && c->table &&
               equal_ignoring_case(c->table->name, "FitStatistics")) {
      const Rows& r = c->table->rows;
      // A short table or a row without a second cell gives NaN instead of reading past the end.
      auto at = [&](size_t i) {
        return i < r.size() && r[i].size() >= 2 ? number_of(r[i][1]) : kNaN;
      };
      *has_stats = true;
      // The table order differs from the row order: the table has tr(I - A) in row 3 and the model
      // DF in row 4, while the overview shows the model DF first. Table rows 1 and 2, penalty and
      // RSS, are not taken over.
      row->values[3] = at(0);
      row->values[4] = at(4);
      row->values[5] = at(3);
      row->values[6] = at(5);
      row->values[7] = at(6);
      // values[3] has already lost the kind of missing value, so the raw cell is compared bit by
      // bit. Only this one pattern marks an interpolating fit; an ordinary missing value leaves
      // the status alone.
      if (!r.empty() && r[0].size() >= 2 && r[0][1].kind == Value::Kind::Number &&
          r[0][1].bits() == kLambdaZeroBits)
        row->status |= kStatusInterpolates;
    }
  }
}

// Searches the section for groups of type Dependent, through groups of other types but not inside
// a dependent, which fill reads as a whole. The note belongs to the BY group, so with two
// dependents an error in one marks both rows as failed.
void walk_dependents(const Node& n, const ByGroup& by, const GroupNote* note,
                     std::vector<OverviewRow>* rows) {
  for (const auto& c : n.children) {
    if (c->kind != Node::Kind::Group) continue;
    if (c->group_type != "Dependent") {
      walk_dependents(*c, by, note, rows);
      continue;
    }
    OverviewRow row;
    row.serial = by.serial;
    row.by_line = by.by_line;
    row.dependent = c->name;
    bool has_stats = false;
    fill(*c, &row, &has_stats);
    // A dependent without a FitStatistics table counts as failed even when no error was noted.
    if (!has_stats) row.status |= kStatusFailed;
    if (note) {
      if (note->errors > 0) row.status |= kStatusFailed;
      if (note->warnings > 0) row.status |= kStatusWarnings;
      if (note->at_end) row.status |= kStatusAtEnd;
    }
    rows->push_back(std::move(row));
  }
}

// The order for sorting is not the order of the bits: being at an end (bit 4) comes before
// warnings (bit 2). A row with several bits takes its most serious one, so failed with warnings
// ranks 0.
int rank(unsigned status) {
  if (status & kStatusFailed) return 0;
  if (status & kStatusAtEnd) return 1;
  if (status & kStatusWarnings) return 2;
  if (status & kStatusInterpolates) return 3;
  return 4;
}

// The words of the status, for the filter (one class each).
std::string status_words(unsigned status) {
  std::string w;
  auto add = [&](unsigned bit, const char* word) {
    if (status & bit) w += (w.empty() ? "" : " ") + std::string(word);
  };
  add(kStatusFailed, "failed");
  add(kStatusWarnings, "warnings");
  add(kStatusAtEnd, "end");
  add(kStatusInterpolates, "interpolates");
  return w.empty() ? "ok" : w;
}

std::string shown(double v, int digits) {
  if (vm::is_missing(v)) return ".";
  // Counts are printed in full, so 1234567 stays 1234567. Below 1e15 a double holds each whole
  // number exactly.
  if (digits >= 12 && v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  return plot::short_num(v, digits);
}

// The BY variables of the rows, in the order of the first row's BY line.
std::vector<std::string> by_names(const std::vector<OverviewRow>& rows) {
  std::vector<std::string> names;
  // Rows with an empty BY line are passed over, and the first row that yields pairs settles the
  // columns. A variable that occurs only in later rows gets no column.
  for (const auto& r : rows) {
    for (const auto& p : by_pairs(r.by_line))
      if (std::find(names.begin(), names.end(), p.first) == names.end()) names.push_back(p.first);
    if (!names.empty()) break;
  }
  return names;
}

// An absent variable gives the same empty string as an empty value.
std::string by_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::string& name) {
  for (const auto& p : pairs)
    if (p.first == name) return p.second;
  return {};
}

// A histogram of one statistic across the rows, or the scatter of model DF
// against unique points, drawn in a small SVG.
std::string histogram(const std::vector<OverviewRow>& rows, int k, const std::string& title) {
  std::vector<double> v;
  for (const auto& r : rows)
    if (!vm::is_missing(r.values[k])) v.push_back(r.values[k]);
  // An empty result tells overview_html to leave the figure out.
  if (v.empty()) return {};
  plot::Range range;
  range.add(v);
  double lo = range.lo, hi = range.hi;
  // If all values are equal the range has no width and the division by w below would fail. A
  // single value of 5 is drawn over 4.5 to 5.5.
  if (hi <= lo) {
    lo -= 0.5;
    hi += 0.5;
  }
  // The square root of the number of values, rounded up: 50 values give 8 bins, and from 842
  // values on the limit of 30 holds.
  const int bins =
      std::clamp(static_cast<int>(std::ceil(std::sqrt(static_cast<double>(v.size())))), 1, 30);
  const double w = (hi - lo) / bins;
  std::vector<double> edges(static_cast<size_t>(bins) + 1), counts(static_cast<size_t>(bins), 0);
  for (int b = 0; b <= bins; ++b) edges[static_cast<size_t>(b)] = lo + w * b;
  // The largest value falls just past the last bin and is put back into it. With lo 0, hi 8 and 4
  // bins, w is 2, and x = 8 gives index 4, clamped to 3.
  for (double x : v)
    ++counts[static_cast<size_t>(std::clamp(static_cast<int>((x - lo) / w), 0, bins - 1))];
  std::string s;
  plot::svg_open(s, 360, 260, title, title, true);
  plot::AxisSpec ax{kStats[k].label, {}};
  // The axis takes the widened limits, not the data, so that it covers the outer edges of the
  // bars.
  ax.range.add(lo);
  ax.range.add(hi);
  ax.pad = 0.02;
  plot::AxisSpec ay{"Groups", {}};
  // Zero is added so that the bars' base is within the axis.
  ay.range.add(0.0);
  ay.range.add(counts);
  ay.pad = 0.05;
  ay.integer_ticks = true;
  plot::Frame f =
      plot::draw_cell(s, {0, plot::kTitleHeight, 360, 260 - plot::kTitleHeight}, "", ax, ay, true);
  plot::draw_bars(s, f, edges, counts, "bar");
  plot::svg_close(s);
  return s;
}

std::string df_against_unique(const std::vector<OverviewRow>& rows) {
  std::vector<double> x, y;
  // Runs parallel to x and y, so that marker i finds its row although rows lacking either value
  // were left out.
  std::vector<const OverviewRow*> who;
  for (const auto& r : rows)
    if (!vm::is_missing(r.values[2]) && !vm::is_missing(r.values[4])) {
      x.push_back(r.values[2]);
      y.push_back(r.values[4]);
      who.push_back(&r);
    }
  if (x.empty()) return {};
  const std::string title = "Model DF against unique points";
  // The function builds the whole drawing from an empty string, so calling it again leaves nothing
  // behind from an earlier call.
  return plot::draw_with_tip_budget([&] {
    std::string s;
    plot::svg_open(s, 360, 260, title, title, true);
    plot::AxisSpec ax{kStats[2].label, {}};
    ax.range.add(x);
    plot::AxisSpec ay{kStats[4].label, {}};
    ay.range.add(y);
    plot::Frame f = plot::draw_cell(s, {0, plot::kTitleHeight, 360, 260 - plot::kTitleHeight}, "",
                                    ax, ay, true);
    plot::draw_markers(s, f, x, y, "obs", [&](plot::Chunk& out, size_t i) {
      out.escaped(who[i]->by_line.empty() ? who[i]->dependent
                                          : who[i]->by_line + ", " + who[i]->dependent);
    });
    plot::svg_close(s);
    return s;
  });
}

}  // namespace

// Without this the array would hold indeterminate values, and a statistic that fill never reaches
// could pass for a real number.
OverviewRow::OverviewRow() { std::fill(std::begin(values), std::end(values), kNaN); }

std::vector<std::pair<std::string, std::string>> by_pairs(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // pos may equal the size, so a blank at the end still gives one last empty word. That keeps
  // blanks in values: "g=a  b" splits into "g=a", "" and "b", which join again to "a  b" with both
  // blanks.
  while (pos <= line.size() && !line.empty()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(pos, end - pos);
    size_t eq = word.find('=');
    // For "x=1 g=a b" the words x=1 and g=a open pairs and b is added to g, giving "a b". A word
    // before the first pair is dropped.
    if (eq != std::string::npos && eq > 0 && ds::valid_name(word.substr(0, eq)))
      out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    else if (!out.empty())
      out.back().second += " " + word;
    pos = end + 1;
  }
  return out;
}

std::string by_name_part(const std::string& by_line) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (const auto& [name, value] : by_pairs(by_line)) {
    if (!out.empty()) out += '_';
    for (const std::string* part : {&name, &value}) {
      for (char ch : *part) {
        // The cast keeps bytes above 127 from being negative, which isalnum does not allow and
        // which would break the index into hex.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
          out += ch;
        } else {
          // For site=north bay the result is site-north~20bay.
          out += '~';
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      if (part == &name) out += '-';
    }
  }
  constexpr size_t kLongest = 64, kKept = 55;
  // The hash keeps long names that share their first 55 characters apart. The cut part and the
  // tail make 55 + 9 = 64 characters, so a shortened name is never longer than the limit.
  if (out.size() > kLongest) {
    uint32_t h = 2166136261u;  // FNV-1a of the whole
    for (char c : out) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char tail[10];
    // "~", eight digits and the terminating null fill the ten bytes exactly.
    std::snprintf(tail, sizeof tail, "~%08x", h);
    out = out.substr(0, kKept) + tail;
  }
  return out;
}

std::string status_text(unsigned status) {
  std::string w;
  auto add = [&](unsigned bit, const char* word) {
    if (status & bit) w += (w.empty() ? "" : ", ") + std::string(word);
  };
  add(kStatusFailed, "failed");
  add(kStatusWarnings, "warnings");
  add(kStatusAtEnd, "at an end");
  add(kStatusInterpolates, "interpolates");
  return w;
}

// A section without any dependent still gets a row if it has a note, so its messages are not lost.
// With no note either, nothing is added.
void add_overview_rows(const ByGroup& by, const GroupNote* note, std::vector<OverviewRow>* rows) {
  const size_t before = rows->size();
  walk_dependents(by.root, by, note, rows);
  if (rows->size() == before && note) rows->push_back(overview_row_without_output(*note));
}

// The row is failed even if the note counts no errors, since the lack of output is itself the
// failure. The dependent stays empty and the statistics stay NaN.
OverviewRow overview_row_without_output(const GroupNote& note) {
  OverviewRow row;
  row.serial = note.serial;
  row.by_line = note.by_line;
  row.status = kStatusFailed | (note.warnings > 0 ? kStatusWarnings : 0u) |
               (note.at_end ? kStatusAtEnd : 0u);
  return row;
}

void OverviewCollector::clear() {
  step_ = nullptr;
  next_note_ = 0;
  by_groups_ = false;
  rows_.clear();
}

// Adds a row without output for each noted group before `serial`, or for the rest when `all` is
// set. The cursor next_note_ only moves forward, so notes must be in ascending serial order and
// sections must be passed in that order too.
void OverviewCollector::notes_before(const StepDoc& step, int64_t serial, bool all) {
  // Another step starts the collection afresh. Steps are told apart by address alone, so a StepDoc
  // that is filled anew in place needs a call of clear() first.
  if (step_ != &step) {
    clear();
    step_ = &step;
  }
  while (next_note_ < step.notes.size() && (all || step.notes[next_note_].serial < serial)) {
    const GroupNote& n = step.notes[next_note_++];
    if (!n.by_line.empty()) by_groups_ = true;
    rows_.push_back(overview_row_without_output(n));
  }
}

void OverviewCollector::group(const StepDoc& step, size_t b, const std::string& href,
                              const std::string& id) {
  const ByGroup& by = *step.by_groups[b];
  notes_before(step, by.serial, false);
  const GroupNote* note = nullptr;
  // Using up the note here keeps it from making a second row later. With sections 1 and 3 and
  // notes 2 and 3, section 1 has no note, then note 2 becomes a row without output and note 3 goes
  // to section 3.
  if (next_note_ < step.notes.size() && step.notes[next_note_].serial == by.serial)
    note = &step.notes[next_note_++];
  if (!by.by_line.empty()) by_groups_ = true;
  const size_t first = rows_.size();
  add_overview_rows(by, note, &rows_);
  for (size_t i = first; i < rows_.size(); ++i) {
    rows_[i].href = href;
    if (i == first) rows_[i].id = id;  // the link back goes to the group's first row
  }
}

// The serial 0 is not looked at, because `all` takes each note that is left.
void OverviewCollector::finish(const StepDoc& step) { notes_before(step, 0, true); }

std::vector<OverviewRow> step_overview(const StepDoc& step, bool* by_groups) {
  OverviewCollector c;
  for (size_t b = 0; b < step.by_groups.size(); ++b) c.group(step, b);
  // Must come before by_groups() is read: if each BY group failed, only the notes show that the
  // step has BY groups.
  c.finish(step);
  *by_groups = c.by_groups();
  return c.rows();
}

// The result points into `rows`, which must stay alive and unchanged while it is used. The stable
// sort keeps rows of equal rank in group order.
std::vector<const OverviewRow*> exceptions_first(const std::vector<OverviewRow>& rows) {
  std::vector<const OverviewRow*> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const OverviewRow* a, const OverviewRow* b) {
    return rank(a->status) < rank(b->status);
  });
  return out;
}

// The class names, the data-status words and the button's value are what overview_script and
// overview_css look for, so they must change together.
std::string overview_html(const std::vector<OverviewRow>& rows, const std::string& id,
                          const std::string& heading) {
  const std::vector<std::string> names = by_names(rows);
  size_t exceptions = 0;
  // Counts each row with any status bit, including fits that merely interpolate.
  for (const auto& r : rows) exceptions += r.status != 0 ? 1 : 0;
  std::string o = "<section class=\"overview\" id=\"" + id + "\"><h2>" + html_escape(heading) +
                  "</h2>\n<p class=\"ovsum\">" + std::to_string(rows.size()) + " fits, " +
                  std::to_string(exceptions) +
                  " with a remark, listed first. Click a column's header to sort by it.</p>\n";
  // The distributions across the groups, then the table.
  o += "<div class=\"ovgraphs\">";
  // The indexes are slots of OverviewRow::values: 4 model DF, 3 log10(n lambda), 6 standard
  // deviation.
  const std::string hists[] = {histogram(rows, 4, "Model DF"),
                               histogram(rows, 3, "log10(n\xce\xbb)"),
                               histogram(rows, 6, "Standard deviation"), df_against_unique(rows)};
  for (const auto& h : hists)
    if (!h.empty()) o += "<figure class=\"graph\">" + h + "</figure>";
  o += "</div>\n"
       "<p class=\"ovfilter\"><label>Show <select class=\"ovfilter\">"
       "<option value=\"\">all fits</option>"
       "<option value=\"remark\">fits with a remark</option>"
       "<option value=\"failed\">failed</option>"
       "<option value=\"warnings\">warnings given</option>"
       "<option value=\"end\">smoothing at an end of the interval</option>"
       "<option value=\"interpolates\">fits that interpolate</option>"
       "<option value=\"ok\">fits without a remark</option>"
       "</select></label></p>\n<div class=\"tw\"><table class=\"ods overview\">"
       "<thead><tr>";
  for (const auto& n : names) o += "<th scope=\"col\">" + html_escape(n) + "</th>";
  o += "<th scope=\"col\">Dependent</th>";
  for (const Stat& s : kStats)
    o += "<th scope=\"col\" class=\"num\">" + std::string(s.label) + "</th>";
  o += "<th scope=\"col\">Status</th></tr></thead><tbody>\n";
  size_t shown_rows = 0;
  for (const OverviewRow* r : exceptions_first(rows)) {
    const auto pairs = by_pairs(r->by_line);
    // Rows past the first few are hidden until asked for: a browser then
    // lays out a page of them, not thousands.
    o += std::string(shown_rows++ < kOverviewRowsShown ? "<tr" : "<tr hidden") + " data-status=\"" +
         status_words(r->status) + "\"";
    if (!r->id.empty()) o += " id=\"" + r->id + "\"";
    o += '>';
    for (size_t j = 0; j < names.size(); ++j) {
      const std::string v = html_escape(by_value(pairs, names[j]));
      o += "<td class=\"text\">";
      // The link goes on the first BY value; without BY columns it goes on the dependent below, so
      // a row with an href has one link either way.
      if (j == 0 && !r->href.empty())
        o += "<a href=\"" + r->href + "\">" + v + "</a>";
      else
        o += v;
      o += "</td>";
    }
    o += "<td class=\"text\">";
    if (names.empty() && !r->href.empty())
      o += "<a href=\"" + r->href + "\">" + html_escape(r->dependent) + "</a>";
    else
      o += html_escape(r->dependent);
    o += "</td>";
    for (int k = 0; k < kOverviewValues; ++k)
      o += "<td class=\"num\">" + shown(r->values[k], kStats[k].digits) + "</td>";
    o += "<td class=\"text\">" + html_escape(status_text(r->status)) + "</td></tr>\n";
  }
  o += "</tbody></table></div>\n";
  // The script takes its row limit from the button's value. Without a button it sets no limit,
  // which fits a table where no row started hidden.
  if (rows.size() > kOverviewRowsShown)
    o += "<p class=\"ovfilter\"><button type=\"button\" class=\"ovall\" value=\"" +
         std::to_string(kOverviewRowsShown) + "\">Show all " + std::to_string(rows.size()) +
         " rows</button> (the first " + std::to_string(kOverviewRowsShown) + " are shown)</p>\n";
  o += "</section>\n";
  return o;
}

// Works on each overview section by itself. show() counts only rows that pass the filter, so the
// limit applies to the matches: filtering for failed shows the first 100 failed rows, wherever
// they stood. Sorting moves the rows and then calls show() again. In numeric columns the dot of a
// missing value parses as NaN and is placed last in both directions, because that comparison
// returns before the direction is applied.
const char* overview_script() {
  return R"(<script>
(function(){
document.querySelectorAll('section.overview').forEach(function(sec){
var t=sec.querySelector('table.overview'),b=t.tBodies[0],hs=t.tHead.rows[0].cells,
sel=sec.querySelector('select.ovfilter'),more=sec.querySelector('button.ovall'),lim=more?+more.value:1/0;
function show(){var v=sel.value,n=0;Array.prototype.forEach.call(b.rows,function(r){
var s=' '+r.getAttribute('data-status')+' ',ok=v===''||(v==='remark'?s!==' ok ':s.indexOf(' '+v+' ')>=0);
r.hidden=!ok||n++>=lim;});}
Array.prototype.forEach.call(hs,function(h,i){h.tabIndex=0;h.addEventListener('click',function(){
var up=h.getAttribute('aria-sort')!=='ascending',num=h.classList.contains('num');
Array.prototype.forEach.call(hs,function(x){x.removeAttribute('aria-sort');});
h.setAttribute('aria-sort',up?'ascending':'descending');
var rs=Array.prototype.slice.call(b.rows);
rs.sort(function(r,s){var a=r.cells[i].textContent,c=s.cells[i].textContent,d;
if(num){a=parseFloat(a);c=parseFloat(c);if(isNaN(a)||isNaN(c))return isNaN(a)-isNaN(c);d=a-c;}
else d=a.localeCompare(c,undefined,{numeric:true});return up?d:-d;});
rs.forEach(function(r){b.appendChild(r);});show();});});
sel.addEventListener('change',show);
if(more)more.addEventListener('click',function(){lim=1/0;more.hidden=true;show();});
});})();
</script>
)";
}

// The attribute selector matches the whole data-status value, so "ok" must stand alone there; any
// other value gives the status cell the warning colour.
const char* overview_css() {
  return R"(section.overview h2{font-size:1.15rem;margin:1rem 0 .3rem}
p.ovsum,p.ovfilter{margin:.3rem 0;font-size:.9rem}
table.overview{margin:.6rem 0}
table.overview th{cursor:pointer;white-space:nowrap}
table.overview th[aria-sort=ascending]::after{content:" \25B4"}
table.overview th[aria-sort=descending]::after{content:" \25BE"}
table.overview tr[data-status=ok] td:last-child{color:#666}
table.overview tr:not([data-status=ok]) td:last-child{color:#8e1020;font-weight:600}
div.ovgraphs{display:flex;flex-wrap:wrap;gap:.5rem}
div.ovgraphs figure.graph{margin:.3rem}
table.overview td{white-space:nowrap}
p.up{font-size:.85rem;margin:.4rem 0}
)";
}

// Headers, numeric flags and cells are filled in the same column order and must stay equally long.
// The rows keep group order here, without the sorting of the report.
LaidOutTable overview_listing(const std::vector<OverviewRow>& rows) {
  const std::vector<std::string> names = by_names(rows);
  LaidOutTable t;
  t.title = "Overview of the BY Groups";
  t.headers = names;
  t.numeric.assign(names.size(), false);
  t.headers.push_back("Dependent");
  t.numeric.push_back(false);
  // Plain ASCII versions of the kStats labels, in the same slot order.
  const char* short_labels[kOverviewValues] = {"N",        "Missing", "Unique", "LogNLambda",
                                               "Model DF", "Tr(I-A)", "StdDev", "GCV"};
  for (const char* l : short_labels) {
    t.headers.emplace_back(l);
    t.numeric.push_back(true);
  }
  t.headers.emplace_back("Status");
  t.numeric.push_back(false);
  for (const auto& r : rows) {
    const auto pairs = by_pairs(r.by_line);
    std::vector<std::string> cells;
    cells.reserve(names.size() + 2 + kOverviewValues);
    for (const auto& n : names) cells.push_back(by_value(pairs, n));
    cells.push_back(r.dependent);
    for (int k = 0; k < kOverviewValues; ++k) cells.push_back(shown(r.values[k], kStats[k].digits));
    cells.push_back(status_text(r.status));
    t.cells.push_back(std::move(cells));
  }
  return t;
}

std::vector<ds::SidecarVar> overview_variables(const std::vector<OverviewRow>& rows) {
  const std::vector<std::string> names = by_names(rows);
  std::vector<ds::SidecarVar> vars;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& label, bool numeric, size_t longest) {
    ds::SidecarVar v;
    v.name = name;
    // Names are compared in upper case. With a BY variable gcv, the statistic GCV becomes GCV_2,
    // or GCV_3 if that is taken as well. overview_csv uses the same rule in the same column order,
    // so the two agree on the names.
    for (int k = 2; !seen.insert(upper(v.name)).second; ++k)
      v.name = name + "_" + std::to_string(k);
    v.label = label;
    v.numeric = numeric;
    // A text length is in bytes and at least 1, even when all values are empty.
    v.length = numeric ? 8
                       : static_cast<int>(std::clamp<size_t>(
                             longest, 1, static_cast<size_t>(ds::kMaxCharLength)));
    vars.push_back(std::move(v));
  };
  for (const auto& n : names) {
    // The BY line holds only text, so the type is found from the values: one value that strtod
    // does not read to its end makes the column text. "12" passes, "12a" does not, and neither
    // does a single dot. Empty values have no say.
    bool numeric = true;
    size_t longest = 1;
    for (const auto& r : rows) {
      const std::string v = by_value(by_pairs(r.by_line), n);
      longest = std::max(longest, v.size());
      char* end = nullptr;
      (void)std::strtod(v.c_str(), &end);
      if (!v.empty() && end != v.c_str() + v.size()) numeric = false;
    }
    add(n, "", numeric, longest);
  }
  // The longest text is measured over all rows, as the length applies to the whole column.
  size_t dep = 1, status = 1;
  for (const auto& r : rows) {
    dep = std::max(dep, r.dependent.size());
    status = std::max(status, status_text(r.status).size());
  }
  add("Dependent", "Dependent variable", false, dep);
  // Longer descriptions for the same slots as kStats.
  const char* labels[kOverviewValues] = {
      "Observations used",        "Observations missing", "Unique design points", "log10(n*lambda)",
      "Model degrees of freedom", "Trace of I-A",         "Standard deviation",   "GCV"};
  for (int k = 0; k < kOverviewValues; ++k) add(kStats[k].name, labels[k], true, 8);
  add("Status", "Status of the fit", false, status);
  return vars;
}

// The columns must match overview_variables in order and name, since that describes this data.
std::string overview_csv(const std::vector<OverviewRow>& rows) {
  const std::vector<std::string> names = by_names(rows);
  std::string out;
  std::set<std::string> seen;
  auto column = [&](const std::string& name) {
    std::string n = name;
    for (int k = 2; !seen.insert(upper(n)).second; ++k) n = name + "_" + std::to_string(k);
    // The header is the first thing written, so an empty `out` means the first column, which takes
    // no comma.
    if (!out.empty()) out += ',';
    out += n;
  };
  for (const auto& n : names) column(n);
  column("Dependent");
  for (const Stat& s : kStats) column(s.name);
  column("Status");
  out += '\n';
  for (const auto& r : rows) {
    const auto pairs = by_pairs(r.by_line);
    for (const auto& n : names) {
      ds::append_text_field(&out, by_value(pairs, n));
      out += ',';
    }
    ds::append_text_field(&out, r.dependent);
    // The comma is written even for a missing value, so the field stays empty and the columns
    // after it do not shift.
    for (double v : r.values) {
      out += ',';
      if (!vm::is_missing(v)) ds::append_number(&out, v);
    }
    out += ',';
    ds::append_text_field(&out, status_text(r.status));
    out += '\n';
  }
  return out;
}

}  // namespace vmh::ods
