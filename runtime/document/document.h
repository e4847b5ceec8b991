// The document the output manager keeps: for every step, per BY group (with
// its BY line), the titles, tables, factoid lists, nested groups and graphs in
// the order the module delivered them. The renderers read it; tests inspect it.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vmh::ods {

// The text of a value, kept on the heap so that the many cells without text
// stay small: reads as a std::string (empty when none was set).
class Text {
 public:
  Text() = default;
  Text(std::string s) { assign(std::move(s)); }  // NOLINT: a value's text is set from a string
  Text(const char* s) : Text(std::string(s)) {}  // NOLINT
  Text(const Text& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  Text(Text&&) noexcept = default;
  Text& operator=(const Text& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  Text& operator=(Text&&) noexcept = default;
  Text& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  Text& operator=(const char* s) { return *this = std::string(s); }

  const std::string& str() const { return p_ ? *p_ : none(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as a string
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  char operator[](size_t i) const { return str()[i]; }
  char back() const { return str().back(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  size_t find(std::string_view s, size_t from = 0) const { return str().find(s, from); }
  std::string substr(size_t from, size_t n = std::string::npos) const {
    return str().substr(from, n);
  }

  friend bool operator==(const Text& a, const Text& b) { return a.str() == b.str(); }
  friend bool operator==(const Text& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Text& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.str(); }

 private:
  static const std::string& none();
  void assign(std::string s) {
    if (s.empty())
      p_.reset();
    else if (p_)
      *p_ = std::move(s);
    else
      p_ = std::make_unique<std::string>(std::move(s));
  }
  std::unique_ptr<std::string> p_;
};

// One cell or item value. A missing number keeps its NaN payload. The number
// and the integer share their place: read the one `kind` names.
struct Value {
  enum class Kind : uint8_t { None, Number, Integer, Text };
  Kind kind = Kind::None;
  union {
    double number = 0.0;
    int64_t integer;
  };
  ods::Text text;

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

// The rows of a table, each the span of its cells (rows may differ in
// length). Cells live in blocks that are never moved or regrown, so adding a
// row never moves the cells before it; a row is always whole in one block.
class Rows {
 public:
  Rows() = default;
  Rows(std::initializer_list<std::vector<Value>> rows) {
    for (const auto& r : rows) push_back(r);
  }
  Rows(const Rows& o) { *this = o; }
  Rows(Rows&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        rows_(std::move(o.rows_)),
        text_(o.text_),
        expect_(o.expect_) {
    o.blocks_.clear();
    o.rows_.clear();
  }
  Rows& operator=(const Rows& o);
  Rows& operator=(Rows&& o) noexcept;
  ~Rows() { release(); }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  std::span<Value> operator[](size_t i) { return rows_[i]; }
  std::span<const Value> operator[](size_t i) const { return rows_[i]; }

  void push_back(std::vector<Value> row) {
    std::span<Value> to = add_row(row.size());
    for (size_t j = 0; j < row.size(); ++j) to[j] = std::move(row[j]);
  }
  // A new row of n cells without values, to be filled in place. The cells
  // of a row added with `text` false are never given text: rows that are
  // all such are dropped without visiting every cell.
  std::span<Value> add_row(size_t n, bool text = true);
  // A new row of n cells, cell j made in its place as make(j) returns it
  // (each cell is written once, not emptied first and filled after).
  template <class Make>
  std::span<Value> add_row_made(size_t n, bool text, Make&& make) {
    Value* row = room(n);
    size_t j = 0;
    try {
      for (; j < n; ++j) ::new (static_cast<void*>(row + j)) Value(make(j));
    } catch (...) {
      std::destroy_n(row, j);
      throw;
    }
    return place(row, n, text);
  }
  // The number of rows the table is expected to get (that of a table of the
  // same kind delivered before): the first block and the row list are sized
  // for them when the first row comes. Only a hint; more rows may come.
  void expect(size_t rows) { expect_ = rows; }
  void clear() { release(); }
  // Empties the rows and gives their memory back.
  void release();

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
  struct Block {
    Value* cells;
    size_t used, capacity;
  };
  // Where the next row of n cells goes, room made for it and its span (the
  // row is not counted yet); place() counts it.
  Value* room(size_t n);
  std::span<Value> place(Value* row, size_t n, bool text) noexcept {
    blocks_.back().used += n;
    text_ = text_ || text;
    rows_.emplace_back(row, n);  // room() made the list's room
    return rows_.back();
  }

  std::vector<Block> blocks_;
  std::vector<std::span<Value>> rows_;
  bool text_ = false;  // some row was added that may hold text
  size_t expect_ = 0;  // rows expected (a hint)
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

// What the log said inside one BY group of a step: every warning and error,
// also those not shown because the same message was shown for many groups.
struct GroupNote {
  int64_t serial = 0;
  std::string by_line;
  int errors = 0, warnings = 0;
  bool at_end = false;  // the smoothing parameter chosen lies at an end of the search interval
};

struct StepDoc {
  int number = 0;         // 1-based step number
  std::string procedure;  // the procedure name that opened the step
  std::vector<StepMessage> messages;
  std::vector<GroupNote> notes;  // in group order, for the groups that had messages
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
