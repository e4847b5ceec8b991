// Reading a part of a CSV file: the records found where the reader says they
// start (CRLF, quoted fields over several lines, blank lines, a byte-order
// mark, blank lines of one column) hold, read as a range, exactly the values of the whole read,
// with the whole file's column shapes and line numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/dataset/table.h"
#include "tests/support/test_host.h"

namespace fs = std::filesystem;

namespace {

std::string cell(const vmh::ds::Table& t, size_t col, int64_t row) {
  const vmh::ds::Column& c = t.cols[col];
  if (!c.numeric) return std::string(c.text.at(row));
  if (vmh::ds::is_missing(c.num.at(row))) return ".";
  std::string s;
  vmh::ds::append_number(&s, c.num.at(row));
  return s;
}

TEST(RecordRange, PartsReadAsTheWholeFile) {
  vmh::TestHost host;
  std::string tmpl = (fs::temp_directory_path() / "vm_range_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"lf", "g,x,s\n1,1.5,a\n1,2,b\n2,3,c\n3,inf,d\n3,5,e\n"},
      {"crlf_bom", "\xEF\xBB\xBFg,x,s\r\n1,1,a\r\n\r\n2,2,b\r\n2,3,c\r\n4,4,d"},
      // a quoted field over two lines, a quoted line-break in the header,
      // a column that turns character on its last row
      // one column: blank lines are missing values, except at the end
      {"one_column", "x\n1\n\n\r\n2\n\n3\n\n\n"},
      {"quoted",
       "g,\"x\ny\",s\n1,1,\"two\nlines\"\n2,2,\"a,b\"\n2,3,\"q\"\"q\"\n5,4,z\n5,x9,\"\r\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".csv");
    std::ofstream(file, std::ios::binary) << c.text;
    vmh::ds::Table whole;
    vmh::ds::DsError err;
    vmh::ds::RecordPlaces places;
    std::vector<vmh::ds::ColumnShape> shapes;
    ASSERT_TRUE(vmh::ds::read_table(file, dir / "none.json", c.name, &whole, &err, 0, 0, nullptr,
                                    &places, &shapes));
    ASSERT_EQ(places.start.size(), static_cast<size_t>(whole.nobs));
    ASSERT_EQ(places.end, c.text.size());
    // every cut [a, b) of the observations
    for (int64_t a = 0; a <= whole.nobs; ++a)
      for (int64_t b = a; b <= whole.nobs; ++b) {
        SCOPED_TRACE(std::to_string(a) + ".." + std::to_string(b));
        vmh::ds::RecordRange range;
        range.begin = a < whole.nobs ? places.start[a] : places.end;
        range.end = b < whole.nobs ? places.start[b] : places.end;
        range.first_line = a < whole.nobs ? places.line[a] : 0;
        range.shapes = shapes;
        vmh::ds::Table part;
        ASSERT_TRUE(
            vmh::ds::read_table(file, dir / "none.json", c.name, &part, &err, 0, 0, &range));
        ASSERT_EQ(part.nobs, b - a);
        ASSERT_EQ(part.cols.size(), whole.cols.size());
        for (size_t j = 0; j < whole.cols.size(); ++j) {
          EXPECT_EQ(part.cols[j].name, whole.cols[j].name);
          EXPECT_EQ(part.cols[j].numeric, whole.cols[j].numeric);
          EXPECT_EQ(part.cols[j].length, whole.cols[j].length);
          EXPECT_EQ(part.cols[j].first_text_line, whole.cols[j].first_text_line);
          for (int64_t r = a; r < b; ++r) EXPECT_EQ(cell(part, j, r - a), cell(whole, j, r));
        }
      }
  }
  // A row of a part that breaks the CSV rules is reported on its line in
  // the whole file.
  {
    const fs::path file = dir / "bad.csv";
    std::ofstream(file, std::ios::binary) << "g,x\n1,1\n1,\"2\n\n2,3,4\n";
    vmh::ds::RecordRange range;
    range.begin = 8;  // "1,\"2..."
    range.end = 20;
    range.first_line = 3;
    range.shapes.resize(2);
    vmh::ds::Table part;
    vmh::ds::DsError err;
    EXPECT_FALSE(vmh::ds::read_table(file, dir / "none.json", "bad", &part, &err, 0, 0, &range));
    ASSERT_FALSE(err.args.empty());
    EXPECT_NE(std::find(err.args.begin(), err.args.end(), "3"), err.args.end());
  }
  fs::remove_all(dir);
}

}  // namespace
