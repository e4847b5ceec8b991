// Reading a graph call: its dynamic variables (top level and the nested list
// of panels) and the columns of the data tables it references.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "host/ods_names.h"
#include "runtime/document/document.h"
#include "runtime/plot/chart.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

// The shared names of columns and dynamic variables, as every renderer reads them.
namespace col = vm::col;
namespace dyn = vm::dyn;

class GraphView {
 public:
  explicit GraphView(const ods::Graph& g) : g_(g) {}
  const ods::Graph& graph() const { return g_; }

  // A dynamic variable by name (case-insensitive), top level first, then the
  // nested list; null when the call does not pass it.
  const ods::Value* var(const std::string& name) const;
  // Its text ("" when absent or without value; numbers are not converted).
  std::string text(const std::string& name) const;
  // Its value as an integer or a double; `dflt` when absent or without value.
  long long integer(const std::string& name, long long dflt = 0) const;
  double number(const std::string& name, double dflt) const;
  bool flag(const std::string& name) const { return integer(name, 0) != 0; }
  // The variable "name<k>" of a panel slot.
  std::string slot_text(const std::string& name, int k) const {
    return text(name + std::to_string(k));
  }

  // The data table in reference slot i (null when the slot is empty).
  const ods::Table* table(size_t i) const;
  // The first referenced table holding the column (null when none does).
  const ods::Table* table_with(const std::string& column) const;
  // The table in slot i, or else the first holding the column.
  const ods::Table* table_or_with(size_t i, const std::string& column) const {
    const ods::Table* t = table(i);
    return t ? t : table_with(column);
  }

  // The graph's label, or its name when it has none.
  std::string title() const { return !g_.label.empty() ? g_.label : g_.name; }

 private:
  const ods::Graph& g_;
};

// Index of a column (case-insensitive), or -1.
int column_index(const ods::Table* t, const std::string& name);
// The values of a column as doubles (integers converted; text and absent
// values missing); empty when the table or column does not exist.
std::vector<double> column(const ods::Table* t, const std::string& name);
// The values of several columns, each as column() gives it, read in one
// pass over the rows (a large table is walked once, not once per column).
std::vector<std::vector<double>> columns(const ods::Table* t,
                                         const std::vector<std::string>& names);
// The names of the table's columns that are `prefix` followed by a number
// (the columns of every entry of a list: "_PGRID_LBD0", "_PGRID_LBD1", ...),
// in the table's order. The pages of one panel read them all, so that each
// page draws on the scale of the whole panel.
std::vector<std::string> entry_columns(const ods::Table* t, std::string_view prefix);
// The column's label, or its name.
std::string column_label(const ods::Table* t, const std::string& name);

// The observation tooltips of the OutputStatistics table: "Obs 3, id1=a:
// x=1.2, y=3.4" for the given row and the two plotted columns, whose names
// are given escaped (once for all the markers of a graph).
struct ObsTips {
  const ods::Table* t = nullptr;
  std::vector<int> id_columns;
  std::vector<std::string> id_labels;  // escaped, one per id column
  int obs_column = -1;
  ObsTips(const ods::Table* table);
  void write(plot::Chunk& tip, size_t row, std::string_view xname, double x, std::string_view yname,
             double y) const;
};

// The missing value used for gaps.
double missing();

}  // namespace vmh::graphs
