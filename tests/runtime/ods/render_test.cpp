// Number formats, the listing and the HTML report (opened in a headless
// browser when one is installed).
#include "runtime/report/render.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/report/report.h"
#include "runtime/report/report_writer.h"
#include "runtime/report/templates.h"
#include "tests/runtime/ods/browser.h"
#include "tests/runtime/ods/graph_fixtures.h"
#include "tests/support/ods_report.h"

namespace {

using vmh::ods::NumFormat;
using vmh::ods::Value;
using vmtest::from_bits;

// The last two numbers depend on the kind: Fixed callers set decimals and pass 0 digits, while
// Digits and Best callers do the reverse.
NumFormat fmt(NumFormat::Kind kind, int width, int decimals, int digits, bool per_value) {
  NumFormat f;
  f.kind = kind;
  f.width = width;
  f.decimals = decimals;
  f.digits = digits;
  f.per_value = per_value;
  return f;
}

TEST(OdsFormat, Values) {
  using K = NumFormat::Kind;
  // The from_bits patterns have all exponent bits set, which makes the first two NaNs and the
  // third infinity; each must print as a single dot. A default Value prints as nothing, and a
  // string loses its trailing blanks. The 15-digit integer does not fit in width 12, so Best falls
  // back to an exponent form of exactly 12 characters.
  struct Case {
    Value v;
    NumFormat f;
    const char* expected;
  } cases[] = {
      {Value::num(-2.0), fmt(K::Fixed, 10, 4, 0, false), "-2.0000"},
      {Value::num(0.0), fmt(K::Fixed, 10, 4, 0, false), "0.0000"},
      {Value::num(210.51234), fmt(K::Digits, 12, 0, 5, true), "210.51"},
      {Value::num(0.0027581), fmt(K::Digits, 12, 0, 5, true), "0.0027581"},
      {Value::num(0.0), fmt(K::Digits, 12, 0, 5, true), "0"},
      {Value::num(1.5e20), fmt(K::Digits, 12, 0, 5, true), "1.5000E+20"},
      {Value::num(1.0 / 3.0), fmt(K::Best, 12, 0, 8, false), "0.33333333"},
      {Value::num(123456789012345.0), fmt(K::Best, 12, 0, 15, false), "1.234568e+14"},
      {Value::num(from_bits(0xFFFFB20000000000ULL)), fmt(K::Digits, 12, 0, 5, true), "."},
      {Value::num(from_bits(0xFFFFD10000000000ULL)), fmt(K::Best, 12, 0, 8, false), "."},
      {Value::num(from_bits(0x7FF0000000000000ULL)), fmt(K::Fixed, 8, 2, 0, false), "."},
      {Value::integ(17), fmt(K::Best, 12, 0, 8, false), "17"},
      {Value::str("abc  "), fmt(K::Best, 12, 0, 8, false), "abc"},
      {Value{}, fmt(K::Best, 12, 0, 8, false), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vmh::ods::format_column({&c.v}, c.f)[0], c.expected);
}

// With per_value off, the value that needs the most decimals sets them for the whole column. Four
// significant digits of 0.0003125 take seven decimals, so 0.25 becomes 0.2500000 and 12.5 becomes
// 12.5000000.
TEST(OdsFormat, DigitsColumnSharesDecimals) {
  Value a = Value::num(0.25), b = Value::num(0.0003125), c = Value::num(12.5);
  NumFormat f = fmt(NumFormat::Kind::Digits, 12, 0, 4, false);
  auto out = vmh::ods::format_column({&a, &b, &c}, f);
  EXPECT_EQ(out[0], "0.2500000");
  EXPECT_EQ(out[1], "0.0003125");
  EXPECT_EQ(out[2], "12.5000000");
}

// A small report: one step, one BY group, a dependent's group with the four
// tables of the procedure and a graph.
vmh::ods::Report sample_report() {
  using namespace vmh::ods;
  using vmtest::add_node;
  vmtest::ReportBuilder b;
  Node& root = b.by_group("g=a");
  Node& t1 = add_node(root, Node::Kind::Title);
  t1.line = 1;
  t1.text = "The VELMARIK Procedure";
  Node& dep = vmtest::add_dependent(root, "y");
  Node& t2 = add_node(dep, Node::Kind::Title);
  t2.line = 2;
  // The markup characters are deliberate: the listing must show them as they are, the HTML page
  // must escape them.
  t2.text = "Dependent Variable: y <&>";
  Node& fs = add_node(dep, Node::Kind::Factoid);
  fs.factoid = std::make_shared<Factoid>();
  fs.factoid->label = "Data Summary";
  fs.factoid->template_path = "Stat.Velmarik.DataSummary";
  fs.factoid->items = {{"Number of Non-Missing Observations", Value::integ(50)},
                       {"Unique Smoothing Design Points", Value::integ(48)}};
  Node& gcv = add_node(dep, Node::Kind::Table);
  gcv.table = std::make_shared<Table>();
  gcv.table->name = "GCVFunction";
  gcv.table->label = "GCV Function";
  gcv.table->template_path = "Stat.Velmarik.GCVFunction";
  gcv.table->note = "* Indicates minimum GCV value.";
  // The labels are left empty, yet the tests look for the heading log10(n*Lambda), so the heading
  // cannot come from this fixture's own strings.
  gcv.table->columns = {{"LogNLambda", "", "", kColNumber, 0, 3},
                        {"GCV", "", "", kColNumber, 0, 0},
                        {"Indicator", "", "", kColText, 1, 0}};
  // Only the second row carries the star. The listing test relies on that to tell the 0.0 row from
  // other lines.
  gcv.table->rows = {{Value::num(-2.0), Value::num(0.31), Value::str(" ")},
                     {Value::num(0.0), Value::num(0.2758), Value::str("*")}};
  Node& st = add_node(dep, Node::Kind::Table);
  st.table = std::make_shared<Table>();
  st.table->name = "FitStatistics";
  st.table->label = "Fit Statistics";
  st.table->template_path = "Stat.Velmarik.FitStatistics";
  st.table->columns = {{"Parameter", "", "", kColText, 18, 0}, {"Value", "", "", kColNumber, 0, 0}};
  // The value is a NaN bit pattern, which gives this numeric column a missing value above an
  // ordinary one for the alignment check.
  st.table->rows = {{Value::str("Log10(n*Lambda)"), Value::num(from_bits(0xFFFFB20000000000ULL))},
                    {Value::str("Residual SS"), Value::num(8.35124)}};
  Node& g = add_node(dep, Node::Kind::Graph);
  g.graph = std::make_shared<Graph>();
  g.graph->name = "CriterionPlot";
  g.graph->label = "GCV criterion for y";
  // The report is a member of the local builder, so a plain return would try to copy it, and its
  // steps are held by unique_ptr, which cannot be copied.
  return std::move(b.report);
}

TEST(OdsListing, TitlesByLineAndAlignedTables) {
  vmh::ods::Report r = sample_report();
  std::ostringstream out;
  vmh::ods::render_listing(*r.steps[0], out, 80);
  std::string s = out.str();
  // Titles once, then the BY line, then the tables in order.
  size_t t1 = s.find("The VELMARIK Procedure");
  size_t t2 = s.find("Dependent Variable: y <&>");
  size_t byl = s.find("- g=a -");
  size_t ds = s.find("Data Summary");
  size_t gcv = s.find("GCV Function");
  size_t fst = s.find("Fit Statistics");
  // Stop here if the title is absent: npos + 1 wraps to 0, and the search for a second occurrence
  // below would start from the beginning.
  ASSERT_NE(t1, std::string::npos);
  EXPECT_LT(t1, t2);
  EXPECT_LT(t2, byl);
  EXPECT_LT(byl, ds);
  EXPECT_LT(ds, gcv);
  EXPECT_LT(gcv, fst);
  EXPECT_EQ(s.find("The VELMARIK Procedure", t1 + 1), std::string::npos);
  // The search is case-sensitive, so this lower-case heading is not confused with the
  // Log10(n*Lambda) row label of the fit statistics.
  EXPECT_NE(s.find("log10(n*Lambda)"), std::string::npos);
  EXPECT_NE(s.find("* Indicates minimum GCV value."), std::string::npos);
  EXPECT_EQ(s.find("CriterionPlot"), std::string::npos);  // graphs are for the report

  // Numbers of a column end in the same position; the missing value is ".".
  std::istringstream lines(s);
  std::string line, minus2, zero, lognl, rss;
  while (std::getline(lines, line)) {
    if (line.find("-2.0000") != std::string::npos) minus2 = line;
    // The star alone would also match the table's footnote, so both marks are required. The row of
    // -2.0000 does not contain 0.0000.
    if (line.find("0.0000") != std::string::npos && line.find('*') != std::string::npos)
      zero = line;
    if (line.find("Log10(n*Lambda)") != std::string::npos) lognl = line;
    if (line.find("Residual SS") != std::string::npos) rss = line;
  }
  ASSERT_FALSE(minus2.empty());
  ASSERT_FALSE(zero.empty());
  // Adding each text's length to its start gives the column where it ends. If -2.0000 starts at 10
  // it ends at 17, so 0.0000 must start at 11.
  EXPECT_EQ(minus2.find("-2.0000") + 7, zero.find("0.0000") + 6);
  // Calling back() on an empty string is undefined, so the row must have been found first.
  ASSERT_FALSE(lognl.empty());
  EXPECT_EQ(lognl.back(), '.');
  // The value is the last thing on both lines, so equal lengths mean that the dot sits under the
  // last digit of the number.
  EXPECT_EQ(lognl.size(), rss.size());
  EXPECT_NE(rss.find("8.3512"), std::string::npos);
}

TEST(OdsHtml, SelfContainedWithContentsAndTables) {
  std::string html = vmh::ods::render_html(sample_report());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<style>"), std::string::npos);
  // The SVG namespace is only an identifier that browsers do not load, so it may be the first
  // plain http address in the page.
  EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));  // no fetches
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find("<script src"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_NE(html.find("Dependent Variable: y &lt;&amp;&gt;"), std::string::npos);
  EXPECT_NE(html.find("<nav class=\"toc\""), std::string::npos);
  // The closing anchor tag ties the match to a link in the contents rather than to the same text
  // in the body.
  EXPECT_NE(html.find(">g=a</a>"), std::string::npos);
  EXPECT_NE(html.find(">y</a>"), std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos);
}

// Counts occurrences of a text, moving on by one character after each hit, so overlapping ones
// count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(OdsHtml, RendersInHeadlessBrowser) {
  std::string browser = browser::find();
  if (browser.empty()) GTEST_SKIP() << "no chromium installed";
  std::string tmpl = (std::filesystem::temp_directory_path() / "vmk-html-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so the string must be writable, and it holds
  // the real directory name only after this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir(tmpl);
  std::filesystem::path file = dir / "report.html";
  {
    // The inner scope closes the stream, which flushes the page to disk before the browser opens
    // it.
    std::ofstream f(file);
    f << vmh::ods::render_html(sample_report());
  }
  std::string dom = browser::run(browser, file, dir, "--dump-dom");
  // Remove the directory before the assertion, since a failed ASSERT returns at once and would
  // leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(dom.empty()) << "the browser produced no DOM";
  // The parsed document holds the three tables, their captions and cells,
  // the contents and the graph's box.
  EXPECT_EQ(count_of(dom, "<table class=\"ods\""), 3u);
  EXPECT_NE(dom.find("<caption>GCV Function</caption>"), std::string::npos);
  EXPECT_NE(dom.find("<caption>Fit Statistics</caption>"), std::string::npos);
  // The data summary is a factoid node, not a table node, but it is rendered as a captioned table
  // and is the third one counted above.
  EXPECT_NE(dom.find("<caption>Data Summary</caption>"), std::string::npos);
  // The angle brackets pin the whole cell: 0.2758 must be padded to exactly six decimals.
  EXPECT_NE(dom.find(">0.275800<"), std::string::npos);
  EXPECT_NE(dom.find(">log10(n*Lambda)</th>"), std::string::npos);
  EXPECT_NE(dom.find("<tfoot>"), std::string::npos);
  EXPECT_NE(dom.find("<nav class=\"toc\""), std::string::npos);
  EXPECT_NE(dom.find("<svg"), std::string::npos);
  EXPECT_NE(dom.find("CriterionPlot"), std::string::npos);
}

TEST(OdsHtml, HeaderAndErrorsOfAFailedStepInPlace) {
  using namespace vmh::ods;
  Report r = sample_report();
  r.info.program = "fit.vmk";
  r.info.text = "velmarik data=a.b <x>;\nrun;";
  r.info.version = "9.8.7";
  r.info.started = "2030-01-02 03:04:05 UTC";
  r.info.read = {{"A.B", "data/b.csv"}};
  r.info.written = {{"WORK.FIT", "out/fit.csv"}};
  // Step 1 fails in its second BY group (after the first one's output);
  // step 2 fails before any output.
  r.steps[0]->messages = {{"WARNING 638-9: first group note", false, 1},
                          {"ERROR 638-72: second group failed", true, 1}};
  auto failed = std::make_unique<StepDoc>();
  failed->number = 2;
  failed->procedure = "VELMARIK";
  failed->messages = {{"ERROR 210-105: Variable nosuch is not in data set A.B.", true, 0}};
  r.steps.push_back(std::move(failed));
  std::string html = render_html(r);
  for (const char* says : {"fit.vmk", "9.8.7", "2030-01-02 03:04:05 UTC", "A.B", "data/b.csv",
                           "WORK.FIT", "out/fit.csv", "velmarik data=a.b &lt;x&gt;;"})
    EXPECT_NE(html.find(says), std::string::npos) << says;
  // The contents come earlier in the page and name the same things, so the closing h1 and caption
  // tags are included to find the body's own headings.
  size_t step1 = html.find("Step 1: VELMARIK</h1>"), step2 = html.find("Step 2: VELMARIK</h1>");
  size_t group_output = html.find("Fit Statistics</caption>");
  size_t warn = html.find("first group note"), err1 = html.find("second group failed");
  size_t err2 = html.find("Variable nosuch");
  ASSERT_NE(step2, std::string::npos);
  EXPECT_LT(step1, group_output);
  EXPECT_LT(group_output, warn);
  EXPECT_LT(warn, err1);
  EXPECT_LT(err1, step2);
  EXPECT_LT(step2, err2);
  // Step 2 has no sections, but its error message counts as something to show, so the empty-step
  // text must not appear.
  EXPECT_EQ(html.find("produced no output"), std::string::npos);
  EXPECT_NE(html.find("class=\"error\">ERROR 210-105"), std::string::npos);
  // Each message block has a contents entry that leads to it, in the order
  // of the blocks: the first group's block, then the failed step's.
  const std::string nav = html.substr(0, html.find("</nav>"));
  // The label follows the block's content: step 1 has a warning and an error, hence both words and
  // a 2, while step 2 has a single error.
  const std::pair<const char*, const char*> entries[] = {
      {"Errors and warnings (2)</a>", "first group note"}, {"Errors (1)</a>", "Variable nosuch"}};
  size_t last = 0;
  for (const auto& [entry, block_text] : entries) {
    const size_t at = nav.find(entry);
    ASSERT_NE(at, std::string::npos) << entry;
    EXPECT_LT(last, at) << entry;
    last = at;
    // Search back from the entry's text to its own link; 7 is the length of the searched text, so
    // href lands on the first character of the id, which runs to the next quote.
    const size_t href = nav.rfind("href=\"#", at) + 7;
    const std::string id = nav.substr(href, nav.find('"', href) - href);
    const size_t block = html.find("id=\"" + id + "\"");
    ASSERT_NE(block, std::string::npos) << id;
    EXPECT_LT(block, html.find(block_text, block)) << id;
    // The first closing div after the block's start is also the first one after the message, so
    // the message lies inside that block and not in a later one.
    EXPECT_EQ(html.find("</div>", block), html.find("</div>", html.find(block_text, block)));
  }
}

// The report rendered while the document grows gives the page rendered from
// the whole document: sections rendered only once complete (and dropped
// after), messages before, between and after them, empty steps, and a step
// still open at the end.
TEST(OdsHtml, RenderedAsTheDocumentGrowsIsTheWholePage) {
  using namespace vmh::ods;
  auto section = [](const std::string& by_line) {
    // Each call builds a fresh sample report and takes over its only group, so sections share no
    // nodes and dropping one leaves the others whole.
    std::unique_ptr<ByGroup> by = std::move(sample_report().steps[0]->by_groups[0]);
    by->by_line = by_line;
    auto fit = std::make_unique<Node>();
    fit->kind = Node::Kind::Graph;
    fit->graph = fixtures::all_graphs()[1];
    by->root.children.push_back(std::move(fit));
    return by;
  };
  auto new_step = [](Report& r, int number) -> StepDoc& {
    r.steps.push_back(std::make_unique<StepDoc>());
    // The steps are owned by pointer, so the returned reference stays valid when later steps make
    // the vector grow.
    r.steps.back()->number = number;
    r.steps.back()->procedure = "VELMARIK";
    return *r.steps.back();
  };
  // The same document grown twice: once rendered as it grows, once whole.
  auto grow = [&](Report& r, const std::function<void(bool)>& advance) {
    // The callback runs after each change to the document; its argument is true only in the last
    // call, when nothing more will be added.
    StepDoc& one = new_step(r, 1);
    one.messages.push_back({"WARNING 1-1: before any group", false, 0});
    advance(false);
    one.by_groups.push_back(section("g=a"));
    advance(false);
    one.messages.push_back({"WARNING 1-2: after g=a", false, 1});
    one.by_groups.push_back(section("g=b"));
    advance(false);
    one.messages.push_back({"ERROR 1-3: after g=b", true, 2});
    one.closed = true;
    advance(false);
    StepDoc& two = new_step(r, 2);
    two.messages.push_back({"ERROR 1-4: no section at all", true, 0});
    two.closed = true;
    advance(false);
    new_step(r, 3).closed = true;  // no output, no message
    advance(false);
    // This step is never closed, so its section can be released only by the final call.
    new_step(r, 4).by_groups.push_back(section(""));
    advance(false);
    advance(true);
  };
  Report whole;
  // Nothing is rendered or dropped while this copy grows, so it is still complete when render_html
  // gets it.
  grow(whole, [](bool) {});

  Report r;
  std::vector<std::string> done;
  ReportWriter writer{std::filesystem::path()};
  HtmlStream html(&writer);
  grow(r, [&](bool all) {
    // Called once a section has been rendered. Recording it first keeps its BY line for the order
    // check, then its content is dropped to prove that the page no longer needs it.
    html.advance(r, all, [&](const StepDoc& st, size_t b) {
      done.push_back(std::to_string(st.number) + ":" + st.by_groups[b]->by_line);
      // Step numbers start at 1, vector positions at 0.
      drop_section(*r.steps[static_cast<size_t>(st.number) - 1]->by_groups[b]);
    });
    // A section is rendered when the next one began (a later message may
    // still belong after it) or its step ended.
    if (r.steps.size() == 1 && r.steps[0]->by_groups.size() == 1) {
      EXPECT_TRUE(done.empty());
    }
  });
  // Steps 2 and 3 have no sections and so leave no entry; step 4 has an empty BY line, which
  // leaves just its number and the colon.
  EXPECT_EQ(done, (std::vector<std::string>{"1:g=a", "1:g=b", "4:"}));
  std::string where, why;
  ASSERT_TRUE(writer.finish(r.info, &where, &why)) << why;
  const std::string page = writer.take_page();
  EXPECT_EQ(page, render_html(whole));
  // Equal pages could both lack the message that follows the last group, so check that it is
  // there.
  EXPECT_NE(page.find("after g=b"), std::string::npos);

  // Dropping empties the section's tree but keeps the group itself in the step, so the positions
  // of later groups do not shift.
  EXPECT_TRUE(r.steps[0]->by_groups[0]->root.children.empty());
}

// Two parent directories of the target do not exist. The writer must report this through its
// result and an error text.
TEST(OdsHtml, WriteFailsForAnUnwritablePath) {
  std::string error;
  auto path = std::filesystem::temp_directory_path() / "vmk-no-such-dir" / "x" / "report.html";
  std::string where;
  EXPECT_FALSE(vmh::ods_write_html(path, &where, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
