// Table templates built into the host, found by path: column headers, number
// formats and where a table's note goes. Tables without a template of their
// own are shown with the default layout (headers from the column labels).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "runtime/document/document.h"

namespace vmh::ods {

// How a number is written.
//   Best:    the shortest of up to `digits` significant digits that fits `width`;
//   Fixed:   `decimals` places;
//   Digits:  `digits` significant digits, decimals chosen for the whole column so
//            that the points line up (each value on its own with per_value);
//   Integer: no decimals.
struct NumFormat {
  enum class Kind { Best, Fixed, Digits, Integer };
  Kind kind = Kind::Best;
  int width = 12;
  int decimals = 0;
  int digits = 8;
  bool per_value = false;
};

struct ColumnTemplate {
  std::string column;  // the column name it applies to
  std::string header;  // the header shown
  NumFormat format;
};

struct TableTemplate {
  std::string path;
  bool show_headers = true;
  bool show_note = false;  // the note given at publishing goes under the table
  std::vector<ColumnTemplate> columns;
  NumFormat number_format;  // columns the template does not name, factoid values
};

// The template of `path` (case-insensitive), or null.
const TableTemplate* find_template(std::string_view path);
// The template used when a table has none: headers from the labels, Best12.
const TableTemplate& default_template();

// Formats the values of one column (numbers by `fmt`, missing as "."). The
// strings come back without padding.
std::vector<std::string> format_column(const std::vector<const Value*>& values,
                                       const NumFormat& fmt);

}  // namespace vmh::ods
