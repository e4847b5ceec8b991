/*
 * Flattens a report's document tree into CSV data sets, each written with a sidecar describing its
 * columns. For each step a fresh Gatherer takes the tables and factoids that walk finds under the
 * BY group roots and merges those of one name into one Gathered: the body text grows row by row
 * while ColumnInfo tracks type, longest text and labels. Names, types and lengths are settled only
 * after the whole step is walked, because a later row can still turn a column into text or widen
 * it. The header is therefore put before the finished body just ahead of writing.
 */
#include "runtime/report/table_files.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "runtime/core/text.h"
#include "runtime/dataset/output_file.h"
#include "runtime/dataset/replace.h"
#include "runtime/dataset/table.h"
#include "runtime/report/overview.h"

namespace vmh {
namespace {

namespace fs = std::filesystem;

using ods::by_pairs;

// What the sidecar says of one column: text or numbers, its longest text, and
// its labels in the order met (a generic column such as DepVar holds another
// variable for each dependent).
struct ColumnInfo {
  // Starts as numeric and never goes back once set: a single text value makes the whole column
  // text.
  bool text = false;
  // Starts at 1 so that a column holding only empty texts still gets a usable length.
  size_t longest = 1;
  std::vector<std::pair<std::string, std::string>> labels;  // dependent, label
  // Keeps each pair of dependent and label once. The same label under two dependents stays as two
  // entries, which variables() later folds into one.
  void label(const std::string& l, const std::string& dep) {
    if (l.empty()) return;
    for (const auto& [d, have] : labels)
      if (d == dep && have == l) return;
    labels.emplace_back(dep, l);
  }
  void value(const ods::Value& v) {
    if (v.kind != ods::Value::Kind::Text) return;
    text = true;
    longest = std::max(longest, v.text.size());
  }
  // A BY value, text in the BY line: numeric while every value reads as one.
  void by_value(const std::string& v) {
    // Measured before the type is known: if "10" and "9" are followed by "A", the column turns to
    // text and the earlier values already count towards its length.
    longest = std::max(longest, v.size());
    // An empty value says nothing about the type, so a BY variable with only empty values stays
    // numeric.
    if (text || v.empty()) return;
    char* end = nullptr;
    (void)std::strtod(v.c_str(), &end);
    // The number must take up the whole string: "12" stays numeric, while "12a" stops at the "a"
    // and makes the column text.
    if (end != v.c_str() + v.size()) text = true;
  }
};

void append_value(std::string* out, const ods::Value& v) {
  switch (v.kind) {
    case ods::Value::Kind::Number:
      // A missing number adds nothing, which leaves an empty field between the commas the caller
      // writes.
      if (!v.missing()) ds::append_number(out, v.number);
      break;
    case ods::Value::Kind::Integer:
      *out += std::to_string(v.integer);
      break;
    case ods::Value::Kind::Text:
      ds::append_text_field(out, v.text);
      break;
    case ods::Value::Kind::None:
      break;
  }
}

// One data set being gathered: its columns after the leading ones, and its
// lines of text.
struct Gathered {
  std::vector<std::string> by_names;
  std::vector<std::string> columns;
  std::vector<ColumnInfo> by_info, column_info;
  ColumnInfo dependent;
  std::string label;  // of the data set: the table's title
  std::string body;
};

class Gatherer {
 public:
  // The first table of a name fixes the columns; later ones are matched to them by column name,
  // not by position. If the first has A and B and a later one has B and C, a later row (5, 7) is
  // written with an empty field for A and 5 for B; C has no place in the data set.
  void add_table(const std::string& dep, const std::vector<std::pair<std::string, std::string>>& by,
                 const ods::Table& t) {
    std::vector<std::string> cols;
    // A column without a name falls back to its label, then to its position counted from 1: the
    // third column becomes "Column3".
    for (size_t j = 0; j < t.columns.size(); ++j)
      cols.push_back(!t.columns[j].name.empty()    ? t.columns[j].name
                     : !t.columns[j].label.empty() ? t.columns[j].label
                                                   : "Column" + std::to_string(j + 1));
    Gathered& g = start(t.name, by, cols);
    if (g.label.empty()) g.label = t.label;
    for (size_t j = 0; j < g.columns.size(); ++j) {
      const size_t k = index_of(cols, g.columns[j]);
      if (k < t.columns.size()) g.column_info[j].label(t.columns[k].label, dep);
    }
    for (const auto& row : t.rows) {
      lead(&g, dep, by);
      for (size_t j = 0; j < g.columns.size(); ++j) {
        g.body.push_back(',');
        size_t k = index_of(cols, g.columns[j]);
        // The comma is already written, so a row too short to reach this column still yields an
        // empty field and the field count stays constant.
        if (k < row.size()) {
          append_value(&g.body, row[k]);
          g.column_info[j].value(row[k]);
        }
      }
      g.body.push_back('\n');
    }
  }

  void add_factoid(const std::string& dep,
                   const std::vector<std::pair<std::string, std::string>>& by,
                   const ods::Factoid& f) {
    Gathered& g = start(f.name, by, {"Label", "Value"});
    if (g.label.empty()) g.label = f.label;
    // One line per item. All values share the second column, so one text item among numbers makes
    // Value a text column.
    for (const auto& [label, value] : f.items) {
      lead(&g, dep, by);
      g.body.push_back(',');
      ds::append_text_field(&g.body, label);
      g.column_info[0].value(ods::Value::str(label));
      g.body.push_back(',');
      append_value(&g.body, value);
      g.column_info[1].value(value);
      g.body.push_back('\n');
    }
  }

  std::map<std::string, Gathered>& sets() { return sets_; }

 private:
  static size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) return i;
    return v.size();
  }

  // Only the first call for a name uses `by` and `cols`; later calls get the entry as it stands.
  // The reference stays valid while other names are added, since a std::map does not move its
  // elements.
  Gathered& start(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& by,
                  const std::vector<std::string>& cols) {
    auto [it, fresh] = sets_.try_emplace(name);
    if (fresh) {
      for (const auto& p : by) it->second.by_names.push_back(p.first);
      it->second.columns = cols;
      it->second.by_info.resize(by.size());
      it->second.column_info.resize(cols.size());
      it->second.dependent.text = true;
      it->second.dependent.label("Dependent Variable", "");
    }
    return it->second;
  }

  // Writes the BY values, each followed by a comma, then the dependent without one; the callers
  // put a comma before each field of their own. With BY value East and dependent y a line begins
  // "East,y". A BY value missing from `by` leaves its field empty, so the columns stay aligned.
  static void lead(Gathered* g, const std::string& dep,
                   const std::vector<std::pair<std::string, std::string>>& by) {
    for (size_t i = 0; i < g->by_names.size(); ++i) {
      if (i < by.size()) {
        ds::append_text_field(&g->body, by[i].second);
        g->by_info[i].by_value(by[i].second);
      }
      g->body.push_back(',');
    }
    ds::append_text_field(&g->body, dep);
    g->dependent.longest = std::max(g->dependent.longest, dep.size());
  }

  std::map<std::string, Gathered> sets_;
};

void walk(const ods::Node& n, const std::string& dep,
          const std::vector<std::pair<std::string, std::string>>& by, Gatherer* g) {
  switch (n.kind) {
    case ods::Node::Kind::Group: {
      // A group of type Dependent names the dependent for everything below it, and a nested one
      // overrides it. The name travels down as an argument, so sibling groups are unaffected.
      const std::string inner = n.group_type == "Dependent" ? n.name : dep;
      for (const auto& c : n.children) walk(*c, inner, by, g);
      break;
    }
    case ods::Node::Kind::Table:
      if (n.table) g->add_table(dep, by, *n.table);
      break;
    case ods::Node::Kind::Factoid:
      if (n.factoid) g->add_factoid(dep, by, *n.factoid);
      break;
    default:
      break;
  }
}

// The variables: the BY variables, Dependent, then the table's own columns,
// each made a valid variable name and unique.
std::vector<ds::SidecarVar> variables(const Gathered& g) {
  std::vector<std::string> names = g.by_names;
  names.push_back("Dependent");
  names.insert(names.end(), g.columns.begin(), g.columns.end());
  // Must be filled in the same order as `names`, since both are read with the same index. That
  // order is also the one in which lead() and the row loops write the fields.
  std::vector<const ColumnInfo*> info;
  for (const ColumnInfo& c : g.by_info) info.push_back(&c);
  info.push_back(&g.dependent);
  for (const ColumnInfo& c : g.column_info) info.push_back(&c);
  std::set<std::string> seen;
  std::vector<ds::SidecarVar> out;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string n = ds::valid_name(names[j])
                        ? names[j]
                        : ds::make_valid_name(names[j], static_cast<int>(j + 1));
    std::string base = n;
    // Names are compared in upper case, so names differing only in case clash. The suffix goes on
    // `base`, giving x, x_2, x_3 and not x_2_3. A BY variable already called Dependent turns the
    // fixed column into Dependent_2.
    for (int k = 2; !seen.insert(upper(n)).second; ++k) n = base + "_" + std::to_string(k);
    ds::SidecarVar v;
    v.name = n;
    v.numeric = !info[j]->text;
    v.length =
        v.numeric ? 8 : static_cast<int>(std::min<size_t>(info[j]->longest, ds::kMaxCharLength));
    // A column that holds another variable for each dependent says so.
    const auto& labels = info[j]->labels;
    bool one = true;
    for (const auto& l : labels) one = one && l.second == labels[0].second;
    // Labels that agree for every dependent are used as they are. If y1 has Age and y2 has Dose,
    // the label becomes "the variable of Dependent (y1: Age; y2: Dose)".
    if (!labels.empty() && one) {
      v.label = labels[0].second;
    } else if (!labels.empty()) {
      v.label = "the variable of Dependent (";
      for (size_t k = 0; k < labels.size(); ++k)
        v.label.append(k ? "; " : "").append(labels[k].first).append(": ").append(labels[k].second);
      v.label += ")";
    }
    if (v.label.size() > ds::kMaxLabelLength) {
      // Leaves three bytes for the dots, then steps back while the first dropped byte is a UTF-8
      // continuation byte, so no character is cut in half.
      size_t cut = ds::kMaxLabelLength - 3;
      while (cut > 0 && (static_cast<unsigned char>(v.label[cut]) & 0xC0) == 0x80) --cut;
      v.label = v.label.substr(0, cut) + "...";
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::string header(const std::vector<ds::SidecarVar>& vars) {
  std::string out;
  for (size_t j = 0; j < vars.size(); ++j) out.append(j ? "," : "").append(vars[j].name);
  return out + "\n";
}

// Writes FILE.csv and its sidecar FILE.schema.json in `dir` as one unit.
bool write_pair(const fs::path& dir, const std::string& file, const std::string& label,
                const std::vector<ds::SidecarVar>& vars, const std::string& text,
                std::string* error) {
  ds::FileStamp stamp;
  // The stamp covers exactly the bytes passed on as the CSV text, so `text` must be complete here.
  stamp.add(text.data(), text.size());
  return ds::replace_file_pair(dir / (file + ".csv"), text, dir / (file + ".schema.json"),
                               ds::sidecar_text(label, vars, &stamp), error);
}

}  // namespace

// Stops at the first failure. Data sets written before it stay in the folder, and *files tells how
// many there are.
bool ods_write_tables(const ods::Report& report, const fs::path& dir, int* files,
                      std::string* error) {
  *files = 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    *error = "cannot make the folder " + dir.string();
    return false;
  }
  // Counts all steps, even those that yield no tables, so the prefix does not depend on what a
  // step produced.
  const bool several = report.steps.size() > 1;
  for (const auto& step : report.steps) {
    Gatherer g;
    // The dependent starts empty, so a table outside any Dependent group gets an empty Dependent
    // field.
    for (const auto& group : step->by_groups) walk(group->root, "", by_pairs(group->by_line), &g);
    for (const auto& [name, set] : g.sets()) {
      std::string file = (several ? "step" + std::to_string(step->number) + "_" : "") + name;
      const std::vector<ds::SidecarVar> vars = variables(set);
      // Each data set whole or not at all, with its sidecar (types, lengths,
      // labels and the stamp of the CSV file beside it), as every data set.
      if (!write_pair(dir, file, set.label, vars, header(vars) + set.body, error)) return false;
      ++*files;
    }
    // The overview of the step's BY groups: one wide row per group and
    // dependent.
    bool by_groups = false;
    const std::vector<ods::OverviewRow> rows = ods::step_overview(*step, &by_groups);
    if (by_groups && !rows.empty()) {
      std::string file = (several ? "step" + std::to_string(step->number) + "_" : "") + "Overview";
      if (!write_pair(dir, file, "Overview of the BY groups", ods::overview_variables(rows),
                      ods::overview_csv(rows), error))
        return false;
      ++*files;
    }
  }
  return true;
}

}  // namespace vmh
