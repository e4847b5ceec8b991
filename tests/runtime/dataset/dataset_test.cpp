// The host's CSV data set service: reading, bad input, BY groups, SCORE
// matching, options and writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "runtime/core/session.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/dataset/replace.h"
#include "tests/support/test_host.h"

namespace fs = std::filesystem;

namespace {

// Gives the raw bit pattern of a double, so that comparisons can tell -0.0 from 0.0 and can match
// one particular NaN; with == the zeros are equal and a NaN differs even from itself. The memcpy
// reads the bytes without breaking the aliasing rules.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// Gives each test its own temporary folder, reached as library T, and its own host. The helpers
// below write CSV files straight into that folder, while data sets are opened, read and written
// through the service's function tables, inside a step.
class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string;
    // afterwards it holds the name of the new folder.
    std::string tmpl = (fs::temp_directory_path() / "vm_ds_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // With this entry the data set T.A is the file a.csv in the temporary folder.
    host_.state().libraries["T"] = dir_;
    F = vmh::dataset_family();
    D = vmh::descriptor_family();
  }
  // Removes the folder with whatever a test left in it, subfolders and hidden files included.
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the file's content. Binary mode keeps CR, LF and NUL bytes as given, and the
  // temporary stream closes at the end of the statement, so the file is complete when the helper
  // returns.
  void write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }
  // Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as
  // an empty file.
  std::string read(const std::string& file) {
    std::ifstream in(dir_ / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Opens T.member for input, or returns null. The error text is dropped here; tests that need it
  // call open_input themselves or look in the log.
  vm::DataSet* open(const std::string& member, const vmh::DsOptions& o = {}) {
    std::string err;
    return vmh::open_input(vmh::DsName{"T", member, ""}, o, &err);
  }
  vm::DataSet* open_out(const std::string& member, const vmh::DsOptions& o = {}) {
    std::string err;
    return vmh::open_output(vmh::DsName{"T", member, ""}, o, &err);
  }
  // Reads every observation of the current group with variable `var` bound
  // to `slot` of `length` bytes, calling `take` after each.
  void each_observation(vm::DataSet* ds, int var, void* slot, int length,
                        const std::function<void()>& take) {
    // The order matters: bind the slot, rewind to the start of the group, then read and fetch in
    // turn. Each fetch overwrites the slot, so take must copy what it wants to keep.
    vm::Binding* b = F->ds_bind_create(ds, 1);
    F->ds_bind_var(b, var, 0, slot, length, length, 0, 0);
    // Rewinding first lets a test read the same group more than once, and makes the result
    // independent of how far an earlier loop had read.
    F->ds_rewind_group(ds, 66);
    for (;;) {
      // Cleared before each read, since a record that is still null afterwards is what ends the
      // loop.
      void* rec = nullptr;
      F->ds_read_next(ds, &rec);
      if (!rec) break;
      F->ds_fetch(b);
      take();
    }
  }
  // Values of numeric variable `var` in the current group.
  std::vector<double> group_values(vm::DataSet* ds, int var) {
    std::vector<double> out;
    double slot = 0;
    each_observation(ds, var, &slot, 8, [&] { out.push_back(slot); });
    return out;
  }
  // Writes data set `member` with one numeric variable v holding `values`, in
  // one step; returns the step's code.
  int write_values(const std::string& member, const std::vector<double>& values) {
    // An ASSERT that fails inside the lambda leaves only the lambda, not the test, so callers
    // check the code returned here or read the data back.
    return step([&] {
      vm::DataSet* out = open_out(member);
      ASSERT_NE(out, nullptr);
      vm::OutDefinition* def = F->ds_out_define(out, 1, 0);
      vm::VariableDescriptor d{};
      d.name = "v";
      d.name_len = 1;
      d.type = vm::kNumeric;
      d.length = 8;
      // The output is bound to the address of slot, and ds_write takes whatever value it holds at
      // that moment. It must therefore stay alive until the last write.
      double slot = 0;
      F->ds_out_add_var(def, &d, 0, &slot, 8, 0, 0);
      F->ds_out_create(def);
      for (double v : values) {
        slot = v;
        F->ds_write(def);
      }
      // Closing is what puts the new file in place; an output left open at the end of the step is
      // discarded.
      F->ds_out_close(def);
    });
  }
  // The values of v in data set `member`; false when it cannot be read.
  bool read_values(const std::string& member, std::vector<double>* values) {
    // Variables are numbered from 1, and v is the single variable that write_values defines.
    return read_values_of(member, 1, values);
  }
  // The texts of character variable `var` in the current group, without
  // their padding blanks.
  std::vector<std::string> group_texts(vm::DataSet* ds, int var) {
    std::vector<std::string> out;
    // The descriptor's length is the width of the column, so a slot of that size holds its longest
    // text.
    const int len = D->var_desc_get(ds, var)->length;
    std::vector<char> slot(static_cast<size_t>(len));
    each_observation(ds, var, slot.data(), len, [&] {
      // Built from the size, since the slot has no terminator and the text may itself contain NUL
      // bytes. Blanks that belonged to the value are trimmed with the padding.
      std::string t(slot.data(), slot.size());
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out.push_back(t);
    });
    return out;
  }
  // The values of numeric variable `var` of data set `member`.
  bool read_values_of(const std::string& member, int var, std::vector<double>* values) {
    // Stays false when the open fails, because the lambda then returns before setting it; the
    // caller's vector is left untouched in that case.
    bool ok = false;
    step([&] {
      vm::DataSet* ds = open(member);
      if (!ds) return;
      // Moves to the first group, which without BY variables is the whole data set.
      F->ds_by_next(ds);
      *values = group_values(ds, var);
      ok = true;
    });
    return ok;
  }
  // Sorted because directory iteration has no defined order. Names beginning with a dot are listed
  // too, so a temporary file left behind shows up in comparisons with this list.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs fn as one step and returns its code.
  int step(const std::function<void()>& fn) { return host_.run_step(fn); }
  // True when the message was issued and some log line names every fragment.
  bool logged_with(int number, const std::vector<std::string>& parts) {
    if (!host_.issued(210, number)) return false;
    // The fragments must all stand in one line that carries the number; fragments spread over
    // several messages do not count as a match.
    for (const auto& line : host_.log()) {
      if (line.find("210-" + std::to_string(number)) == std::string::npos) continue;
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // GoogleTest builds a new fixture for each test, so the log, the libraries and the rest of the
  // host's state do not carry over from one test to the next.
  vmh::TestHost host_;
  fs::path dir_;
  const vm::DataSetFamily* F = nullptr;
  const vm::DescriptorFamily* D = nullptr;
};

TEST_F(DataSetTest, TypesMissingFormsAndDescriptors) {
  // The file begins with a UTF-8 byte order mark and its lines end in CR LF. The mark must not
  // become part of the first name, nor the CR part of the last field.
  write("a.csv",
        "\xEF\xBB\xBFx,name,y\r\n"
        "1,abc,.\r\n"
        " 2.5 ,\"q, \"\"r\"\"\",NA\r\n"
        "+3,,NaN\r\n"
        "1e-3,z  ,\r\n");
  step([&] {
    vm::DataSet* ds = open("A");
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(F->ds_var_count(ds), 3);
    const vm::VariableDescriptor* x = D->var_desc_get(ds, 1);
    const vm::VariableDescriptor* name = D->var_desc_get(ds, 2);
    const vm::VariableDescriptor* y = D->var_desc_get(ds, 3);
    ASSERT_TRUE(x && name && y);
    // The tag is four characters read by length, without relying on a terminator.
    EXPECT_EQ(std::string(x->tag, 4), "NAME");
    EXPECT_EQ(x->type, vm::kNumeric);
    EXPECT_EQ(x->length, 8);
    // The name field is padded with blanks to 32 characters, while name_len counts the one
    // character that matters.
    EXPECT_EQ(std::string(x->name, 32), "x" + std::string(31, ' '));
    EXPECT_EQ(x->name_len, 1);
    EXPECT_EQ(name->type, vm::kCharacter);
    EXPECT_EQ(name->length, 6);        // q, "r" is the longest value
    EXPECT_EQ(y->type, vm::kNumeric);  // every value missing
    // The search ignores case and trailing blanks. Since numbering starts at 1, a result of 0 can
    // mean that there is no such variable.
    EXPECT_EQ(F->ds_var_find(ds, "NAME    ", 8), 2);
    EXPECT_EQ(F->ds_var_find(ds, "nope", 4), 0);
    EXPECT_EQ(F->ds_attr_get(ds, vm::kDsAttrVarCount, nullptr, 0), 3);
    char slot[34] = {};
    // A text attribute arrives as a two-byte length followed by the characters, and the call
    // returns that length: 3 for T.A. Numeric attributes, as in the count above, come back as the
    // return value with no slot.
    EXPECT_EQ(F->ds_attr_get(ds, vm::kDsAttrName, slot, 34), 3);
    uint16_t len;
    std::memcpy(&len, slot, 2);
    EXPECT_EQ(std::string(slot + 2, len), "T.A");

    ASSERT_EQ(F->ds_open_read(ds), 0);
    // ds_by_next returns 1 when it has moved to a group and 0 when none is left, which the last
    // line of this step checks.
    ASSERT_EQ(F->ds_by_next(ds), 1);
    std::vector<double> xs = group_values(ds, 1), ys = group_values(ds, 3);
    // Blanks around a number, a leading plus sign and an exponent are accepted: \" 2.5 \" is 2.5,
    // +3 is 3 and 1e-3 is 0.001.
    EXPECT_EQ(xs, (std::vector<double>{1, 2.5, 3, 1e-3}));
    // A dot, NA, NaN and an empty field must all give the same missing value, so the bits are
    // compared.
    for (double v : ys) EXPECT_EQ(bits(v), vmh::kMissingBits);
    // Character values come blank-padded to the bound length.
    char buf[8];
    vm::Binding* b = F->ds_bind_create(ds, 1);
    // The slot has 8 bytes although the column is 6 wide: the six characters of q, \"r\" are
    // followed by two blanks, and the empty field becomes eight blanks.
    F->ds_bind_var(b, 2, 0, buf, 8, 8, 0, 0);
    F->ds_rewind_group(ds, 66);
    std::vector<std::string> names;
    for (void* rec = nullptr; F->ds_read_next(ds, &rec) == 0 && rec;) {
      F->ds_fetch(b);
      names.emplace_back(buf, 8);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"abc     ", "q, \"r\"  ", "        ", "z       "}));
    EXPECT_EQ(F->ds_by_next(ds), 0);
  });
}

// Column v holds inf, -Infinity and 1e400, which all become missing, so its message counts 3.
// Column w has the single overflowing value -1e400 and gets a message of its own with the count 1.
TEST_F(DataSetTest, InfinitiesAreMissingAndCounted) {
  write("inf.csv", "v,w\ninf,1\n-Infinity,2\n1e400,3\n1e-400,-1e400\n4,5\n");
  step([&] {
    vm::DataSet* ds = open("inf");
    ASSERT_NE(ds, nullptr);
    F->ds_by_next(ds);
    std::vector<double> v = group_values(ds, 1);
    ASSERT_EQ(v.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(v[i]));
    EXPECT_EQ(v[3], 0.0);  // underflow is a number
    EXPECT_EQ(v[4], 4.0);
  });
  // The blanks around the fragments keep the count from matching inside a longer number and the
  // name from matching inside a word.
  EXPECT_TRUE(logged_with(12, {"inf.csv", " 3 ", " v "}));
  EXPECT_TRUE(logged_with(12, {" 1 ", " w "}));
}

// The header's string literal is split before the e because a hex escape takes as many hex digits
// as follow it, and e is one of them.
TEST_F(DataSetTest, HeaderNamesMadeValid) {
  // "größe" in UTF-8, and the same word in Latin-1: one '_' per character.
  write("h.csv",
        "my var,2nd,ok_1,,gr\xC3\xB6\xC3\x9F"
        "e,l\xF6s\n1,2,3,4,5,6\n");
  step([&] {
    vm::DataSet* ds = open("h");
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(vmh::ds_variable_name(ds, 1), "my_var");
    // A name may not begin with a digit, so an underscore is put in front and the digit is kept.
    EXPECT_EQ(vmh::ds_variable_name(ds, 2), "_2nd");
    EXPECT_EQ(vmh::ds_variable_name(ds, 3), "ok_1");
    // An empty header is named after its column's position, here the fourth.
    EXPECT_EQ(vmh::ds_variable_name(ds, 4), "VAR4");
    // The two letters outside ASCII take two bytes each in UTF-8 but count as one character each,
    // which gives two underscores and not four.
    EXPECT_EQ(vmh::ds_variable_name(ds, 5), "gr__e");
    // The byte F6 is not valid UTF-8 at this place, so it is replaced on its own by one
    // underscore.
    EXPECT_EQ(vmh::ds_variable_name(ds, 6), "l_s");
  });
  EXPECT_TRUE(logged_with(7, {"\"my var\"", "my_var"}));
  EXPECT_TRUE(logged_with(7, {"\"2nd\"", "_2nd"}));
  // Five of the six names are changed; ok_1 is already valid and gets no message.
  EXPECT_EQ(host_.count(210, 7), 5);
}

// Column a looks numeric for two rows and turns out to be character at the x. Its earlier values
// must then come back as written, 1.0 and 007, and not as numbers turned back into text.
TEST_F(DataSetTest, ColumnTurningCharacterKeepsItsTexts) {
  write("m.csv", "a,b,zip\n1.0,1,01234\n007,2,2\nx,3,3\n");
  write("m.schema.json", R"({"variables":[{"name":"zip","type":"character","length":5}]})");
  step([&] {
    vm::DataSet* ds = open("m");
    ASSERT_NE(ds, nullptr);
    EXPECT_FALSE(vmh::ds_variable_numeric(ds, 1));
    EXPECT_TRUE(vmh::ds_variable_numeric(ds, 2));
    // Without the sidecar 01234, 2 and 3 would all read as numbers, and the leading zero would be
    // lost.
    EXPECT_FALSE(vmh::ds_variable_numeric(ds, 3));  // declared character by the sidecar
    EXPECT_EQ(D->var_desc_get(ds, 3)->length, 5);
    // Exactly as wide as the longest text, with no room for a terminator, so the strings below are
    // built with an explicit length.
    char buf[3];
    vm::Binding* b = F->ds_bind_create(ds, 1);
    F->ds_bind_var(b, 1, 0, buf, 3, 8, 0, 0);
    F->ds_by_next(ds);
    std::vector<std::string> got;
    for (void* rec = nullptr; F->ds_read_next(ds, &rec) == 0 && rec;) {
      F->ds_fetch(b);
      got.emplace_back(buf, 3);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1.0", "007", "x  "}));
  });
}

// A sidecar entry without a type gives a label or format only: the values
// still decide the type, character as well as numeric.
TEST_F(DataSetTest, SidecarEntryWithoutTypeKeepsTheValuesType) {
  write("l.csv", "name,y\nann,1\nbob,2\n");
  write("l.schema.json",
        R"({"variables":[{"name":"name","label":"Given name"},{"name":"y","label":"Y"}]})");
  step([&] {
    vm::DataSet* ds = open("l");
    ASSERT_NE(ds, nullptr);
    EXPECT_FALSE(vmh::ds_variable_numeric(ds, 1));
    EXPECT_TRUE(vmh::ds_variable_numeric(ds, 2));
    const vm::VariableDescriptor* d = D->var_desc_get(ds, 1);
    EXPECT_EQ(std::string(d->label, d->label_len), "Given name");
  });
  // Message 13 reports text in a numeric column. Its absence shows that the entry for name was not
  // taken as a numeric declaration.
  EXPECT_FALSE(host_.issued(210, 13));
}

// Each bad file: the message number and the fragments its text must name.
struct BadInput {
  // One bad file pair and the message it must cause. A null csv means that the file does not
  // exist, while an empty one creates a file of zero bytes.
  const char* what;
  const char* csv;      // null: no file
  const char* sidecar;  // null: none
  int number;
  std::vector<std::string> parts;
};

// Each case must make the open return null, log the numbered message with all the fragments in one
// line, and fill in the error text.
TEST_F(DataSetTest, BadInputGivesANamedMessage) {
  const std::vector<BadInput> cases = {
      {"ragged row", "a,b\n1,2\n3\n4,5\n", nullptr, 9, {"bad.csv", "line 3", "1 fields", "has 2"}},
      {"too many fields", "a,b\n1,2,3\n", nullptr, 9, {"line 2", "3 fields"}},
      {"unterminated quote", "a,b\n1,2\n3,\"abc\n4,5\n", nullptr, 10, {"bad.csv", "line 3"}},
      {"text after a quote", "a,b\n1,\"x\"y\n", nullptr, 11, {"bad.csv", "line 2"}},
      {"empty file", "", nullptr, 5, {"bad.csv"}},
      {"blank lines only", "\n\r\n\n", nullptr, 5, {"bad.csv"}},
      {"duplicate column", "a,b,A\n1,2,3\n", nullptr, 8, {"bad.csv", "1", "3", "A"}},
      {"duplicate after repair", "a b,a_b\n1,2\n", nullptr, 8, {"a_b"}},
      {"no file", nullptr, nullptr, 2, {"T.BAD", "bad.csv"}},
      {"text in a numeric column",
       "a,b\n1,2\n3,x7\n",
       R"({"variables":[{"name":"b","type":"numeric"}]})",
       13,
       {"bad.csv", "line 3", "variable b", "x7"}},
      {"sidecar not JSON", "a\n1\n", "{not json", 14, {"bad.schema.json"}},
      {"sidecar unknown type",
       "a\n1\n",
       R"({"variables":[{"name":"a","type":"date"}]})",
       33,
       {"bad.schema.json", "variable a", "type", "date"}},
      {"sidecar length beyond the limit",
       "a,b\n1,x\n",
       R"({"variables":[{"name":"b","type":"character","length":2000000000}]})",
       33,
       {"bad.schema.json", "variable b", "length", "2000000000", "32767"}},
      {"sidecar length not a whole number",
       "a,b\n1,x\n",
       R"({"variables":[{"name":"b","length":1e30}]})",
       33,
       {"variable b", "length"}},
      {"sidecar length of a numeric variable",
       "a\n1\n",
       R"({"variables":[{"name":"a","type":"numeric","length":9}]})",
       33,
       {"variable a", "length", "numeric"}},
      {"sidecar number beyond a double", "a\n1\n", R"({"label":1e400})", 14, {"1e400"}},
      {"sidecar format not a format",
       "a\n1\n",
       R"({"variables":[{"name":"a","format":"x y"}]})",
       33,
       {"variable a", "format", "x y"}},
      {"sidecar label not a text", "a\n1\n", R"({"label":["x"]})", 33, {"(data set)", "label"}},
      {"sidecar name not a name",
       "a\n1\n",
       R"({"variables":[{"name":"1a"}]})",
       33,
       {"variable number 1", "name", "1a"}},
      {"sidecar delimiter of two characters",
       "a\n1\n",
       R"({"delimiter":";;"})",
       33,
       {"(data set)", "delimiter", ";;"}},
      {"sidecar records another size",
       "a\n1\n",
       R"({"csv":{"bytes":5,"crc32":0},"variables":[]})",
       34,
       {"T.BAD", "bad.csv", "bad.schema.json", "4 bytes", "records 5"}},
      {"sidecar records another checksum",
       "a\n1\n",
       R"({"csv":{"bytes":4,"crc32":1},"variables":[]})",
       34,
       {"bad.csv", "checksum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are removed first, or a sidecar from the case before would apply to the next CSV.
    // Removing a file that is not there is no error.
    fs::remove(dir_ / "bad.csv");
    fs::remove(dir_ / "bad.schema.json");
    if (c.csv) write("bad.csv", c.csv);
    if (c.sidecar) write("bad.schema.json", c.sidecar);
    // Cleared so that a message from an earlier case with the same number cannot satisfy this one.
    host_.clear_log();
    std::string err;
    step([&] { EXPECT_EQ(vmh::open_input(vmh::DsName{"T", "bad", ""}, {}, &err), nullptr); });
    EXPECT_TRUE(logged_with(c.number, c.parts)) << (host_.log().empty() ? "" : host_.log().back());
    EXPECT_FALSE(err.empty());
  }
}

TEST_F(DataSetTest, DirectoryHeaderOnlyAndUnknownLibrary) {
  // The name fits a data set, but a folder stands there; it must be refused by its own message,
  // not as a missing file.
  fs::create_directory(dir_ / "d.csv");
  write("e.csv", "a,b\n");
  std::string err;
  step([&] {
    EXPECT_EQ(vmh::open_input(vmh::DsName{"T", "d", ""}, {}, &err), nullptr);
    EXPECT_EQ(vmh::open_input(vmh::DsName{"NOLIB", "d", ""}, {}, &err), nullptr);
    vm::DataSet* e = open("e");
    ASSERT_NE(e, nullptr);
    // A file with only a header opens normally, with its variables known, and is announced by
    // message 6.
    EXPECT_EQ(F->ds_by_next(e), 0);  // no group at all
  });
  EXPECT_TRUE(logged_with(3, {"d.csv"}));
  EXPECT_TRUE(logged_with(1, {"NOLIB"}));
  EXPECT_TRUE(logged_with(6, {"e.csv", "T.E"}));
}

// BY groups: values of `v` per group, in group order.
TEST_F(DataSetTest, ByGroups) {
  // descending holds one flag for each BY variable, and groups lists the values of v that each
  // group must deliver before reading stops.
  struct Case {
    const char* what;
    const char* csv;
    std::vector<bool> descending;
    bool notsorted;
    std::vector<std::vector<double>> groups;
    bool unsorted_error;
  };
  // A missing BY value sorts below the numbers: it comes first when ascending and last when
  // descending, and an empty field and a dot fall into the same group. In the last case the values
  // of g are 1, 2, 2, 1, 3. Groups 1 and 2 are delivered, then observation 4 goes back to 1 and
  // ends the reading, so the row with 3 is not reached.
  const std::vector<Case> cases = {
      {"ascending, missing lowest",
       "g,v\n,1\n.,2\n1,3\n1,4\n2,5\n",
       {false},
       false,
       {{1, 2}, {3, 4}, {5}},
       false},
      {"descending", "g,v\n3,1\n3,2\n1,3\n,4\n", {true}, false, {{1, 2}, {3}, {4}}, false},
      {"not sorted with NOTSORTED", "g,v\n2,1\n1,2\n2,3\n", {false}, true, {{1}, {2}, {3}}, false},
      {"unsorted stops after the groups done",
       "g,v\n1,1\n2,2\n2,3\n1,4\n3,5\n",
       {false},
       false,
       {{1}, {2, 3}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("by.csv", c.csv);
    host_.clear_log();
    std::vector<std::vector<double>> got;
    int rc = step([&] {
      vm::DataSet* ds = open("by");
      ASSERT_NE(ds, nullptr);
      vmh::ds_set_by(ds, {1}, c.descending, c.notsorted);
      F->ds_open_read(ds);
      // Anything other than 1 ends the loop, both the normal end and the sort error, so the
      // message and the step's code have to tell them apart.
      while (F->ds_by_next(ds) == 1) {
        got.push_back(group_values(ds, 2));
        // Rewinding gives the same group again.
        EXPECT_EQ(group_values(ds, 2), got.back());
      }
    });
    EXPECT_EQ(got, c.groups);
    EXPECT_EQ(host_.issued(210, 21), c.unsorted_error);
    if (c.unsorted_error) {
      EXPECT_TRUE(logged_with(21, {"T.BY", " g", "observation 4"}));
      // The nonzero code is required only when the default catalog is not empty.
      EXPECT_TRUE(vmh::TestHost::default_catalog().empty() || rc != 0);
    } else {
      EXPECT_EQ(rc, 0);
    }
  }
}

// The first group, g = 2, is read and written before the second observation breaks the order. The
// output is then incomplete, so closing it must fail and leave the old file byte for byte as it
// was.
TEST_F(DataSetTest, UnsortedByKeepsThePreviousOutput) {
  write("u.csv", "g\n2\n1\n");
  write("res.csv", "old\n1\n");
  int rc = step([&] {
    vm::DataSet* in = open("u");
    vmh::ds_set_by(in, {1}, {false}, false);
    vm::DataSet* out = open_out("res");
    vm::OutDefinition* def = F->ds_out_define(out, 1, 0);
    // Copied variables take their values from the current record of the input, so the loop below
    // needs no slot before it writes.
    F->ds_out_copy_vars(def, in, 0, 1, 0);
    F->ds_out_create(def);
    F->ds_open_read(in);
    int groups = 0;
    while (F->ds_by_next(in) == 1) {
      ++groups;
      F->ds_rewind_group(in, 66);
      for (void* rec = nullptr; F->ds_read_next(in, &rec) == 0 && rec;) F->ds_write(def);
    }
    EXPECT_EQ(groups, 1);
    EXPECT_NE(F->ds_out_close(def), 0);
  });
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(logged_with(21, {"T.U", "observation 2"}));
  EXPECT_TRUE(logged_with(30, {"T.RES"}));
  EXPECT_EQ(read("res.csv"), "old\n1\n");
}

TEST_F(DataSetTest, NoByIsOneGroupTwoByVariables) {
  write("n.csv", "a,b,v\nx,1,1\nx,2,2\ny,1,3\ny,1,4\n");
  step([&] {
    vm::DataSet* ds = open("n");
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(F->ds_by_next(ds), 1);
    EXPECT_EQ(group_values(ds, 3).size(), 4u);
    EXPECT_EQ(F->ds_by_next(ds), 0);
    // Setting BY variables after the data set has been read through starts the grouping afresh.
    // The pairs x 1, x 2, y 1 and y 1 make groups of 1, 1 and 2 observations.
    vmh::ds_set_by(ds, {1, 2}, {false, false}, false);
    std::vector<size_t> sizes;
    std::vector<std::string> lines;
    std::set<long long> serials;
    while (F->ds_by_next(ds) == 1) {
      sizes.push_back(group_values(ds, 3).size());
      long long serial = 0;
      std::string line;
      // No data set is passed: the call reports the group that is current at that moment, so it
      // belongs inside the loop.
      EXPECT_TRUE(vmh::ds_current_by_group(&serial, &line));
      serials.insert(serial);
      lines.push_back(line);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 2}));
    EXPECT_EQ(lines, (std::vector<std::string>{"a=x b=1", "a=x b=2", "a=y b=1"}));
    // Each group has a serial number of its own, so three groups must leave three different
    // entries in the set.
    EXPECT_EQ(serials.size(), 3u);
  });
}

TEST_F(DataSetTest, ScoreMatching) {
  write("d.csv", "g,h,v\n1,a,1\n2,a,2\n3,a,3\n");
  write("s_all.csv", "g,x\n1,10\n1,11\n3,30\n");
  write("s_none.csv", "x\n5\n6\n");
  write("s_type.csv", "g,x\na,5\n");
  write("s_part.csv", "g,h2,x\n1,a,5\n");
  write("s_unsorted.csv", "g,x\n3,1\n1,2\n");
  step([&] {
    vm::DataSet* d = open("d");
    vmh::ds_set_by(d, {1}, {false}, false);
    vm::DataSet* all = open("s_all");
    vm::DataSet* none = open("s_none");
    vm::DataSet* type = open("s_type");
    vm::DataSet* unsorted = open("s_unsorted");
    // The check returns 0 when the score data has the BY variable with the same type, 2 when it
    // has none of the BY variables, and 1 when it does not fit: g is character in s_type, and
    // s_part has g but lacks h.
    EXPECT_EQ(F->ds_check_score_data(d, all), 0);
    EXPECT_EQ(F->ds_check_score_data(d, none), 2);
    EXPECT_EQ(F->ds_check_score_data(d, type), 1);
    vm::DataSet* d2 = open("d");
    vmh::ds_set_by(d2, {1, 2}, {false, false}, false);
    EXPECT_EQ(F->ds_check_score_data(d2, open("s_part")), 1);

    std::vector<int> status;
    std::vector<std::vector<double>> values;
    F->ds_open_read(d);
    while (F->ds_by_next(d) == 1) {
      // For g = 1, 2, 3 the match gives 0, 1, 0, since the score data has no group 2. After a
      // match the score data stands at the matching group, and after a miss its current group is
      // empty, which the values read next confirm.
      status.push_back(F->ds_match_by_group(d, all));
      values.push_back(group_values(all, 2));
      // Score data that is not in BY order gives 2 for each of the three groups, whether or not
      // the value occurs in it.
      EXPECT_EQ(F->ds_match_by_group(d, unsorted), 2);
    }
    EXPECT_EQ(status, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(values, (std::vector<std::vector<double>>{{10, 11}, {}, {30}}));
  });
}

TEST_F(DataSetTest, InputOptions) {
  write("o.csv", "a,b,c\n1,2,3\n");
  step([&] {
    vmh::DsOptions keep;
    // KEEP ignores case and does not reorder: the variables stay in file order and are renumbered,
    // so c becomes number 2.
    keep.keep = {"C", "a"};
    vm::DataSet* k = open("o", keep);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(F->ds_var_count(k), 2);
    EXPECT_EQ(vmh::ds_variable_name(k, 1), "a");
    EXPECT_EQ(vmh::ds_variable_name(k, 2), "c");
    vmh::DsOptions drop;
    drop.drop = {"b"};
    // RENAME works together with DROP here: without b, column c is variable 2 and is found under
    // its new name z.
    drop.rename = {{"c", "z"}};
    vm::DataSet* dr = open("o", drop);
    ASSERT_NE(dr, nullptr);
    EXPECT_EQ(vmh::ds_variable_name(dr, 2), "z");
    EXPECT_EQ(vmh::ds_variable_find(dr, "Z"), 2);
    F->ds_by_next(dr);
    EXPECT_EQ(group_values(dr, 2), (std::vector<double>{3}));
    vmh::DsOptions bad;
    // A name in KEEP that the file does not have makes the open fail; it is not passed over.
    bad.keep = {"nope"};
    EXPECT_EQ(open("o", bad), nullptr);
    vmh::DsOptions clash;
    // Renaming a to b would give two variables called b, so the open is refused.
    clash.rename = {{"a", "b"}};
    EXPECT_EQ(open("o", clash), nullptr);
  });
  EXPECT_TRUE(logged_with(16, {"T.O", "nope", "KEEP"}));
  EXPECT_TRUE(host_.issued(210, 19));
}

TEST_F(DataSetTest, CharacterWhereNumericIsNeeded) {
  write("c.csv", "g,v\na,1\n");
  step([&] {
    vm::DataSet* ds = open("c");
    // The last argument is the program line that the message names when the variable is character.
    EXPECT_TRUE(vmh::ds_require_numeric(ds, 2, 4));
    EXPECT_FALSE(vmh::ds_require_numeric(ds, 1, 4));
  });
  EXPECT_TRUE(logged_with(20, {" g ", "T.C", "line 4"}));
}

// Writes a data set with labels, formats, missing values and awkward texts,
// then reads it back: every value bit for bit, every label and type.
TEST_F(DataSetTest, RoundTripThroughWriteAndRead) {
  write("src.csv", "id,x\n\"a,b\",1\n\"say \"\"hi\"\"\",2\nplain,3\n,4\n");
  write("src.schema.json",
        R"({"variables":[{"name":"x","type":"numeric","label":"The X","format":"8.3"}]})");
  const double values[] = {0.1, 1.0 / 3.0, -0.0, 5e-324, std::numeric_limits<double>::max()};
  const double tiny = 1e-300;
  int rc = step([&] {
    vm::DataSet* src = open("src");
    ASSERT_NE(src, nullptr);
    vmh::DsOptions o;
    o.label = "Round trip";
    o.has_label = true;
    vm::DataSet* out = open_out("rt", o);
    ASSERT_NE(out, nullptr);
    vm::OutDefinition* def = F->ds_out_define(out, 4, 0);
    // Both source variables, id and x, are copied; P_x is added after them and so becomes variable
    // 3.
    ASSERT_EQ(F->ds_out_copy_vars(def, src, 0, 2, 0), 0);
    // A statistic variable made from x's descriptor, as the module makes it.
    vm::VariableDescriptor d = *D->var_desc_get(src, 2);
    // Name and label are blank-padded fields of fixed width. The label's text has 20 characters
    // and a NUL after it, but its stated length is 30, so the writer has to stop at the NUL to get
    // the label that is checked on reading back.
    char name[32], label[256];
    std::memset(name, ' ', 32);
    std::memset(label, ' ', 256);
    std::memcpy(name, "P_x", 3);
    const char* text = "Predicted Value of x";
    std::memcpy(label, text, std::strlen(text));
    label[std::strlen(text)] = '\0';
    d.name = name;
    d.name_len = 3;
    d.label = label;
    d.label_len = static_cast<uint16_t>(std::strlen(text) + 10);  // reaches into the blanks
    double slot = 0;
    ASSERT_EQ(F->ds_out_add_var(def, &d, 0, &slot, 8, 0, 0), 0);
    ASSERT_EQ(F->ds_out_create(def), 0);
    F->ds_open_read(src);
    F->ds_by_next(src);
    int i = 0;
    for (void* rec = nullptr; F->ds_read_next(src, &rec) == 0 && rec; ++i) {
      // The fourth row gets a missing value, which in a file of several columns is written as an
      // empty field: the line is \",4,\".
      slot = i == 3 ? vmh::standard_missing() : values[i];
      ASSERT_EQ(F->ds_write(def), 0);
      ASSERT_EQ(F->ds_out_obs(out), 0);
    }
    // One more observation with no current source row: copied variables missing.
    slot = tiny;
    // The loop ended on a null record, so the copied variables have no source row. The line
    // written is \",,1e-300\", which makes five observations from four source rows.
    ASSERT_EQ(F->ds_write(def), 0);
    EXPECT_FALSE(fs::exists(dir_ / "rt.csv"));  // nothing replaced before the close
    ASSERT_EQ(F->ds_out_close(def), 0);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(host_.state().last_written, "T.RT");
  EXPECT_TRUE(logged_with(27, {"T.RT", "5 observations", "3 variables"}));
  // Numbers are written with as many digits as it takes to read back the same value: 0.1 stays
  // short, a third needs sixteen digits, and negative zero keeps its sign. A text is quoted when
  // it holds a comma or a quote, with inner quotes doubled.
  EXPECT_EQ(read("rt.csv"),
            "id,x,P_x\n\"a,b\",1,0.1\n\"say "
            "\"\"hi\"\"\",2,0.3333333333333333\nplain,3,-0\n,4,\n,,1e-300\n");
  step([&] {
    vm::DataSet* back = open("rt");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(F->ds_var_count(back), 3);
    const vm::VariableDescriptor* p = D->var_desc_get(back, 3);
    EXPECT_EQ(std::string(p->label, p->label_len), "Predicted Value of x");
    // The descriptor of P_x was copied from that of x, so it carries the format 8.3 along although
    // its name and label were replaced.
    EXPECT_EQ(std::string(static_cast<const char*>(p->ptr120)), "8.3");
    const vm::VariableDescriptor* x = D->var_desc_get(back, 2);
    EXPECT_EQ(std::string(x->label, x->label_len), "The X");
    EXPECT_EQ(D->var_desc_get(back, 1)->type, vm::kCharacter);
    F->ds_by_next(back);
    std::vector<double> got = group_values(back, 3);
    ASSERT_EQ(got.size(), 5u);
    // Compared by bits because negative zero equals zero under ==, and a lost sign would go
    // unnoticed.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(got[i]), bits(values[i])) << i;
    EXPECT_EQ(bits(got[3]), vmh::kMissingBits);
    EXPECT_EQ(got[4], tiny);
    std::vector<double> xs = group_values(back, 2);
    EXPECT_TRUE(std::isnan(xs[4]));
  });
  EXPECT_NE(read("rt.schema.json").find("\"Round trip\""), std::string::npos);
}

// Every shape of data set written reads back whole: the same number of
// observations and the same values. A data set of one variable has no
// blank line (a missing value is written as ".", an empty text as ""), and
// a data set of no variable is refused rather than written unreadable.
TEST_F(DataSetTest, EveryShapeWrittenReadsBackWhole) {
  const double M = std::numeric_limits<double>::quiet_NaN();
  // A shape is made from a copied source file, from statistic columns, or from both. An empty
  // source means that there is no input at all, and the number of rows then comes from the first
  // statistic column.
  struct Shape {
    const char* name;
    std::string source;                      // a CSV copied whole to the output
    std::vector<std::vector<double>> stats;  // statistic columns added as the module adds them
    const char* keep;                        // KEEP= of the output, "" for none
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the literal; converting from a plain character pointer would
  // end the text there. It holds three rows, the last of them an empty text.
  const std::string nul_text = "x\n\"a\0b\"\n\"say \"\"hi\"\", \"\"yes\"\"\"\n\"\"\n"s;
  const Shape shapes[] = {
      {"one numeric column with missing values", "", {{1, M, 3, M, M}}, ""},
      {"one numeric column, all missing", "", {{M, M, M}}, ""},
      {"one character column: NUL, quotes, an empty text", nul_text, {}, ""},
      {"one column kept of several", "a,b\n1,x\n,y\n3,z\n", {}, "a"},
      {"two columns, all missing", "", {{M, M}, {M, M}}, ""},
      {"text with NUL and quotes beside numbers", nul_text, {{1, M, 2}}, ""},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    // A file from the previous shape must not pass for the output or the source of this one.
    fs::remove(dir_ / "src.csv");
    fs::remove(dir_ / "out.csv");
    if (!sh.source.empty()) write("src.csv", sh.source);
    int64_t nobs = 0;
    int rc = step([&] {
      vm::DataSet* src = sh.source.empty() ? nullptr : open("src");
      vmh::DsOptions o;
      if (*sh.keep) o.keep = {sh.keep};
      vm::DataSet* out = open_out("out", o);
      ASSERT_NE(out, nullptr);
      vm::OutDefinition* def = F->ds_out_define(out, 4, 0);
      if (src) {
        ASSERT_EQ(F->ds_out_copy_vars(def, src, 0, F->ds_var_count(src), 0), 0);
      }
      // Both vectors get their full size before an address is taken. Growing them later would move
      // the elements away from the bound slots and from the descriptor's name pointer.
      std::vector<double> slots(sh.stats.size());
      std::vector<std::string> names(sh.stats.size());
      for (size_t k = 0; k < sh.stats.size(); ++k) {
        names[k] = std::string("s").append(std::to_string(k + 1));
        vm::VariableDescriptor d{};
        d.name = names[k].c_str();
        d.name_len = static_cast<uint16_t>(names[k].size());
        d.type = vm::kNumeric;
        d.length = 8;
        ASSERT_EQ(F->ds_out_add_var(def, &d, 0, &slots[k], 8, 0, 0), 0);
      }
      ASSERT_EQ(F->ds_out_create(def), 0);
      nobs = src ? 0 : static_cast<int64_t>(sh.stats[0].size());
      if (src) {
        F->ds_open_read(src);
        F->ds_by_next(src);
      }
      // With a source the loop follows its records and counts them into nobs, which the reading
      // step below needs; without one it runs to the known length. Each statistic column must have
      // a value for every row: the three rows of the NUL text go with three values.
      for (int64_t i = 0;; ++i) {
        void* rec = nullptr;
        if (src && (F->ds_read_next(src, &rec) != 0 || !rec)) break;
        if (!src && i == nobs) break;
        if (src) nobs = i + 1;
        for (size_t k = 0; k < sh.stats.size(); ++k) slots[k] = sh.stats[k][i];
        ASSERT_EQ(F->ds_write(def), 0);
      }
      ASSERT_EQ(F->ds_out_close(def), 0);
    });
    ASSERT_EQ(rc, 0);
    const std::string text = read("out.csv");
    // Two newlines in a row would be a blank line, which a reader could take for a missing value
    // or for nothing, depending on the number of columns.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "a blank line:\n" << text;
    // Read back: the count, and each value as written.
    step([&] {
      vm::DataSet* back = open("out");
      ASSERT_NE(back, nullptr);
      vm::DataSet* src = sh.source.empty() ? nullptr : open("src");
      const int nvars = F->ds_var_count(back);
      // The number expected is that of the source's variables, or 1 when KEEP names one, plus the
      // statistic columns.
      ASSERT_EQ(nvars, static_cast<int>((src ? (*sh.keep ? 1 : F->ds_var_count(src)) : 0) +
                                        sh.stats.size()));
      F->ds_by_next(back);
      if (src) F->ds_by_next(src);
      for (int v = 1; v <= nvars; ++v) {
        const vm::VariableDescriptor* d = D->var_desc_get(back, v);
        std::string name(d->name, d->name_len);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // Without a source only statistic columns can appear. Stopping here also keeps the lookups
        // below from using a null source.
        ASSERT_TRUE(src || name[0] == 's') << name;
        if (d->type == vm::kNumeric) {
          std::vector<double> got = group_values(back, v);
          ASSERT_EQ(static_cast<int64_t>(got.size()), nobs) << name;
          for (int64_t i = 0; i < nobs; ++i) {
            double want = 0;
            // The statistic columns are called s1, s2 and so on, so the digit minus '1' is the
            // index: s2 gives 1.
            if (name[0] == 's' && name.size() == 2) {
              want = sh.stats[name[1] - '1'][i];
            } else {
              // Looked up by name, because KEEP can give a variable another number in the output
              // than it has in the source.
              std::vector<double> from = group_values(
                  src, F->ds_var_find(src, name.c_str(), static_cast<int>(name.size())));
              want = from[i];
            }
            // Missing is compared as such first, since == would report two NaN values as
            // different.
            EXPECT_EQ(std::isnan(got[i]), std::isnan(want)) << name << " " << i;
            if (!std::isnan(want)) {
              EXPECT_EQ(got[i], want) << name << " " << i;
            }
          }
        } else {
          std::vector<std::string> got = group_texts(back, v), want;
          want = group_texts(src, F->ds_var_find(src, name.c_str(), static_cast<int>(name.size())));
          EXPECT_EQ(got, want) << name;
        }
      }
    });
  }
  // A data set of no variable.
  write("src.csv", "a,b\n1,2\n");
  std::ofstream(dir_ / "none.csv") << "old\n1\n";
  int rc = step([&] {
    vm::DataSet* src = open("src");
    vmh::DsOptions o;
    // Dropping both copied variables leaves nothing to write, so creating the output must fail,
    // the step must end with code 1008, and the earlier file must survive.
    o.drop = {"a", "b"};
    vm::DataSet* out = open_out("none", o);
    ASSERT_NE(out, nullptr);
    vm::OutDefinition* def = F->ds_out_define(out, 2, 0);
    ASSERT_EQ(F->ds_out_copy_vars(def, src, 0, 2, 0), 0);
    EXPECT_NE(F->ds_out_create(def), 0);
    F->ds_out_close(def);
  });
  EXPECT_EQ(rc, 1008);
  EXPECT_TRUE(logged_with(39, {"T.NONE"}));
  EXPECT_EQ(read("none.csv"), "old\n1\n");
}

// A file of one column written by another program may show missing values
// as blank lines: they are observations, while blank lines at the end of the
// file are only its end.
TEST_F(DataSetTest, BlankLinesOfAOneColumnFileAreMissingValues) {
  // The records are 1, a blank, 3, a blank that ends in CR LF, and 4. The two blank lines after 4
  // are the end of the file, so five values come back and not seven.
  write("one.csv", "y\n1\n\n3\r\n\r\n4\n\n\n");
  std::vector<double> got;
  ASSERT_TRUE(read_values_of("one", 1, &got));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], 1);
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_EQ(got[2], 3);
  EXPECT_TRUE(std::isnan(got[3]));
  EXPECT_EQ(got[4], 4);
  // With two columns a blank line is no record, as before.
  write("two.csv", "x,y\n1,2\n\n3,4\n");
  ASSERT_TRUE(read_values_of("two", 2, &got));
  EXPECT_EQ(got, (std::vector<double>{2, 4}));
}

TEST_F(DataSetTest, DelimiterIsUsedWrittenAndRecorded) {
  // Commas are plain text in a file separated by semicolons.
  write("semi.csv", "id;x\na,b;1.5\n\"c;d\";2\n");
  vmh::DsOptions semi;
  semi.delimiter = ';';
  vmh::DsOptions tab;
  tab.delimiter = '\t';
  step([&] {
    std::string err;
    vm::DataSet* src = vmh::open_input(vmh::DsName{"T", "semi", ""}, semi, &err);
    ASSERT_NE(src, nullptr) << err;
    ASSERT_EQ(F->ds_var_count(src), 2);
    vm::DataSet* out = open_out("tabbed", tab);
    vm::OutDefinition* def = F->ds_out_define(out, 2, 0);
    ASSERT_EQ(F->ds_out_copy_vars(def, src, 0, 2, 0), 0);
    ASSERT_EQ(F->ds_out_create(def), 0);
    F->ds_by_next(src);
    for (void* rec = nullptr; F->ds_read_next(src, &rec) == 0 && rec;) F->ds_write(def);
    ASSERT_EQ(F->ds_out_close(def), 0);
  });
  // Quoting depends on the separator of the output: neither the comma nor the semicolon is special
  // in a file separated by tabs, so both texts are written bare.
  EXPECT_EQ(read("tabbed.csv"), "id\tx\na,b\t1.5\nc;d\t2\n");
  EXPECT_NE(read("tabbed.schema.json").find("\"delimiter\": \"\\t\""), std::string::npos);
  // Read back without the option: the sidecar gives the delimiter.
  step([&] {
    vm::DataSet* back = open("tabbed");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(F->ds_var_count(back), 2);
    F->ds_by_next(back);
    EXPECT_EQ(group_values(back, 2), (std::vector<double>{1.5, 2}));
  });
}

TEST_F(DataSetTest, ExtremeNumbersRoundTrip) {
  // The values cover the smallest subnormal, the largest double, the smallest normal number with a
  // minus sign, a whole number beyond 2^53, and a sum-like fraction that needs seventeen digits.
  const double values[] = {5e-324, std::numeric_limits<double>::max(), -2.2250738585072014e-308,
                           123456789012345678.0, 0.30000000000000004};
  ASSERT_EQ(write_values("ext", std::vector<double>(std::begin(values), std::end(values))), 0);
  std::vector<double> got;
  ASSERT_TRUE(read_values("ext", &got));
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(got[i]), bits(values[i])) << i;
  // Message 12 counts infinities read as missing, so its absence shows that the largest double was
  // not taken for an overflow.
  EXPECT_FALSE(host_.issued(210, 12));
}

TEST_F(DataSetTest, UnclosedOutputIsDiscardedAndOutMayBeData) {
  write("same.csv", "v\n1\n2\n");
  const std::string before = read("same.csv");
  // A step that writes but never closes: the old file stays, no temporary is left.
  step([&] {
    vm::DataSet* in = open("same");
    vm::DataSet* out = open_out("same");
    vm::OutDefinition* def = F->ds_out_define(out, 1, 0);
    F->ds_out_copy_vars(def, in, 0, 1, 0);
    F->ds_out_create(def);
    F->ds_by_next(in);
    for (void* rec = nullptr; F->ds_read_next(in, &rec) == 0 && rec;) F->ds_write(def);
  });
  EXPECT_EQ(read("same.csv"), before);
  // Counts the regular files left: only same.csv may remain, with neither a temporary nor a
  // sidecar beside it.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // OUT= naming DATA=: the input read before the file is replaced.
  step([&] {
    // Input and output are the same data set. This works because the new rows do not touch the old
    // file before the close, so the input can be read to its end first.
    vm::DataSet* in = open("same");
    vm::DataSet* out = open_out("same");
    vm::OutDefinition* def = F->ds_out_define(out, 2, 0);
    F->ds_out_copy_vars(def, in, 0, 1, 0);
    vm::VariableDescriptor d = *D->var_desc_get(in, 1);
    d.name = "w";
    d.name_len = 1;
    double slot = 0;
    F->ds_out_add_var(def, &d, 0, &slot, 8, 0, 0);
    F->ds_out_create(def);
    F->ds_by_next(in);
    for (void* rec = nullptr; F->ds_read_next(in, &rec) == 0 && rec;) {
      // Gives 10 for the first row and 20 for the second, so a row that was skipped or written
      // twice would show.
      slot += 10;
      F->ds_write(def);
    }
    F->ds_out_close(def);
  });
  EXPECT_EQ(read("same.csv"), "v,w\n1,10\n2,20\n");
}

// P_y is first copied from the input and then added again with a slot. The output keeps one
// column, filled from the later definition: it shows 7 and not the copied 2. Message 24 names the
// repeated variable, and RENAME then calls the column pred.
TEST_F(DataSetTest, OutputOptionsAndRepeatedNames) {
  write("in.csv", "a,P_y\n1,2\n");
  step([&] {
    vm::DataSet* in = open("in");
    vmh::DsOptions o;
    o.drop = {"a"};
    o.rename = {{"P_y", "pred"}};
    vm::DataSet* out = open_out("oo", o);
    vm::OutDefinition* def = F->ds_out_define(out, 3, 0);
    F->ds_out_copy_vars(def, in, 0, 2, 0);
    vm::VariableDescriptor d = *D->var_desc_get(in, 2);  // P_y again
    double slot = 7;
    F->ds_out_add_var(def, &d, 0, &slot, 8, 0, 0);
    ASSERT_EQ(F->ds_out_create(def), 0);
    F->ds_by_next(in);
    void* rec;
    F->ds_read_next(in, &rec);
    F->ds_write(def);
    F->ds_out_close(def);
  });
  EXPECT_TRUE(logged_with(24, {"T.OO", "P_y"}));
  EXPECT_EQ(read("oo.csv"), "pred\n7\n");
}

// An output that failed at its creation stays failed; the per-observation
// reports of the writer give one message, not one per observation.
TEST_F(DataSetTest, FailedOutputIsReportedOnce) {
  write("in.csv", "a\n1\n2\n3\n");
  step([&] {
    vm::DataSet* in = open("in");
    vmh::DsOptions o;
    // The unknown name is found when the output is created, which issues message 16. From then on
    // the output counts as failed, and each later call has to cope with that state.
    o.keep = {"nope"};
    vm::DataSet* out = open_out("of", o);
    vm::OutDefinition* def = F->ds_out_define(out, 1, 0);
    F->ds_out_copy_vars(def, in, 0, 1, 0);
    EXPECT_NE(F->ds_out_create(def), 0);
    F->ds_by_next(in);
    void* rec;
    while (F->ds_read_next(in, &rec) == 0 && rec != nullptr) {
      F->ds_write(def);
      // The three rows all see a nonzero status and pass it to ds_read_failed, yet message 26 may
      // appear once.
      int st = F->ds_out_obs(out);
      EXPECT_NE(st, 0);
      if (st != 0) F->ds_read_failed(out, st, 4);
    }
    F->ds_out_close(def);
  });
  EXPECT_EQ(host_.count(210, 16), 1);
  EXPECT_EQ(host_.count(210, 26), 1);
  EXPECT_FALSE(fs::exists(dir_ / "of.csv"));
}

TEST_F(DataSetTest, QuotedFileNames) {
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / "q.csv") << "v\n1\n";
  // A relative path in a quoted name is resolved against the program's folder, so sub/q.csv is
  // found under it.
  host_.state().program_dir = dir_;
  step([&] {
    std::string err;
    vm::DataSet* ds = vmh::open_input(vmh::DsName{"", "", "sub/q.csv"}, {}, &err);
    ASSERT_NE(ds, nullptr) << err;
    // A data set named by its path is shown in quotes, with the path as it was given and not made
    // absolute.
    EXPECT_EQ(vmh::ds_display_name(ds), "'sub/q.csv'");
    vm::DataSet* out = vmh::open_output(vmh::DsName{"", "", "sub/r.csv"}, {}, &err);
    vm::OutDefinition* def = F->ds_out_define(out, 1, 0);
    F->ds_out_copy_vars(def, ds, 0, 1, 0);
    // Creating and closing without a write still makes the CSV and its sidecar, whose name has
    // .schema.json in place of .csv.
    F->ds_out_create(def);
    F->ds_out_close(def);
  });
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "r.csv"));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "r.schema.json"));
  vmh::DsName n;
  // The stored text must parse back to the same path, so that the last data set written can be
  // opened again by that name.
  ASSERT_TRUE(vmh::ds_name_from_text(host_.state().last_written, &n));
  EXPECT_EQ(n.path, "sub/r.csv");
}

// ---- replacing a data set ---------------------------------------------------

// A rename that fails at one chosen call, for a failure between the two files
// of a pair.
int g_rename_calls = 0, g_rename_fails_at = 0;
// Stands in for rename: the chosen call reports an I/O error through errno, as the real one would,
// and leaves the files alone; the other calls do the real rename.
int failing_rename(const char* from, const char* to) {
  if (++g_rename_calls == g_rename_fails_at) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(DataSetTest, PairIsReplacedAsOneUnit) {
  ASSERT_EQ(write_values("pair", {1, 2, 3}), 0);
  // The sidecar records the size and the CRC-32 of its CSV.
  const std::string csv = read("pair.csv"), side = read("pair.schema.json");
  // Computed here with zlib from the bytes on disk, independently of the code that wrote the
  // sidecar.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(csv.data()), csv.size());
  EXPECT_NE(side.find("\"bytes\": " + std::to_string(csv.size())), std::string::npos) << side;
  EXPECT_NE(side.find("\"crc32\": " + std::to_string(crc)), std::string::npos) << side;
  // A sidecar written before it recorded them still reads.
  write("old.csv", "v\n4\n");
  write("old.schema.json", R"({"variables":[{"name":"v","type":"numeric","length":8}]})");
  std::vector<double> got;
  ASSERT_TRUE(read_values("old", &got));
  EXPECT_EQ(got, std::vector<double>{4});
  // Either rename failing keeps the previous pair whole, and leaves nothing
  // else in the folder.
  const std::vector<std::string> before = files();
  // The message shows which file each call was for: the first is the sidecar's rename, the second
  // the CSV's. When the second fails the new sidecar has already been handled, so the old one must
  // be back in place for the pair to match.
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    g_rename_calls = 0;
    g_rename_fails_at = fail_at;
    vmh::ds::set_rename_for_tests(failing_rename);
    host_.clear_log();
    EXPECT_NE(write_values("pair", {7, 8}), 0);
    // Null goes back to the normal rename. It is reset before the checks, so that later writes are
    // not affected.
    vmh::ds::set_rename_for_tests(nullptr);
    EXPECT_TRUE(logged_with(23, {"T.PAIR", fail_at == 1 ? "pair.schema.json" : "pair.csv"}));
    EXPECT_EQ(read("pair.csv"), csv);
    EXPECT_EQ(read("pair.schema.json"), side);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(DataSetTest, TwoProcessesWritingOneOutputLeaveWholePairs) {
  // Each writer writes n observations of value n; a reader sees a pair that
  // reads back whole and consistent, never a CSV of one writer beside the
  // sidecar of the other.
  ASSERT_EQ(write_values("shared", {1}), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 150; ++i) {
        // The first writer uses 2 to 151 observations and the second 1002 to 1151. No size occurs
        // twice, so rows from one writer beside a sidecar from the other cannot go unnoticed.
        int n = 2 + w * 1000 + i;
        ok = ok && write_values("shared", std::vector<double>(n, n)) == 0;
      }
      // Ends the child at once. Returning would let it go on as a second copy of the test, and its
      // TearDown would delete the folder that the others still use.
      _exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int reads = 0;
  // A failed ASSERT returns from the lambda alone. The counter goes up only after a full check, so
  // the total of 151, which is 150 looks plus the last one, proves that none was cut short.
  auto check_once = [&] {
    std::vector<double> got;
    ASSERT_TRUE(read_values("shared", &got)) << (host_.log().empty() ? "" : host_.log().back());
    ASSERT_FALSE(got.empty());
    for (double v : got) ASSERT_EQ(v, static_cast<double>(got.size()));
    ++reads;
  };
  for (int i = 0; i < 150; ++i) check_once();
  for (pid_t pid : writers) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  check_once();
  EXPECT_EQ(reads, 151);
  // Once both writers have ended, nothing but the pair may be left: no temporary files and no
  // helper files.
  EXPECT_EQ(files(), (std::vector<std::string>{"shared.csv", "shared.schema.json"}));
}

TEST_F(DataSetTest, OnlyRegularFilesAreReplaced) {
  ASSERT_EQ(mkfifo((dir_ / "fifo.csv").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock.csv").string();
  // sun_path is a small fixed array, and the path has to fit with its terminator, or the copy
  // below would run past it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the folder.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Here the CSV's own name is free, but a folder stands where the sidecar would go. The output
  // must be refused for that as well.
  fs::create_directory(dir_ / "dir.schema.json");
  struct Case {
    vmh::DsName name;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {{"T", "fifo", ""}, {"fifo.csv", "a FIFO"}},
      {{"T", "sock", ""}, {"sock.csv", "a socket"}},
      {{"T", "dir", ""}, {"dir.schema.json", "a folder"}},
      {{"", "", "/dev/null"}, {"/dev/null", "a device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts[0]);
    host_.clear_log();
    std::string err;
    // The refusal comes from open_output itself, before anything could be written or renamed.
    step([&] { EXPECT_EQ(vmh::open_output(c.name, {}, &err), nullptr); });
    EXPECT_TRUE(logged_with(35, c.parts)) << err;
  }
  close(sock);
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // Replacing /dev/null by a rename would turn it into an ordinary file, so its type is checked
  // afterwards.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // A symbolic link is replaced itself; its target is never written through.
  write("target.csv", "v\n1\n");
  fs::create_symlink(dir_ / "target.csv", dir_ / "link.csv");
  ASSERT_EQ(write_values("link", {5}), 0);
  // The link has become a regular file with the new data, while the file it pointed to keeps its
  // old content.
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.csv"));
  EXPECT_EQ(read("target.csv"), "v\n1\n");
  EXPECT_EQ(read("link.csv"), "v\n5\n");
}

TEST_F(DataSetTest, ModesFollowTheUmaskAndTheFileReplaced) {
  // The umask belongs to the whole process, so the old one is kept and put back at the end. With
  // 022 a new file gets 0666 without the write bits for group and others, which is 0644.
  const mode_t old_mask = umask(022);
  ASSERT_EQ(write_values("m", {1}), 0);
  auto mode = [&](const std::string& f) {
    struct stat st {};
    stat((dir_ / f).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("m.csv"), 0644u);
  EXPECT_EQ(mode("m.schema.json"), 0644u);
  // The two files get different modes, so the next write has to carry over each file's own mode
  // rather than one for the pair.
  fs::permissions(dir_ / "m.csv", fs::perms(0600));
  fs::permissions(dir_ / "m.schema.json", fs::perms(0640));
  ASSERT_EQ(write_values("m", {2}), 0);
  EXPECT_EQ(mode("m.csv"), 0600u);
  EXPECT_EQ(mode("m.schema.json"), 0640u);
  umask(old_mask);
}

TEST_F(DataSetTest, OutputNamedTwiceInAStepIsAnError) {
  write("d.csv", "v\n1\n");
  host_.state().program_dir = dir_;
  std::string err;
  step([&] {
    EXPECT_NE(open_out("both"), nullptr);
    // Library and member names ignore case, so this is the same output as the one opened just
    // before; a different member is still accepted.
    EXPECT_EQ(vmh::open_output(vmh::DsName{"t", "BOTH", ""}, {}, &err), nullptr);
    EXPECT_NE(open_out("other"), nullptr);
  });
  EXPECT_TRUE(logged_with(36, {"T.BOTH"}));
  EXPECT_EQ(host_.count(210, 36), 1);
  // Each step has its own outputs.
  step([&] { EXPECT_NE(open_out("both"), nullptr); });
  // The log has not been cleared, so a count that is still 1 means that the second step added no
  // message.
  EXPECT_EQ(host_.count(210, 36), 1);
}

TEST_F(DataSetTest, LeftoversOfGoneProcessesAreRemoved) {
  // The child exits at once and is waited for, which frees its process number: it now stands for a
  // writer that is gone. The parent's number stands for one that is still running.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(getppid());
  // The names to be removed carry the output's file name, then the number of the process that made
  // them, then a suffix.
  const std::vector<std::string> left = {".o.csv." + dead + ".a1b2c3",
                                         ".o.csv." + dead + ".a1b2c3.schema",
                                         ".o.schema.json." + dead + ".x"};
  // These must stay: the first belongs to a running process, the second has no process number, and
  // the third belongs to another data set.
  const std::vector<std::string> kept = {".o.csv." + alive + ".d4e5f6", ".o.csv.d4e5f6",
                                         ".other.csv." + dead + ".g7h8i9"};
  for (const auto& f : left) write(f, "x");
  for (const auto& f : kept) write(f, "x");
  // Writing the output is what triggers the removal of the leftovers.
  ASSERT_EQ(write_values("o", {1}), 0);
  for (const auto& f : left) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
}

// Each signal is tried in a child process, because handling it ends the process. The parent then
// checks the exit code and that the temporary file is gone.
TEST_F(DataSetTest, InterruptRemovesTemporaryFilesAndExits) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::path tmp_name = dir_ / "tmp_name.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vmh::ds::install_interrupt_cleanup();
      fs::path tmp;
      int fd = vmh::ds::create_temp(dir_ / "x.csv", &tmp);
      // The name is handed to the parent through a file, and before the signal is raised, since
      // the child does not get any further after it.
      std::ofstream(tmp_name) << tmp.string();
      if (fd < 0) _exit(1);
      raise(sig);
      // Reached only if the handler returns; the code 2 differs from those expected, so the check
      // below would fail.
      _exit(2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // The process must exit by itself and not be killed by the signal. The code is 128 plus the
    // signal's number, for example 130 for SIGINT, which is 2.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
    std::ifstream in(tmp_name);
    std::string tmp;
    std::getline(in, tmp);
    EXPECT_NE(tmp.find(".x.csv." + std::to_string(pid) + "."), std::string::npos) << tmp;
    EXPECT_FALSE(fs::exists(tmp));
  }
}

TEST_F(DataSetTest, LongNamesAreCutInMessages) {
  // The final hyphen makes the long name invalid, so it is repaired and message 7 has to quote it.
  // The message must show a shortened form ending in dots, and the file must still be read.
  write("long.csv", "a," + std::string(100000, 'b') + "-\n1,2\n");
  std::vector<double> got;
  ASSERT_TRUE(read_values("long", &got));
  ASSERT_TRUE(host_.issued(210, 7));
  for (const auto& line : host_.log()) {
    EXPECT_LT(line.size(), 1000u);
    if (line.find("210-7") != std::string::npos) {
      EXPECT_NE(line.find("bbb..."), std::string::npos);
    }
  }
}

}  // namespace
