// The document the output manager keeps: for every step, per BY group (with
// its BY line), the titles, tables, factoid lists, nested groups and graphs in
// the order the module delivered them. The renderers read it; tests inspect it.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vmh::ods {

// One cell or item value. A missing number keeps its NaN payload.
struct Value {
  enum class Kind : uint8_t { None, Number, Integer, Text };
  Kind kind = Kind::None;
  double number = 0.0;
  int64_t integer = 0;
  std::string text;

  static Value num(double v) {
    Value x;
    x.kind = Kind::Number;
    x.number = v;
    return x;
  }
  static Value integ(int64_t v) {
    Value x;
    x.kind = Kind::Integer;
    x.integer = v;
    return x;
  }
  static Value str(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.text = std::move(v);
    return x;
  }
  // A number whose 11 exponent bits are all ones (NaNs and infinities).
  bool missing() const;
  uint64_t bits() const;  // the raw bits of a Number
};

// Column types of a data object.
enum ColumnType : int { kColInteger = 4, kColNumber = 5, kColText = 6 };

struct Column {
  std::string name;
  std::string label;            // empty: the template's header or the name
  std::string column_template;  // "Id", "Variable" or empty
  int type = kColNumber;
  int char_length = 0;  // text columns
  int hint = 0;         // the 337 value, when given
};

// The rows of a table: the cells of all rows one after the other in one
// array, a row being the span of its cells (rows may differ in length).
class Rows {
 public:
  Rows() = default;
  Rows(std::initializer_list<std::vector<Value>> rows) {
    for (const auto& r : rows) push_back(r);
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<Value> operator[](size_t i) { return {cells_.data() + start(i), length(i)}; }
  std::span<const Value> operator[](size_t i) const {
    return {cells_.data() + start(i), length(i)};
  }

  void push_back(std::vector<Value> row) {
    std::span<Value> to = add_row(row.size());
    for (size_t j = 0; j < row.size(); ++j) to[j] = std::move(row[j]);
  }
  // A new row of n cells without values, to be filled in place.
  std::span<Value> add_row(size_t n) {
    size_t from = cells_.size();
    cells_.resize(from + n);
    ends_.push_back(from + n);
    return {cells_.data() + from, n};
  }
  void clear() {
    cells_.clear();
    ends_.clear();
  }
  // Empties the rows and gives their memory back.
  void release() {
    std::vector<Value>().swap(cells_);
    std::vector<size_t>().swap(ends_);
  }

  template <class R, class T>
  class Iter {
   public:
    Iter(R* rows, size_t i) : rows_(rows), i_(i) {}
    std::span<T> operator*() const { return (*rows_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    R* rows_;
    size_t i_;
  };
  Iter<Rows, Value> begin() { return {this, 0}; }
  Iter<Rows, Value> end() { return {this, size()}; }
  Iter<const Rows, const Value> begin() const { return {this, 0}; }
  Iter<const Rows, const Value> end() const { return {this, size()}; }

 private:
  size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  size_t length(size_t i) const { return ends_[i] - start(i); }
  std::vector<Value> cells_;
  std::vector<size_t> ends_;  // one past each row's last cell
};

struct Table {
  uint64_t ref = 0;  // data reference handed out when bound (0: none asked)
  std::string name;
  std::string label;
  std::string template_path;
  std::string note;
  std::vector<Column> columns;
  Rows rows;
  bool rows_ended = false;
  // Bound as the data of graphs (key 2640 = 1): graphs read it; the listing
  // and the report do not show it as a table.
  bool graph_data = false;
};

struct Factoid {
  std::string name;
  std::string label;
  std::string template_path;
  std::vector<std::pair<std::string, Value>> items;
};

// A dynamic variable of a graph; Kind::None means "no value".
struct DynVar {
  std::string name;
  Value value;
};

struct Graph {
  std::string name;
  std::string label;
  std::string description;
  std::string template_path;
  std::vector<uint64_t> data_refs;           // as passed, 0 for an empty slot
  std::vector<std::shared_ptr<Table>> data;  // resolved; null for an empty slot
  std::vector<DynVar> dynamics;
  std::vector<DynVar> nested;  // the nested list of panels
  std::string file;            // where the graph was written as its own file, if it was
};

struct Node {
  enum class Kind { Group, Title, Table, Factoid, Graph };
  Kind kind = Kind::Group;
  // Group
  std::string name;
  std::string label;
  std::string group_type;  // "Dependent" for a dependent's group, else empty
  std::vector<std::unique_ptr<Node>> children;
  // Title
  int line = 0;
  std::string text;
  std::shared_ptr<Table> table;
  std::shared_ptr<Factoid> factoid;
  std::shared_ptr<Graph> graph;
};

struct ByGroup {
  int64_t serial = 0;
  std::string by_line;  // "x=1 g=a"; empty without BY variables
  Node root;            // Kind::Group, unnamed
};

// A warning or error the log showed while a step ran; `after_groups` is the
// number of BY group sections the step had then, so the report shows it
// where it happened.
struct StepMessage {
  std::string line;  // "ERROR 638-72: ..."
  bool error = false;
  size_t after_groups = 0;
};

struct StepDoc {
  int number = 0;         // 1-based step number
  std::string procedure;  // the procedure name that opened the step
  std::vector<StepMessage> messages;
  std::vector<std::unique_ptr<ByGroup>> by_groups;
  bool closed = false;  // the step has ended
};

// What the report's header says about the run.
struct RunInfo {
  std::string program;  // the program file's name ("-": standard input)
  std::string text;     // the program text
  std::string version;
  std::string started;  // date and time the run started
  struct DataSetUse {
    std::string name, file;
  };
  std::vector<DataSetUse> read, written;
};

struct Report {
  RunInfo info;
  std::vector<std::unique_ptr<StepDoc>> steps;
};

// The report of this run, and the step document being filled (made on demand
// when no step is open).
Report& report();
StepDoc& current_step();
// Opens a new step document; closes the current one.
StepDoc& begin_step_doc();
void end_step_doc();
// Drops everything kept (tests).
void report_clear();

// Called after a step got a new BY group section and after a step ended:
// the sections before are then complete. Empty: nothing is called.
void set_section_listener(std::function<void()> listener);
void sections_changed();

// Empties a BY group section that was written out: its nodes go, and so do
// the rows and items of its tables, factoid lists and graph data, which the
// output service's objects may hold until the step ends.
void drop_section(ByGroup& by);

// The BY group the data set service is positioned on: a serial that changes
// with every group, and its BY line.
struct ByGroupInfo {
  int64_t serial = 0;
  std::string line;
};
using ByGroupSource = std::function<ByGroupInfo()>;
void set_by_group_source(ByGroupSource source);
bool has_by_group_source();
ByGroupInfo current_by_group();

// Title lines in effect: index 0 is line 1. Setting line n drops the lines
// after it.
void apply_title(std::vector<std::string>& titles, int line, const std::string& text);

}  // namespace vmh::ods
