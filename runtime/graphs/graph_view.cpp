/*
 * Turns a graph call's loosely typed variables and table cells into the plain text, numbers and
 * vectors that the renderers draw. Variable lookups go through var(), and the typed getters fall
 * back to an empty text or the caller's default when the kind does not fit. Column reads go
 * through column_index() and columns(), where an absent table or column becomes an empty vector
 * and an unusable cell a NaN. ObsTips looks up its columns once when built and then writes one
 * tooltip per marker. Pointers handed out refer into the graph, which has to outlive them.
 */
#include "runtime/graphs/graph_view.h"

#include <limits>
#include <span>
#include <utility>

#include "host/ods_names.h"
#include "runtime/core/text.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

// The first match wins, and a variable of kind None counts as a match: at top level it hides a
// nested one of the same name.
const ods::Value* GraphView::var(const std::string& name) const {
  for (const auto& v : g_.dynamics)
    if (equal_ignoring_case(v.name, name)) return &v.value;
  for (const auto& v : g_.nested)
    if (equal_ignoring_case(v.name, name)) return &v.value;
  return nullptr;
}

// Trailing blanks are cut, so "AGE  " can match the column "AGE" and an all-blank text counts as
// empty.
std::string GraphView::text(const std::string& name) const {
  const ods::Value* v = var(name);
  if (!v || v->kind != ods::Value::Kind::Text) return {};
  std::string s = v->text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

long long GraphView::integer(const std::string& name, long long dflt) const {
  const ods::Value* v = var(name);
  if (!v) return dflt;
  if (v->kind == ods::Value::Kind::Integer) return v->integer;
  // Casting a NaN or a double beyond the range of long long is undefined, so those give dflt. The
  // cast cuts towards zero: 2.7 becomes 2, and 0.5 becomes 0, which flag() reads as false.
  if (v->kind == ods::Value::Kind::Number && !plot::is_missing(v->number) && v->number > -9e18 &&
      v->number < 9e18)
    return static_cast<long long>(v->number);
  return dflt;
}

double GraphView::number(const std::string& name, double dflt) const {
  const ods::Value* v = var(name);
  if (!v) return dflt;
  // A missing Number is returned as it is, not replaced by dflt, unlike in integer().
  if (v->kind == ods::Value::Kind::Number) return v->number;
  if (v->kind == ods::Value::Kind::Integer) return static_cast<double>(v->integer);
  return dflt;
}

const ods::Table* GraphView::table(size_t i) const {
  return i < g_.data.size() ? g_.data[i].get() : nullptr;
}

const ods::Table* GraphView::table_with(const std::string& column) const {
  for (const auto& t : g_.data)
    if (t && column_index(t.get(), column) >= 0) return t.get();
  return nullptr;
}

int column_index(const ods::Table* t, const std::string& name) {
  // An empty name, as text() gives for an absent variable, finds nothing even if a column is
  // unnamed.
  if (!t || name.empty()) return -1;
  for (size_t j = 0; j < t->columns.size(); ++j)
    if (equal_ignoring_case(t->columns[j].name, name)) return static_cast<int>(j);
  return -1;
}

double missing() { return std::numeric_limits<double>::quiet_NaN(); }

namespace {

double cell_number(std::span<const ods::Value> row, size_t j) {
  // Rows may differ in length, so a column of the table can lie past the end of a short row.
  if (j >= row.size()) return missing();
  const ods::Value& v = row[j];
  if (v.kind == ods::Value::Kind::Number) return v.number;
  if (v.kind == ods::Value::Kind::Integer) return static_cast<double>(v.integer);
  return missing();
}

}  // namespace

std::vector<double> column(const ods::Table* t, const std::string& name) {
  // columns() returns one vector per name even when nothing is found, so element 0 exists.
  return std::move(columns(t, {name})[0]);
}

// Resolves all names to indexes first, then fills the vectors row by row. The result keeps the
// order of names, with an empty vector in the place of a name not found.
std::vector<std::vector<double>> columns(const ods::Table* t,
                                         const std::vector<std::string>& names) {
  std::vector<std::vector<double>> out(names.size());
  struct Read {
    size_t column;
    double* values;
  };
  std::vector<Read> read;
  for (size_t k = 0; k < names.size(); ++k) {
    const int j = column_index(t, names[k]);
    if (j < 0) continue;
    out[k].resize(t->rows.size());
    // The pointer stays good because out has its final size and this vector is not resized again.
    read.push_back({static_cast<size_t>(j), out[k].data()});
  }
  // A null table finds no column, so this return also keeps the code below from reading its rows.
  if (read.empty()) return out;
  const size_t rows = t->rows.size();
  for (size_t r = 0; r < rows; ++r) {
    const std::span<const ods::Value> row = t->rows[r];
    for (const Read& c : read) c.values[r] = cell_number(row, c.column);
  }
  return out;
}

// With the prefix "_PGRID_LBD", "_pgrid_lbd12" qualifies, but "_PGRID_LBD1A" and the bare prefix
// do not. The length test is needed because an empty rest would pass the digit check.
std::vector<std::string> entry_columns(const ods::Table* t, std::string_view prefix) {
  std::vector<std::string> out;
  if (!t) return out;
  for (const ods::Column& c : t->columns) {
    const std::string_view name = c.name;
    if (name.size() <= prefix.size() || !equal_ignoring_case(name.substr(0, prefix.size()), prefix))
      continue;
    bool digits = true;
    for (char ch : name.substr(prefix.size())) digits = digits && ch >= '0' && ch <= '9';
    if (digits) out.push_back(c.name);
  }
  return out;
}

std::string column_label(const ods::Table* t, const std::string& name) {
  int j = column_index(t, name);
  if (j < 0) return name;
  const ods::Column& c = t->columns[static_cast<size_t>(j)];
  return c.label.empty() ? c.name : c.label;
}

// Id columns are recognised by their column template, the observation column by its name. The
// labels are escaped here once, since write() runs per marker.
ObsTips::ObsTips(const ods::Table* table) : t(table) {
  if (!t) return;
  for (size_t j = 0; j < t->columns.size(); ++j) {
    if (equal_ignoring_case(t->columns[j].column_template, col::Id)) {
      id_columns.push_back(static_cast<int>(j));
      id_labels.emplace_back();
      plot::append_escaped(id_labels.back(), column_label(t, t->columns[j].name));
    }
    if (equal_ignoring_case(t->columns[j].name, col::Obs)) obs_column = static_cast<int>(j);
  }
}

// Names and labels arrive escaped and go through text(); only cell texts are escaped here. A row
// past the table leaves r empty, so the index checks fail and row 2 is written as "Obs 3".
void ObsTips::write(plot::Chunk& tip, size_t row, std::string_view xname, double x,
                    std::string_view yname, double y) const {
  std::span<const ods::Value> r;
  if (t && row < t->rows.size()) r = t->rows[row];
  tip << "Obs ";
  if (obs_column >= 0 && static_cast<size_t>(obs_column) < r.size() &&
      r[static_cast<size_t>(obs_column)].kind == ods::Value::Kind::Integer)
    tip.integer(r[static_cast<size_t>(obs_column)].integer);
  else
    tip.integer(static_cast<long long>(row) + 1);
  for (size_t k = 0; k < id_columns.size(); ++k) {
    const auto j = static_cast<size_t>(id_columns[k]);
    if (j >= r.size()) continue;
    const ods::Value& v = r[j];
    tip << ", ";
    tip.text(id_labels[k]) << '=';
    if (v.kind == ods::Value::Kind::Text)
      tip.escaped(v.text);
    else if (v.kind == ods::Value::Kind::Number)
      tip.short_num(v.number, 6);
    else if (v.kind == ods::Value::Kind::Integer)
      tip.integer(v.integer);
  }
  tip << ": ";
  tip.text(xname) << '=';
  tip.short_num(x, 5) << ", ";
  tip.text(yname) << '=';
  tip.short_num(y, 5);
}

}  // namespace vmh::graphs
