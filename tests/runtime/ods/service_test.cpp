// The output service driven through the object protocol as a module drives
// it: numbered operations with 24-byte attribute lists, looked up through the
// class tables; the document it keeps is checked afterwards.
#include "runtime/report/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime/report/render.h"
#include "runtime/report/report.h"
#include "tests/support/ods_report.h"
#include "tests/support/test_host.h"

namespace {

using vm::Attr;
using vm::Object;
using vmh::ods::Node;
using vmh::ods::Value;
using vmtest::from_bits;

// Drives the output service by numbered calls and checks the document tree they leave behind. The
// usual path goes from the root object to the manager, which creates a data object; its columns
// are set (338) and closed (298), it is bound to an output (422), rows are added (329) and ended
// (299), and the output is published (428). Groups and titles opened around these calls decide
// where a table lands. current_step() or report() then gives the tree to compare. The OdsRows
// tests work on the row storage alone, without manager or host.
class OdsService : public vmtest::FreshReport {
 protected:
  // Takes two lookups: the root object comes first, and operation 147 on it, given the name
  // "manager", writes the manager into the attribute list. The result is read back from a[2], so
  // that index must stay in step with the place of object_out.
  Object* manager() {
    Object* root = nullptr;
    vm::ods_manager_get(&root, 0);
    EXPECT_NE(root, nullptr);
    Attr a[3] = {Attr::str(143, "ods", 3), Attr::str(146, "manager", 7), Attr::object_out(144)};
    EXPECT_EQ(vm::obj_call(root, 147, 3, a), 0u);
    return static_cast<Object*>(a[2].ptr_value());
  }
  // Sends the same operation 147 as manager(), but to the manager, with the kind as the counted
  // name. The path is the last attribute, so passing a count of 6 instead of 7 leaves it out; any
  // attribute added later has to go before it. A length of -1 takes the text up to its NUL.
  Object* create(Object* m, const char* kind, const char* name, const char* label,
                 const char* path = nullptr) {
    Attr a[7] = {Attr::str(143, "ods", 3),
                 Attr::str(146, kind, static_cast<uint16_t>(std::strlen(kind))),
                 Attr::object_out(144),
                 Attr::i32(148, -1),
                 Attr::hstr(138, vm::ods_string_make(name, -1)),
                 Attr::hstr(296, vm::ods_string_make(label, -1)),
                 Attr::hstr(339, path ? vm::ods_string_make(path, -1) : nullptr)};
    EXPECT_EQ(vm::obj_call(m, 147, path ? 7 : 6, a), 0u);
    return static_cast<Object*>(a[2].ptr_value());
  }
  // Ties a data object to a new output object, returned through a[0]. With a slot, the service
  // writes there the reference number that a graph can later name; without one, the count of 3
  // leaves the last attribute out. The slot must stay alive as long as the service may write to
  // it.
  Object* bind(Object* m, Object* data, const char* path, uint64_t* slot) {
    Attr a[4] = {Attr::object_out(0), Attr::ptr(504, vm::kAttrObject, data),
                 Attr::hstr(339, vm::ods_string_make(path, -1)),
                 Attr::ptr(784, vm::kAttrRefSlot, slot)};
    EXPECT_EQ(vm::obj_call(m, 422, slot ? 4 : 3, a), 0u);
    return static_cast<Object*>(a[0].ptr_value());
  }
  // The note ends up on the published table. Without one the count drops to 1, so the null handle
  // in a[1] is not part of the call and the table's note stays empty.
  void publish(Object* m, Object* out, const char* note = nullptr) {
    Attr a[2] = {Attr::ptr(0, vm::kAttrObject, out),
                 Attr::hstr(378, note ? vm::ods_string_make(note, -1) : nullptr)};
    EXPECT_EQ(vm::obj_call(m, 428, note ? 2 : 1, a), 0u);
  }
  // The group stays open until operation 4 is sent to the returned handle through obj_generic;
  // what is made in between becomes its child. A dependent group passes all five attributes and
  // gets the type "Dependent"; otherwise the count of 4 cuts off the last one and the type stays
  // empty.
  Object* open_group(Object* m, const char* name, bool dependent) {
    Attr a[5] = {Attr::object_out(144), Attr::hstr(138, vm::ods_string_make(name, -1)),
                 Attr::hstr(296, vm::ods_string_make(name, -1)),
                 dependent ? Attr::small(286, 1) : Attr::small(435, 0),
                 Attr::hstr(288, vm::ods_string_make("Dependent", -1))};
    EXPECT_EQ(vm::obj_call(m, 300, dependent ? 5 : 4, a), 0u);
    return static_cast<Object*>(a[0].ptr_value());
  }
  void title(Object* m, int line, const char* text) {
    Attr a[4] = {Attr::small(2558, 1), Attr::i32(440, line), Attr::i32(148, -1),
                 Attr::hstr(577, vm::ods_string_make(text, -1))};
    EXPECT_EQ(vm::obj_call(m, 439, 4, a), 0u);
  }

  // Built anew for each test, after the FreshReport base and destroyed before it. Tests that need
  // a real step end run their calls through its run_step.
  vmh::TestHost host{""};
};

// One data object feeds two tables. Its columns hold the addresses of local variables, so a row
// takes whatever they contain when 329 is called, and the same columns serve the second table
// without being set again.
TEST_F(OdsService, BoundCellsAreReadAtEachRowAndObjectsAreReusedAfterKeep) {
  Object* m = manager();
  Object* data = create(m, "data", "Tbl", "A table");
  double x = 0;
  int32_t count = 0;
  // Four characters with no NUL; the width comes from attribute 289. Trailing blanks are dropped
  // on reading, so the first row gives "ab".
  char text[4] = {'a', 'b', ' ', ' '};
  // The value under 103 goes with the type behind the cell pointer: 5 with a double here, 4 with
  // an int32_t and 6 with characters. A mismatch would make the service read the variable wrongly.
  Attr c1[3] = {Attr::hstr(138, vm::ods_string_make("X", -1)), Attr::i32(103, 5),
                Attr::ptr(285, vm::kAttrCell, &x)};
  Attr c2[3] = {Attr::hstr(138, vm::ods_string_make("Obs", -1)), Attr::i32(103, 4),
                Attr::ptr(285, vm::kAttrCell, &count)};
  Attr c3[4] = {Attr::hstr(138, vm::ods_string_make("Name", -1)), Attr::i32(103, 6),
                Attr::i32(289, 4), Attr::ptr(285, vm::kAttrCell, text)};
  EXPECT_EQ(vm::obj_call(data, 338, 3, c1), 0u);
  EXPECT_EQ(vm::obj_call(data, 338, 3, c2), 0u);
  EXPECT_EQ(vm::obj_call(data, 338, 4, c3), 0u);
  EXPECT_EQ(vm::obj_call(data, 298, 0, nullptr), 0u);

  uint64_t slot1 = 0, slot2 = 0;
  Object* out1 = bind(m, data, "Some.Template", &slot1);
  x = 1.5, count = 1;
  EXPECT_EQ(vm::obj_call(data, 329, 0, nullptr), 0u);
  // With all exponent bits set and a nonzero fraction this is a NaN, which is unequal even to
  // itself, so the check below compares bits instead of numbers. Changing text[0] alone turns the
  // next row's text into "zb".
  x = from_bits(0xFFFFB20000000000ULL), count = 2, text[0] = 'z';
  EXPECT_EQ(vm::obj_call(data, 329, 0, nullptr), 0u);
  // A nonzero 300 ends the rows but leaves the object and its columns ready for another bind.
  Attr keep = Attr::i32(300, 1);
  EXPECT_EQ(vm::obj_call(data, 299, 1, &keep), 0u);
  publish(m, out1, "note one");

  // Binds the same data object again under its own slot. Just x changes before the row, and the
  // first table must keep its two rows untouched.
  Object* out2 = bind(m, data, "Some.Template", &slot2);
  x = -3;
  EXPECT_EQ(vm::obj_call(data, 329, 0, nullptr), 0u);
  EXPECT_EQ(vm::obj_call(data, 299, 1, &keep), 0u);
  publish(m, out2);

  // Zero stands for an empty reference, so a bound slot has to be nonzero, and the two tables need
  // different numbers although they share a data object.
  EXPECT_NE(slot1, 0u);
  EXPECT_NE(slot2, 0u);
  EXPECT_NE(slot1, slot2);

  const auto& step = vmh::ods::current_step();
  // The size checks are ASSERTs because the lines after them index into the containers; going on
  // after a failure would read past the end.
  ASSERT_EQ(step.by_groups.size(), 1u);
  const Node& root = step.by_groups[0]->root;
  ASSERT_EQ(root.children.size(), 2u);
  const auto& t1 = *root.children[0]->table;
  const auto& t2 = *root.children[1]->table;
  EXPECT_EQ(t1.name, "Tbl");
  EXPECT_EQ(t1.label, "A table");
  EXPECT_EQ(t1.note, "note one");
  EXPECT_EQ(t1.ref, slot1);
  ASSERT_EQ(t1.rows.size(), 2u);
  EXPECT_EQ(t1.rows[0][0].number, 1.5);
  EXPECT_EQ(t1.rows[0][1].integer, 1);
  EXPECT_EQ(t1.rows[0][2].text, "ab");
  EXPECT_EQ(t1.rows[1][0].bits(), 0xFFFFB20000000000ULL);  // the payload survives
  EXPECT_TRUE(t1.rows[1][0].missing());
  EXPECT_EQ(t1.rows[1][2].text, "zb");
  ASSERT_EQ(t2.rows.size(), 1u);
  EXPECT_EQ(t2.rows[0][0].number, -3.0);
  EXPECT_TRUE(t2.note.empty());

  // Without the keep switch the object cannot be bound again.
  EXPECT_EQ(vm::obj_call(data, 299, 0, nullptr), 0u);
  Attr again[3] = {Attr::object_out(0), Attr::ptr(504, vm::kAttrObject, data),
                   Attr::hstr(339, vm::ods_string_make("Some.Template", -1))};
  EXPECT_NE(vm::obj_call(m, 422, 3, again), 0u);
}

// Objects done with (a released group or factoid, a data object whose rows
// ended for good, a published output) are reused for new ones, as a step of
// many BY groups makes them: a call through an old handle is refused and
// reaches neither the new object nor the document.
TEST_F(OdsService, HandlesOfObjectsDoneWithAreRefused) {
  Object* m = manager();
  // Makes a data object with one numeric column read from cell and closes its columns, ready for
  // bind. The variable behind cell must outlive the rows added later.
  auto table = [&](const char* name, double* cell) {
    Object* data = create(m, "data", name, "");
    Attr col[3] = {Attr::hstr(138, vm::ods_string_make("X", -1)), Attr::i32(103, 5),
                   Attr::ptr(285, vm::kAttrCell, cell)};
    EXPECT_EQ(vm::obj_call(data, 338, 3, col), 0u);
    EXPECT_EQ(vm::obj_call(data, 298, 0, nullptr), 0u);
    return data;
  };
  double x = 1;
  // Takes a group, a data object and an output through their whole life: 299 without the keep
  // switch ends the data object for good, publishing finishes the output, and operation 4 releases
  // the group.
  Object* group = open_group(m, "y", true);
  Object* old_data = table("Old", &x);
  Object* old_out = bind(m, old_data, "Some.Template", nullptr);
  EXPECT_EQ(vm::obj_call(old_data, 329, 0, nullptr), 0u);
  EXPECT_EQ(vm::obj_call(old_data, 299, 0, nullptr), 0u);
  publish(m, old_out);
  EXPECT_EQ(vm::obj_generic(group, 4, 0, nullptr), 0u);
  // New objects take the places of the old ones.
  Object* new_data = table("New", &x);
  Object* new_out = bind(m, new_data, "Some.Template", nullptr);
  // Opened after new_out was bound, yet the table is expected inside "z": its place in the tree is
  // not settled by the bind.
  Object* new_group = open_group(m, "z", true);
  // Differs from the 1 stored in the old table, so a row that went to the wrong table shows up in
  // the value as well as in the row count.
  x = 2;
  // Adding a row, setting a column and ending the rows, all through the old handle. The expected
  // answer is kBadCall, not kNoMethod: the class knows these operations, but the handle no longer
  // stands for a live object.
  const int refused[] = {329, 338, 299};
  for (int op : refused)
    EXPECT_EQ(vm::obj_call(old_data, op, 0, nullptr), vmh::ods::kBadCall) << op;
  Attr republish[1] = {Attr::ptr(0, vm::kAttrObject, old_out)};
  EXPECT_EQ(vm::obj_call(m, 428, 1, republish), vmh::ods::kBadCall);
  // Were this to reach new_group, "z" would be closed too early and the table published below
  // would not become its child.
  EXPECT_EQ(vm::obj_generic(group, 4, 0, nullptr), 0u);  // a second release does nothing
  // The new objects work and got nothing through the old handles: the new
  // table lands in the group still open.
  EXPECT_EQ(vm::obj_call(new_data, 329, 0, nullptr), 0u);
  EXPECT_EQ(vm::obj_call(new_data, 299, 0, nullptr), 0u);
  publish(m, new_out);
  EXPECT_EQ(vm::obj_generic(new_group, 4, 0, nullptr), 0u);
  const Node& root = vmh::ods::current_step().by_groups[0]->root;
  ASSERT_EQ(root.children.size(), 2u);  // y, z
  // Child 0 is "y" with the table "Old" and the value 1; child 1 is "z" with "New" and 2. One row
  // in each shows that no refused call added another.
  for (size_t k = 0; k < 2; ++k) {
    const Node& dep = *root.children[k];
    ASSERT_EQ(dep.children.size(), 1u) << dep.name;
    const auto& t = *dep.children[0]->table;
    EXPECT_EQ(t.name, k == 0 ? "Old" : "New");
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0].number, k == 0 ? 1.0 : 2.0);
  }
}

// Rows are filled in place in blocks that never move: every row keeps its
// cells while later rows, short and longer than any block, are added; copies
// are deep, and text cells read as strings.
TEST(OdsRows, RowsKeepTheirCellsAsTheTableGrows) {
  vmh::ods::Rows rows;
  // Holds the spans as add_row returned them, so that the cell addresses can be compared once all
  // the rows are in.
  std::vector<std::span<Value>> first_seen;
  // Row lengths cycle through 1 to 5 cells, so row 7 has 1 + 7 % 5 = 3. Row 700 alone has 5000,
  // which no ordinary block can take.
  auto length = [](size_t i) { return i == 700 ? size_t{5000} : 1 + i % 5; };
  for (size_t i = 0; i < 3000; ++i) {
    // The second argument is true for rows that will hold a text. Text goes into cell 1, so
    // one-cell rows such as row 5 pass false.
    std::span<Value> r = rows.add_row(length(i), length(i) > 1);  // one cell: a number
    for (size_t j = 0; j < r.size(); ++j) {
      EXPECT_EQ(r[j].kind, Value::Kind::None);
      if (j == 1)
        r[j] = Value::str(std::string("r").append(std::to_string(i)));
      else
        r[j] = Value::num(static_cast<double>(i) * 10.0 + static_cast<double>(j));
    }
    first_seen.push_back(r);
  }
  // Copied before the checks and before release(), so it can be compared with the original and
  // then has to outlive it.
  const vmh::ods::Rows copy = rows;
  ASSERT_EQ(rows.size(), 3000u);
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), length(i));
    EXPECT_EQ(rows[i].data(), first_seen[i].data());  // not moved
    // The step grows with j: 0 to 7 one by one, then 9, 11, 13, 15, 18 and so on. Rows of up to 5
    // cells are checked in full, and the 5000-cell row is sampled without visiting all its cells.
    for (size_t j = 0; j < rows[i].size(); j += 1 + j / 7) {
      if (j == 1) {
        EXPECT_EQ(rows[i][j].text, std::string("r").append(std::to_string(i)));
        EXPECT_EQ(copy[i][j].text, std::string("r").append(std::to_string(i)));
      } else {
        EXPECT_EQ(rows[i][j].number, static_cast<double>(i) * 10.0 + static_cast<double>(j));
        EXPECT_EQ(copy[i][j].number, rows[i][j].number);
      }
    }
  }
  // Row 3 has four cells, so cell 1 is a text. Equal content at different addresses shows that the
  // copy owns its characters.
  EXPECT_NE(copy[3][1].text.data(), rows[3][1].text.data());
  // Empties the original; the copy must still report its 3000 rows.
  rows.release();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(copy.size(), 3000u);
  EXPECT_TRUE(Value{}.text.empty());
  EXPECT_EQ(std::string(Value::str("ab").text), "ab");
}

// Cells made in place: a row whose making fails part way (no memory for a
// text) is not added and frees the cells made so far; the rows before it and
// the row after it are whole, also past the rows the table was expected to get.
TEST(OdsRows, ARowMadeInPlaceIsAddedWholeOrNotAtAll) {
  // expect is the row count announced to the table beforehand; rows is how many are attempted, one
  // of which fails.
  struct Case {
    size_t expect, rows;
  };
  // The announced counts cover none, too few, exactly enough and far more than needed, so rows are
  // made both inside and beyond the space announced.
  for (const Case c : {Case{0, 40}, Case{4, 40}, Case{40, 40}, Case{1000, 40}}) {
    vmh::ods::Rows rows;
    rows.expect(c.expect);
    for (size_t i = 0; i < c.rows; ++i) {
      // Called with the cell index to produce that cell's value. In row 17 it throws at cell 2,
      // when the number and the text before it have been made, so there is a text to free.
      auto make = [i](size_t j) {
        if (i == 17 && j == 2) throw std::bad_alloc();
        return j == 1 ? Value::str("text of row " + std::to_string(i))
                      : Value::num(static_cast<double>(10 * i + j));
      };
      if (i == 17) {
        // The exception must come through to the caller unchanged; the loop then goes on to row 18
        // in the same table.
        EXPECT_THROW(rows.add_row_made(3, true, make), std::bad_alloc);
        continue;
      }
      std::span<Value> r = rows.add_row_made(3, true, make);
      // The span returned is the row's own storage, not a copy of it.
      EXPECT_EQ(r.data(), rows[rows.size() - 1].data());
    }
    ASSERT_EQ(rows.size(), c.rows - 1) << c.expect;
    for (size_t k = 0; k < rows.size(); ++k) {
      // The table skips attempt 17, so indexes after it are one behind: k = 16 is attempt 16, but
      // k = 17 is attempt 18.
      const size_t i = k < 17 ? k : k + 1;
      ASSERT_EQ(rows[k].size(), 3u);
      EXPECT_EQ(rows[k][0].number, static_cast<double>(10 * i));
      EXPECT_EQ(rows[k][1].text, "text of row " + std::to_string(i));
      EXPECT_EQ(rows[k][2].number, static_cast<double>(10 * i + 2));
      // Checked just for announced counts of 40 and 1000, where all the rows fit. Rows then lie
      // three cells apart, also between k = 16 and k = 17, so the failed row leaves no gap.
      if (k > 0 && c.expect >= c.rows) {  // one block, the failed row's place taken by the next
        EXPECT_EQ(rows[k].data(), rows[k - 1].data() + 3);
      }
    }
  }
}

// The tree to get is a title and the group "y" under the root; inside "y" a title, the group
// "FitPanel" and a graph; inside "FitPanel" a factoid and a table. Groups are released innermost
// first, which is what puts the graph beside the panel and not in it.
TEST_F(OdsService, GroupsNestAsOpenedAndGraphsKeepTheirReferencesAndVariables) {
  Object* m = manager();
  title(m, 1, "Title one");
  Object* dep = open_group(m, "y", true);
  title(m, 2, "Dependent: y");
  Object* inner = open_group(m, "FitPanel", false);

  Object* f = create(m, "factoid", "DataSummary", "Data Summary", "Stat.Velmarik.DataSummary");
  // A label and its value make one factoid item, kept as a pair; the integer 42 is read back from
  // the second half.
  Attr item[2] = {Attr::hstr(296, vm::ods_string_make("Obs", -1)), Attr::i32(287, 42)};
  EXPECT_EQ(vm::obj_call(f, 164, 2, item), 0u);
  EXPECT_EQ(vm::obj_call(f, 299, 0, nullptr), 0u);
  EXPECT_EQ(vm::obj_generic(f, 4, 0, nullptr), 0u);

  // A table bound with a reference slot, then a graph naming it and an empty slot.
  Object* data = create(m, "data", "OutputStatistics", "");
  double cell = 7;
  Attr col[3] = {Attr::hstr(138, vm::ods_string_make("Pred", -1)), Attr::i32(103, 5),
                 Attr::ptr(285, vm::kAttrCell, &cell)};
  vm::obj_call(data, 338, 3, col);
  vm::obj_call(data, 298, 0, nullptr);
  // Only the first slot is handed to bind. The second stays 0, and the graph must turn it into a
  // null table while keeping its position.
  uint64_t slots[2] = {0, 0};
  // Has to come before the graph call, since the graph finds the table by the number written into
  // slots[0].
  Object* out = bind(m, data, "Stat.Velmarik.OutputStatistics", &slots[0]);
  vm::obj_call(data, 329, 0, nullptr);
  vm::obj_call(data, 299, 0, nullptr);
  publish(m, out);
  EXPECT_EQ(vm::obj_generic(inner, 4, 0, nullptr), 0u);

  // Names under 311 and values under 287 alternate, so these four attributes make two nested
  // variables. The list's count is of attributes, not of pairs.
  Attr nested[4] = {Attr::hstr(311, vm::ods_string_make("_LAMBDA1", -1)), Attr::f64(287, 0.25),
                    Attr::hstr(311, vm::ods_string_make("_YVAR1", -1)), Attr::hstr(287, nullptr)};
  // Order carries meaning here: a 287 belongs to the 311 just before it. "_HEIGHT" is followed by
  // the nested list instead of a value, so it becomes the third dynamic with kind None, and the
  // nested pairs go to graph.nested.
  Attr g[11] = {Attr::hstr(138, vm::ods_string_make("FitPlot", -1)),
                Attr::hstr(296, vm::ods_string_make("Fit of y", -1)),
                Attr::hstr(310, vm::ods_string_make("Fit Plot", -1)),
                Attr::hstr(339, vm::ods_string_make("Stat.Velmarik.Graphics.FitPlot", -1)),
                Attr::list(2829, vm::kAttrRefList, 2, slots),
                Attr::hstr(311, vm::ods_string_make("_DEPNAME", -1)),
                Attr::hstr(287, vm::ods_string_make("y", -1)),
                Attr::hstr(311, vm::ods_string_make("_CIFLAG", -1)),
                Attr::i32(287, 1),
                Attr::hstr(311, vm::ods_string_make("_HEIGHT", -1)),
                Attr::list(174, vm::kAttrNested, 4, nested)};
  // Sent after "FitPanel" was released and before "y" is, so the graph becomes the third child of
  // "y".
  EXPECT_EQ(vm::obj_call(m, 2826, 11, g), 0u);
  EXPECT_EQ(vm::obj_generic(dep, 4, 0, nullptr), 0u);
  title(m, 1, "After");

  // Without a BY group source, title line 1 opens the next BY group's section.
  const auto& by_groups = vmh::ods::current_step().by_groups;
  ASSERT_EQ(by_groups.size(), 2u);
  const Node& root = by_groups[0]->root;
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0]->kind, Node::Kind::Title);
  const Node& y = *root.children[1];
  EXPECT_EQ(y.kind, Node::Kind::Group);
  EXPECT_EQ(y.name, "y");
  EXPECT_EQ(y.group_type, "Dependent");
  // The title, the panel and the graph, in the order the calls were made; the indexes below rely
  // on that order.
  ASSERT_EQ(y.children.size(), 3u);
  EXPECT_EQ(y.children[0]->kind, Node::Kind::Title);
  EXPECT_EQ(y.children[0]->line, 2);
  const Node& panel = *y.children[1];
  EXPECT_EQ(panel.name, "FitPanel");
  EXPECT_TRUE(panel.group_type.empty());
  ASSERT_EQ(panel.children.size(), 2u);
  EXPECT_EQ(panel.children[0]->factoid->items[0].second.integer, 42);
  EXPECT_EQ(panel.children[1]->table->name, "OutputStatistics");

  const auto& graph = *y.children[2]->graph;
  EXPECT_EQ(graph.name, "FitPlot");
  EXPECT_EQ(graph.template_path, "Stat.Velmarik.Graphics.FitPlot");
  ASSERT_EQ(graph.data.size(), 2u);
  // An ASSERT, because the next line reads through this pointer.
  ASSERT_NE(graph.data[0], nullptr);
  EXPECT_EQ(graph.data[0]->rows[0][0].number, 7.0);
  EXPECT_EQ(graph.data[1], nullptr);
  ASSERT_EQ(graph.dynamics.size(), 3u);
  EXPECT_EQ(graph.dynamics[0].value.text, "y");
  EXPECT_EQ(graph.dynamics[1].value.integer, 1);
  EXPECT_EQ(graph.dynamics[2].value.kind, Value::Kind::None);
  ASSERT_EQ(graph.nested.size(), 2u);
  EXPECT_EQ(graph.nested[0].value.number, 0.25);
  EXPECT_EQ(graph.nested[1].value.kind, Value::Kind::None);  // a null handle: no value
  EXPECT_EQ(by_groups[1]->root.children[0]->text, "After");
}

TEST_F(OdsService, ClassLookupGenericEntryAndTemplateStore) {
  Object* m = manager();
  // An operation of no class in the chain.
  EXPECT_EQ(vm::obj_call(m, 12345, 0, nullptr), vm::kNoMethod);
  // The graphics-enabled flag through the generic entry, operation 2.
  for (bool on : {false, true}) {
    vmh::session().graphics = on;
    // Starts at 7, a value that is neither answer, so a call that leaves the attribute alone
    // cannot pass.
    Attr q = Attr::small(1334, 7);
    EXPECT_EQ(vm::obj_generic(m, 2, 1, &q), 0u);
    EXPECT_EQ(q.small_value(), on ? 1 : 0);
  }
  // 299 is found in the parent class of data objects.
  Object* data = create(m, "data", "T", "");
  EXPECT_EQ(vm::obj_call(data, 299, 0, nullptr), 0u);
  // A factoid answers 164, as another test shows, but nothing in the class chain of a data object
  // does.
  EXPECT_EQ(vm::obj_call(data, 164, 0, nullptr), vm::kNoMethod);

  Object* store = vm::tmpl_store_get(0);
  ASSERT_NE(store, nullptr);
  // Writes two entries starting at a, which lets the caller choose their place: open + 3 fills the
  // last two of five attributes. The lengths leave out the NUL.
  auto names = [](Attr* a, const char* lib, const char* member) {
    a[0] = Attr::str(305, lib, static_cast<uint16_t>(std::strlen(lib)));
    a[1] = Attr::str(306, member, static_cast<uint16_t>(std::strlen(member)));
  };
  Attr st[3];
  names(st, "ZEBHELP", "TMPLSTAT");
  // The 99 must be overwritten: the call reports through this attribute, and 0 means that the
  // member exists.
  st[2] = Attr::i32(0, 99);
  vm::obj_call(store, 2330, 3, st);
  EXPECT_EQ(st[2].int_value(), 0);
  Attr open[5] = {Attr::i32(516, 1), Attr::small(5095, 0), Attr::i32(209, 5096)};
  names(open + 3, "ZEBHELP", "TMPLSTAT");
  EXPECT_EQ(static_cast<int32_t>(vm::obj_call(store, 164, 5, open)), 0);
  Attr close[3];
  names(close, "ZEBHELP", "TMPLSTAT");
  close[2] = Attr::i32(358, 0);
  EXPECT_EQ(static_cast<int32_t>(vm::obj_call(store, 179, 3, close)), 0);
  // Another member does not exist.
  names(st, "ZEBHELP", "OTHER");
  vm::obj_call(store, 2330, 3, st);
  EXPECT_NE(st[2].int_value(), 0);
}

TEST_F(OdsService, StringHandles) {
  vmh::catalog_put(638, 4, vmh::Severity::Note, "Dependent Variable: %s %s");
  vmh::catalog_put(638, 19, vmh::Severity::Note, "100%% sure");
  // Formatting with %*s and 6 takes six characters and gives "height". Reading on for a NUL would
  // run past the array.
  const char name[8] = {'h', 'e', 'i', 'g', 'h', 't', 'X', 'Y'};  // counted, no NUL
  // Texts longer than the service keeps together, between short ones.
  const std::string long1(70000, 'a'), long2(30000, 'b');
  // All handles are made while the array is filled and read only afterwards, so a later string,
  // even a very long one, must not disturb an earlier one. The number after a format is its
  // length: "id%d" passes 4, and -1 takes it up to the NUL.
  struct Case {
    vm::HostString* handle;
    const char* expected;
  } cases[] = {
      {vm::ods_string_make("abc", -1), "abc"},
      {vm::ods_string_make("", -1), ""},
      {vm::ods_string_make(long1.c_str(), -1), long1.c_str()},
      {vm::ods_string_make("after", -1), "after"},
      {vm::ods_string_make(long2.c_str(), -1), long2.c_str()},
      {vm::ods_string_make(long2.c_str(), -1), long2.c_str()},
      {vm::ods_string_make(long2.c_str(), -1), long2.c_str()},
      {vm::ods_string_make("abcdef", 2), "ab"},
      {vm::ods_string_format("%*s", 3, 6, name), "height"},
      {vm::ods_string_format("id%d", 4, 2), "id2"},
      {vm::ods_string_format("_R_LAMBDA%d", 11, 10), "_R_LAMBDA10"},
      {vm::ods_string_format("%g and %s", -1, 0.5, "x"), "0.5 and x"},
      // Widths, flags and counted texts as printf writes them; a directive
      // not formatted here is shown as written and takes no argument.
      {vm::ods_string_format("%.*s|", 5, 3, "abcdef"), "abc|"},
      {vm::ods_string_format("%5d|%-3s|%x|%*d", 15, 42, "a", 255, 4, 7), "   42|a  |ff|   7"},
      {vm::ods_string_format("%lld %o|%c", 10, 1LL << 40, 'z'), "1099511627776 %o|z"},
      {vm::ods_message_string(638, 19), "100% sure"},
      {vm::ods_message_string(638, 9999), "????"},
  };
  for (const Case& c : cases) EXPECT_EQ(vmh::ods::string_text(c.handle), c.expected);
  // Each argument gives its length before its text, so the name without a NUL can be used here
  // too: "height" fills the first %s and "Label" the second.
  vm::MsgArg args[2] = {vm::arg_text(6, name), vm::arg_text(5, "Label")};
  EXPECT_EQ(vmh::ods::string_text(vm::ods_message_format(638, 4, 2, args)),
            "Dependent Variable: height Label");
}

TEST_F(OdsService, EachByGroupGetsItsOwnSectionWithItsByLine) {
  // The source below reads this variable by reference, so changing it is how the test moves to the
  // next BY group.
  int64_t serial = 1;
  vmh::ods::set_by_group_source([&] {
    return vmh::ods::ByGroupInfo{serial, "g=" + std::to_string(serial)};
  });
  Object* m = manager();
  title(m, 1, "first");
  Object* grp = open_group(m, "y", true);
  title(m, 2, "dep");
  vm::obj_generic(grp, 4, 0, nullptr);
  // Nothing happens to the document yet; the new section appears when the next title asks the
  // source and gets another serial.
  serial = 2;
  title(m, 1, "second");
  const auto& step = vmh::ods::current_step();
  ASSERT_EQ(step.by_groups.size(), 2u);
  EXPECT_EQ(step.by_groups[0]->by_line, "g=1");
  EXPECT_EQ(step.by_groups[1]->by_line, "g=2");
  EXPECT_EQ(step.by_groups[0]->root.children.size(), 2u);
  EXPECT_EQ(step.by_groups[1]->root.children.size(), 1u);
}

// The report and the listing rendered as BY groups end, each section dropped
// once written, give the same bytes as when rendered from the whole document.
TEST_F(OdsService, ReportAndListingWrittenAsGroupsEndAreTheWholeDocuments) {
  // The process id in the name keeps test runs going on at the same time from sharing the folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vmk_stream_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Also the loop variable inside run, so the source gives 1, 2 and 3 in turn as the loop goes on.
  int64_t serial = 0;
  vmh::ods::set_by_group_source([&] {
    return vmh::ods::ByGroupInfo{serial, "g=" + std::to_string(serial)};
  });
  // Builds the same three-group step on a cleared report. The path does not choose the mode:
  // streaming was or was not set up beforehand, and a non-empty path just turns on the check that
  // early sections are dropped.
  auto run = [&](const std::filesystem::path& html, std::string* listing) {
    vmh::ods::report_clear();
    int rc = host.run_step([&] {
      Object* m = manager();
      for (serial = 1; serial <= 3; ++serial) {
        title(m, 1, serial == 2 ? "second title" : "first title");
        Object* dep = open_group(m, "y", true);
        Object* data = create(m, "data", "Fit", "Fit Statistics");
        // Lives for one pass of the loop while the column keeps its address. The row is taken in
        // the same pass, before the variable goes away, giving 0.5, 1.0 and 1.5.
        double cell = 0.5 * static_cast<double>(serial);
        Attr col[3] = {Attr::hstr(138, vm::ods_string_make("Value", -1)), Attr::i32(103, 5),
                       Attr::ptr(285, vm::kAttrCell, &cell)};
        vm::obj_call(data, 338, 3, col);
        vm::obj_call(data, 298, 0, nullptr);
        Object* out = bind(m, data, "Stat.Velmarik.FitStatistics", nullptr);
        vm::obj_call(data, 329, 0, nullptr);
        vm::obj_call(data, 299, 0, nullptr);
        publish(m, out);
        vm::obj_generic(dep, 4, 0, nullptr);
        // Once a later section began, the earlier ones are written and dropped.
        if (serial == 3 && !html.empty()) {
          EXPECT_TRUE(vmh::ods::report().steps.back()->by_groups[0]->root.children.empty());
        }
      }
    });
    EXPECT_EQ(rc, 0);
    std::ostringstream text;
    vmh::ods_write_listing(text);
    *listing = text.str();
  };
  std::string streamed_listing, whole_listing, error;
  // A longer report written before is replaced, not partly kept.
  std::ofstream(dir / "r.html") << std::string(1 << 20, 'x');
  std::ostringstream streamed;
  // Must come before the run, so that sections can go to the file and to the listing stream as
  // they end.
  ASSERT_TRUE(vmh::ods_stream_html(dir / "r.html", &streamed));
  run(dir / "r.html", &streamed_listing);
  // Streamed, the listing went out as the groups ended.
  EXPECT_EQ(streamed_listing, "");
  streamed_listing = streamed.str();
  std::string where;
  // Completes the streamed file before the second run clears the report it belongs to.
  ASSERT_TRUE(vmh::ods_write_html(dir / "r.html", &where, &error)) << error;
  // With streaming over, this run keeps all its sections, and the rendering compared below is made
  // from that whole document.
  run({}, &whole_listing);
  std::ifstream f(dir / "r.html", std::ios::binary);
  std::string streamed_html((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(streamed_html, vmh::ods::render_html(vmh::ods::report()));
  EXPECT_EQ(streamed_listing, whole_listing);
  EXPECT_NE(whole_listing.find("second title"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // nothing left over
  std::filesystem::remove_all(dir);
}

// A graph of a later step that names a data reference of an earlier step
// reads no table: references are the step's own.
TEST_F(OdsService, StepEndFreesObjectsAndKeepsTheDocument) {
  // Lives outside both steps, so the second step can still name the reference number that the
  // first one was given.
  uint64_t slots[2] = {0, 0};
  // s picks the slot and the cell value: 5.0 goes to the first step's table and 6.0 to the
  // second's. In the first step slots[1] is still 0.
  auto step = [&](int s) {
    Object* m = manager();
    title(m, 1, "kept");
    Object* data = create(m, "data", "T", "");
    vm::ods_string_make("s", -1);
    double cell = 5.0 + s;
    // No 103 is given for this column; the double behind the pointer is still read as a number, as
    // the 6.0 checked below shows.
    Attr col[2] = {Attr::hstr(138, vm::ods_string_make("X", -1)),
                   Attr::ptr(285, vm::kAttrCell, &cell)};
    vm::obj_call(data, 338, 2, col);
    // The output is neither kept nor published. The graph finds the table by its reference all the
    // same, and the end of the step has to free the object.
    bind(m, data, "Some.Template", &slots[s]);
    vm::obj_call(data, 329, 0, nullptr);
    vm::obj_call(data, 299, 0, nullptr);
    Attr g[2] = {Attr::hstr(138, vm::ods_string_make("Plot", -1)),
                 Attr::list(2829, vm::kAttrRefList, 2, slots)};
    EXPECT_EQ(vm::obj_call(m, 2826, 2, g), 0u);
  };
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(host.run_step([&] { step(s); }), 0);
    // Objects go with their step, while the document checked after the loop stays.
    EXPECT_EQ(vmh::ods::live_objects(), 0u);
  }
  ASSERT_EQ(vmh::ods::report().steps.size(), 2u);
  const auto& later = *vmh::ods::report().steps.back()->by_groups[0];
  const auto& graph = *later.root.children.back()->graph;
  // The graph keeps both numbers as passed, even though the first leads to no table in this step.
  ASSERT_EQ(graph.data_refs, (std::vector<uint64_t>{slots[0], slots[1]}));
  EXPECT_EQ(graph.data[0], nullptr);
  ASSERT_NE(graph.data[1], nullptr);
  EXPECT_EQ(graph.data[1]->rows[0][0].number, 6.0);
  // The first step's section must be unchanged after a second step has run.
  const auto& step1 = *vmh::ods::report().steps.front();
  EXPECT_TRUE(step1.closed);
  ASSERT_EQ(step1.by_groups.size(), 1u);
  EXPECT_EQ(step1.by_groups[0]->root.children[0]->text, "kept");
}

}  // namespace
