/*
 * Stores table cells in blocks and keeps the run's report in one file-local object that the free
 * functions work on. A new row takes its place from room(), is filled there, and is counted by
 * place(); release() is the one way back to an empty table. Steps are opened on demand by
 * current_step(), and closing one calls the section listener.
 */
#include "runtime/document/document.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/missing.h"
#include "runtime/core/session.h"

namespace vmh::ods {

uint64_t Value::bits() const {
  uint64_t b;
  std::memcpy(&b, &number, sizeof b);
  return b;
}

// The kind is tested first because an Integer shares the storage: -1 has all bits set and would
// read as a NaN.
bool Value::missing() const { return kind == Kind::Number && vm::is_missing(number); }

const std::string& Text::none() {
  static const std::string empty;
  return empty;
}

namespace {
// A table's first block holds kFirstRows rows of the first row's length;
// each further block doubles, up to kMaxBlock cells (blocks stay small enough
// for the allocator to reuse them from table to table). A longer row gets a
// block of its own length.
constexpr size_t kFirstRows = 8;
constexpr size_t kMaxBlock = 2048;
}  // namespace

// The row list grows here, before any cell is made, so that place(), which is noexcept, never has
// to allocate. With no hint, a first row of 5 cells opens a block of 8 * 5 = 40 cells and the next
// block has 80; a row of 3000 gets exactly 3000.
Value* Rows::room(size_t n) {
  if (rows_.size() == rows_.capacity())
    rows_.reserve(std::max({2 * rows_.size(), expect_, kFirstRows}));
  // A row that does not fit leaves the rest of the block unused, since rows are never split.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) {
    size_t cap = blocks_.empty() ? std::min(std::max(kFirstRows, expect_) * n, kMaxBlock)
                                 : std::min(2 * blocks_.back().capacity, kMaxBlock);
    cap = std::max<size_t>({cap, n, 1});
    blocks_.push_back({nullptr, 0, 0});  // placed first: nothing leaks if allocate() throws
    blocks_.back() = {std::allocator<Value>().allocate(cap), 0, cap};
  }
  Block& b = blocks_.back();
  return b.cells + b.used;
}

std::span<Value> Rows::add_row(size_t n, bool text) {
  Value* row = room(n);
  std::uninitialized_value_construct_n(row, n);
  return place(row, n, text);
}

// Cells past `used` were never constructed and must not be destroyed. Text put into a row added
// with `text` false would leak here. The hint `expect_` survives for the next filling.
void Rows::release() {
  for (Block& b : blocks_) {
    // Cells without text have nothing to free.
    if (text_) std::destroy_n(b.cells, b.used);
    std::allocator<Value>().deallocate(b.cells, b.capacity);
  }
  std::vector<Block>().swap(blocks_);
  std::vector<std::span<Value>>().swap(rows_);
  text_ = false;
}

// Rows are added with the default `text` true, so the copy destroys every cell on release even
// when the source held no text.
Rows& Rows::operator=(const Rows& o) {
  if (this == &o) return *this;
  release();
  for (const auto& r : o) {
    std::span<Value> to = add_row(r.size());
    std::copy(r.begin(), r.end(), to.begin());
  }
  return *this;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this == &o) return *this;
  release();
  blocks_ = std::move(o.blocks_);
  rows_ = std::move(o.rows_);
  text_ = o.text_;
  expect_ = o.expect_;
  // Leaves o without blocks, so its destructor cannot free those now owned here.
  o.blocks_.clear();
  o.rows_.clear();
  return *this;
}

namespace {
Report g_report;
ByGroupSource g_by_source;
std::function<void()> g_section_listener;

void drop_rows(Table* t) {
  if (t) t->rows.release();
}

// Empties the contents rather than just dropping the pointers, because other holders may share the
// tables.
void drop_node(Node& n) {
  if (n.table) {
    drop_rows(n.table.get());
    std::vector<Column>().swap(n.table->columns);
  }
  if (n.factoid) decltype(n.factoid->items)().swap(n.factoid->items);
  if (n.graph) {
    for (auto& t : n.graph->data) {
      drop_rows(t.get());
      if (t) std::vector<Column>().swap(t->columns);
    }
    std::vector<DynVar>().swap(n.graph->dynamics);
    std::vector<DynVar>().swap(n.graph->nested);
  }
  for (auto& c : n.children) drop_node(*c);
}

}  // namespace

Report& report() { return g_report; }

StepDoc& begin_step_doc() {
  auto s = std::make_unique<StepDoc>();
  s->number = session().step_number;
  s->procedure = session().step_keyword;
  g_report.steps.push_back(std::move(s));
  return *g_report.steps.back();
}

StepDoc& current_step() {
  if (g_report.steps.empty() || g_report.steps.back()->closed) return begin_step_doc();
  return *g_report.steps.back();
}

// The step is marked closed before the listener runs, so the listener sees it as ended.
void end_step_doc() {
  if (g_report.steps.empty()) return;
  g_report.steps.back()->closed = true;
  sections_changed();
}

void set_section_listener(std::function<void()> listener) {
  g_section_listener = std::move(listener);
}

void sections_changed() {
  if (g_section_listener) g_section_listener();
}

void drop_section(ByGroup& by) {
  drop_node(by.root);
  std::vector<std::unique_ptr<Node>>().swap(by.root.children);
}

void set_by_group_source(ByGroupSource source) { g_by_source = std::move(source); }

bool has_by_group_source() { return static_cast<bool>(g_by_source); }

ByGroupInfo current_by_group() {
  if (g_by_source) return g_by_source();
  return {};
}

void apply_title(std::vector<std::string>& titles, int line, const std::string& text) {
  if (line < 1) return;
  titles.resize(static_cast<size_t>(line));
  titles[static_cast<size_t>(line) - 1] = text;
}

}  // namespace vmh::ods
