// The graphics pass, run as whole steps through the host: the graph calls as
// the recording host saw them (names, order of attributes, dynamic variables,
// nested lists, groups), and the graph data tables checked against the fit's
// own OUT= and SCORE data sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/steps.h"
#include "output/graphics.h"
#include "runtime/document/document.h"
#include "tests/output/recorder.h"
#include "tests/support/statement_text.h"
#include "tests/support/test_host.h"

namespace {

namespace fs = std::filesystem;
using vmh::ods::Node;
using vmh::ods::Table;
using vmtest::Call;
using vmtest::Entry;

// ---- panel layout -----------------------------------------------------------

TEST(PanelLayout, CountsOneToThirteen) {
  // One row per plot count k. per_panel is how many plots a full panel holds, and last is what the
  // final panel is left with: 13 plots at six per panel give 6 + 6 + 1, so panels is 3 and last is
  // 1, while 7 plots at four per panel give 4 + 3.
  struct Case {
    int k, per_panel, cols, rows, panels, last;
  } cases[] = {
      {1, 6, 1, 1, 1, 1},  {2, 6, 2, 1, 1, 2},  {3, 4, 2, 2, 1, 3},  {4, 4, 2, 2, 1, 4},
      {5, 6, 3, 2, 1, 5},  {6, 6, 3, 2, 1, 6},  {7, 4, 2, 2, 2, 3},  {8, 4, 2, 2, 2, 4},
      {9, 6, 3, 2, 2, 3},  {10, 6, 3, 2, 2, 4}, {11, 6, 3, 2, 2, 5}, {12, 6, 3, 2, 2, 6},
      {13, 6, 3, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("k = " + std::to_string(c.k));
    const vm::PanelLayout l = vm::panel_layout(c.k);
    EXPECT_EQ(l.cols, c.cols);
    EXPECT_EQ(l.rows, c.rows);
    EXPECT_EQ(l.panels, c.panels);
    // The panels together must hold each plot once: for k = 7 the sum is 4 + 3. A layout that
    // dropped or repeated a plot at a panel boundary would show up here even if the panel count
    // were right.
    int total = 0;
    for (int p = 0; p < l.panels; ++p) total += vm::panel_plots(l, c.k, p);
    EXPECT_EQ(total, c.k);
    EXPECT_EQ(vm::panel_plots(l, c.k, l.panels - 1), c.last);
    // With a single panel the first panel is also the last and may be partly filled (k = 5 has
    // room for six), so the full capacity can be checked just where a further panel follows.
    if (c.panels > 1) {
      EXPECT_EQ(vm::panel_plots(l, c.k, 0), c.per_panel);
    }
    // 360 only for a first panel of one row and two or more columns.
    EXPECT_EQ(vm::panel_height(l, 0, 480), c.k == 2 ? 360 : 480);
  }
}

// ---- whole steps --------------------------------------------------------------

// A CSV data set as the host wrote it.
struct Csv {
  // Cells are kept as text in file order, so a missing value stays an empty string until num()
  // reads it.
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  // Finds a column by name without regard to case and returns -1 if there is none. num() casts
  // that -1 to size_t, which turns it into a huge index, so at() throws and the test fails instead
  // of reading a wrong cell.
  int col(const std::string& n) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (strcasecmp(names[i].c_str(), n.c_str()) == 0) return static_cast<int>(i);
    return -1;
  }
  // An empty cell becomes NaN, which is how the tests recognise a missing response in an output
  // data set. Any other cell must begin with a number, as std::stod throws otherwise.
  double num(size_t row, const std::string& n) const {
    const std::string& s = rows.at(row).at(static_cast<size_t>(col(n)));
    return s.empty() ? std::nan("") : std::stod(s);
  }
};

// Splits at each comma with no treatment of quotes, so the values and names in the test data must
// not contain commas. The first line gives the column names, and blank lines are skipped.
Csv read_csv(const fs::path& p) {
  Csv c;
  std::ifstream in(p);
  std::string line;
  auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    // std::getline yields no field after a final comma, so a row such as "1,2," would come back
    // with two cells. Adding the empty third keeps the row as long as the header and lets num()
    // read it as missing.
    if (!l.empty() && l.back() == ',') f.emplace_back();
    return f;
  };
  if (std::getline(in, line)) c.names = split(line);
  while (std::getline(in, line))
    if (!line.empty()) c.rows.push_back(split(line));
  return c;
}

// Visits a node before its children, so tables are collected in document order. Tests rely on that
// when they index the result by dependent variable or by SCORE statement. The pointers are
// borrowed from the report and are not owned by the list.
void collect(const Node& n, const std::string& name, std::vector<const Table*>* out) {
  // The kind is tested first because the table pointer is followed just for table nodes.
  if (n.kind == Node::Kind::Table && n.table->name == name) out->push_back(n.table.get());
  for (const auto& c : n.children) collect(*c, name, out);
}

// Searches the by groups of the latest step alone and returns an empty list if no table has the
// name. The step must have run already, since back() needs an entry. The pointers belong to the
// report, which the next run() clears, so don't keep them across runs.
std::vector<const Table*> tables(const std::string& name) {
  std::vector<const Table*> out;
  for (const auto& by : vmh::ods::report().steps.back()->by_groups) collect(by->root, name, &out);
  return out;
}

// Keeps the column order, so comparing the result with a literal list checks the order and the
// number of columns as well as their names.
std::vector<std::string> column_names(const Table& t) {
  std::vector<std::string> n;
  for (const auto& c : t.columns) n.push_back(c.name);
  return n;
}

// The value of a dynamic variable (top level or nested).
const Entry* var(const Call& c, const std::string& name, bool nested = false) {
  static Entry missing_entry;
  const std::vector<Entry>* list = &c.attrs;
  if (nested) {
    // Nested variables sit in the entry with key 174. A call without that entry has none, and the
    // answer is null just as for a name that isn't found.
    const Entry* n = c.find(174);
    if (!n) return nullptr;
    list = &n->nested;
  }
  // A variable takes two neighbouring entries: one with key 311 whose text is the name, then the
  // one holding the value. Stopping at i + 1 < size keeps a name in last place from yielding a
  // pointer past the end.
  for (size_t i = 0; i + 1 < list->size(); ++i)
    if ((*list)[i].key == 311 && (*list)[i].text == name) return &(*list)[i + 1];
  return nullptr;
}

// Covers the top-level variables alone, in the order they were passed. Nested ones have to be read
// from the entry with key 174.
std::vector<std::string> var_names(const Call& c) {
  std::vector<std::string> n;
  for (const auto& p : vmtest::pairs_of(c.attrs)) n.push_back(p.first);
  return n;
}

// The input files are written once for the whole suite, while each call of run() builds a new host
// and recorder. Output data sets land in the same directory, so tests use different OUT= names to
// avoid reading one another's results.
class Graphs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time from sharing, and
    // on teardown deleting, one directory.
    dir_ = fs::temp_directory_path() / ("vm_graphs_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A curve with noise, a parametric variable z, a second smoothing variable
    // w, FREQ values f (one missing, one below 1), a missing response and two
    // ID variables.
    std::ofstream c(dir_ / "curve.csv");
    c << "x,y,z,w,f,code,name\n";
    // Several tests depend on the row numbers used here. Row 5, for example, is x = 2.5, y =
    // sin(2.5) - 0.2, z = 15 % 7 = 1, w = 25 % 11 = 3, f = 0.5, code 105 and name p5. Row 3 has no
    // f and row 9 no y, so moving these means changing the lists of used rows too.
    for (int i = 0; i < 16; ++i) {
      double x = 0.5 * i;
      double y = std::sin(x) + 0.1 * ((i * 7) % 5 - 2);
      std::string f = i == 3 ? "" : i == 5 ? "0.5" : std::to_string(1 + i % 3);
      std::string ys = i == 9 ? "" : std::to_string(y);
      c << x << "," << ys << "," << (i * 3) % 7 << "," << (i * 5) % 11 << "," << f << "," << 100 + i
        << ",p" << i << "\n";
    }
    std::ofstream sc(dir_ / "curve.schema.json");
    // One label is longer than its variable's name by far and the other is still longer than "y",
    // so the short-label variables of the panels can be told apart from the full label in
    // _DEPLABEL.
    sc << R"({"variables":[{"name":"x","label":"Distance from the source"},)"
       << R"({"name":"y","label":"Yd"}]})";
    std::ofstream s1(dir_ / "s1.csv");
    s1 << "x\n0.5\n2\n3.5\n";
    std::ofstream s2(dir_ / "s2.csv");
    s2 << "x\n1\n6\n";
    // Two responses missing on different rows (each has its own fit), and
    // points close enough to merge within DISTANCE=.
    std::ofstream t(dir_ / "two.csv");
    t << "x,y,v\n";
    for (int i = 0; i < 14; ++i) {
      // Rows 1, 5, 9 and 13 move to 0.01 above the row before them: row 4 is at 2.0 and row 5 at
      // 2.01. All other neighbours are at least 0.49 apart, so distance=0.1 merges just these
      // pairs.
      const double x = i % 4 == 1 ? 0.5 * (i - 1) + 0.01 : 0.5 * i;
      // y is missing in row 2 and v in rows 6 and 11, which leaves 13 usable rows for y and 12 for
      // v.
      t << x << "," << (i == 2 ? "" : std::to_string(std::cos(x) + 0.05 * (i % 3))) << ","
        << (i == 6 || i == 11 ? "" : std::to_string(x * x / 10 + 0.1 * (i % 2))) << "\n";
    }
    // Exactly linear data: the fit reproduces it.
    std::ofstream l(dir_ / "line.csv");
    l << "x,y\n";
    for (int i = 0; i < 10; ++i) l << i << "," << 2 * i + 1 << "\n";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs one program as a step in a new host and returns its code. With a failalloc value a
  // failing code is expected, so the host's log is not turned into test failures; without one,
  // each log line of a failed step is reported.
  int run(const std::string& program, const std::string& failalloc = "") {
    // The old recorder goes before the old host, and the new one is created after the new host.
    // The members are declared in that same order, host first, so the fixture's destructor also
    // destroys the recorder before the host.
    recorder_.reset();
    host_.reset();
    host_ = std::make_unique<vmh::TestHost>();
    // WORK points at the suite's directory, so data=curve finds curve.csv there and out=fitted can
    // be read back as fitted.csv.
    host_->state().libraries["WORK"] = dir_;
    host_->state().step_statements = vmtest::statements(program);
    host_->state().step_keyword = "VELMARIK";
    host_->state().graphics = true;
    if (!failalloc.empty()) host_->set("FAILALLOC", failalloc);
    // Dropping the earlier report means that tables() can't find a table left by a previous run in
    // the same test.
    vmh::ods::report_clear();
    recorder_ = std::make_unique<vmtest::Recorder>();
    const int rc = host_->run_step([] { vm::step_entry(nullptr, nullptr, nullptr, nullptr); });
    if (rc != 0 && failalloc.empty())
      for (const auto& l : host_->log()) ADD_FAILURE() << l;
    return rc;
  }
  const vmtest::Recorder& rec() const { return *recorder_; }

  static fs::path dir_;
  std::unique_ptr<vmh::TestHost> host_;
  std::unique_ptr<vmtest::Recorder> recorder_;
};
fs::path Graphs::dir_;

// Every graph call: name, label, description, template path, the data
// references (ScorePlot: last), the dynamic variables, the nested list last.
void expect_graph_shape(const Call& g) {
  // Walks the attribute keys with the index i, moving past each expected part in turn. The ASSERT
  // leaves this helper but not the calling test, so the caller goes on after a call that is too
  // short.
  const std::vector<uint16_t> k = g.keys();
  ASSERT_GE(k.size(), 5u);
  EXPECT_EQ((std::vector<uint16_t>{k[0], k[1], k[2], k[3]}),
            (std::vector<uint16_t>{138, 296, 310, 339}));
  EXPECT_EQ(g.text(339), "Stat.Velmarik.Graphics." + g.text(138));
  const bool score_plot = g.text(138) == "ScorePlot";
  size_t i = 4;
  if (!score_plot) {
    EXPECT_EQ(k[i++], 2829);
  }
  // Each variable must be a 311 key directly followed by a 287 key. The loop ends at the first key
  // of another kind, which must then be one of the closing parts checked below.
  while (i + 1 < k.size() && k[i] == 311) {
    EXPECT_EQ(k[i + 1], 287);
    i += 2;
  }
  if (score_plot) {
    EXPECT_EQ(k[i++], 2829);
  }
  if (i < k.size()) {
    EXPECT_EQ(k[i++], 174);
  }
  // Reaching the end exactly proves that nothing follows the nested list and that no unexpected
  // key broke off the variable loop.
  EXPECT_EQ(i, k.size());
  EXPECT_FALSE(g.text(296).empty());
  EXPECT_FALSE(g.text(310).empty());
  EXPECT_EQ(g.text(296).find("????"), std::string::npos);  // every message is in the catalog
}

TEST_F(Graphs, SevenEntriesInPanelsOrUnpacked) {
  const std::string list = " / lognlambda=(-3 -2 -1 -0.5 0 1 2);\n";
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacked" : "panels");
    std::string plots = unpack ? "plots(only)=(fitpanel(unpack))" : "plots(only)=(fitpanel)";
    ASSERT_EQ(run("velmarik data=curve " + plots + ";\n model y = (x)" + list + ""), 0);
    for (const Call* g : rec().graphs()) expect_graph_shape(*g);
    if (!unpack) {
      EXPECT_EQ(rec().outline(), "[y [FitPanel FitByLambdaPanel FitByLambdaPanel ] ] ");
      auto panels = rec().graphs("FitByLambdaPanel");
      ASSERT_EQ(panels.size(), 2u);
      EXPECT_EQ(var_names(*panels[0]),
                (std::vector<std::string>{"_XVAR", "_DEPNAME", "_DEPLABEL", "_NROWS", "_NCOLS",
                                          "_NPLOTS", "_CIFLAG", "_SHRINKFONTS", "_SHORTXLABEL",
                                          "_SHORTYLABEL", "_HEIGHT", "_LBDFLAG"}));
      const double e[7] = {-3, -2, -1, -0.5, 0, 1, 2};
      for (int p = 0; p < 2; ++p) {
        const Call& g = *panels[static_cast<size_t>(p)];
        EXPECT_EQ(g.text(310), "Panel " + std::to_string(p + 1));
        EXPECT_EQ(var(g, "_NROWS")->integer, 2);
        EXPECT_EQ(var(g, "_NCOLS")->integer, 2);
        EXPECT_EQ(var(g, "_NPLOTS")->integer, p == 0 ? 4 : 3);
        EXPECT_EQ(var(g, "_SHRINKFONTS")->text, "TRUE");
        EXPECT_EQ(var(g, "_HEIGHT")->integer, 480);
        EXPECT_EQ(var(g, "_LBDFLAG")->integer, 0);
        EXPECT_EQ(g.find(2829)->refs.size(), 2u);
        // The factors are slots, variables per slot and entries per variable (name and value), 24
        // in all. The list has six slots even though this 2 x 2 panel can show four.
        ASSERT_EQ(g.find(174)->nested.size(), 6u * 2 * 2);  // six slots, two variables each
        for (int slot = 1; slot <= 4; ++slot) {
          // Slots count from 1 within a panel, and entries from 0 over all panels. Slot 3 of the
          // second panel is j = 4 + 3 - 1 = 6, the last entry with the value 2; slot 4 gives j =
          // 7, which has no entry and must carry a missing number and no column name.
          const int j = 4 * p + slot - 1;
          const Entry* lambda = var(g, "_LAMBDA" + std::to_string(slot), true);
          const Entry* yvar = var(g, "_YVAR" + std::to_string(slot), true);
          if (j < 7) {
            EXPECT_EQ(lambda->number, e[j]);  // LOGNLAMBDA= entries are shown as given
            EXPECT_EQ(yvar->text, "_PGRID_LBD" + std::to_string(j));
          } else {
            EXPECT_TRUE(std::isnan(lambda->number));
            EXPECT_TRUE(yvar->none);
          }
        }
      }
      EXPECT_EQ(var(*panels[0], "_XVAR")->text, "x");
      EXPECT_EQ(var(*panels[0], "_SHORTXLABEL")->text, "x");  // the label is longer
      EXPECT_EQ(var(*panels[0], "_SHORTYLABEL")->text, "y");  // not shorter than the name
      EXPECT_EQ(var(*panels[0], "_DEPLABEL")->text, "Yd");
    } else {
      auto plots7 = rec().graphs("FitPlot");
      ASSERT_EQ(plots7.size(), 7u);
      for (int j = 0; j < 7; ++j) {
        EXPECT_EQ(var(*plots7[static_cast<size_t>(j)], "_YGRID")->text,
                  "_PGRID_LBD" + std::to_string(j));
        EXPECT_EQ(var(*plots7[static_cast<size_t>(j)], "_XGRID")->text, "_XGRID0");
        // No confidence limits were requested, so the variable is still passed but names no
        // column.
        EXPECT_TRUE(var(*plots7[static_cast<size_t>(j)], "_UCLM")->none);
      }
      EXPECT_EQ(rec().graphs().size(), 7u);
    }
    // The graph table has one predicted column per entry, 201 grid rows.
    auto gs = tables("graphStatistics");
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(
        column_names(*gs[0]),
        (std::vector<std::string>{"_XGRID0", "_PGRID_LBD0", "_PGRID_LBD1", "_PGRID_LBD2",
                                  "_PGRID_LBD3", "_PGRID_LBD4", "_PGRID_LBD5", "_PGRID_LBD6"}));
    EXPECT_EQ(gs[0]->rows.size(), 201u);
  }
}

TEST_F(Graphs, LambdaListOfTwoIsConvertedBack) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=(fitpanel(clm) residualbysmooth);\n"
                " model y = (x) / lambda=(0.001 0.01);\n"),
            0);
  auto panels = rec().graphs("FitByLambdaPanel");
  ASSERT_EQ(panels.size(), 1u);
  const Call& g = *panels[0];
  EXPECT_EQ(var(g, "_NROWS")->integer, 1);
  EXPECT_EQ(var(g, "_NCOLS")->integer, 2);
  EXPECT_EQ(var(g, "_HEIGHT")->integer, 360);
  EXPECT_EQ(var(g, "_SHRINKFONTS")->text, "FALSE");
  EXPECT_EQ(var(g, "_LBDFLAG")->integer, 1);
  EXPECT_EQ(var(g, "_CIFLAG")->integer, 1);
  // The flag above is 1 for LAMBDA= and 0 for LOGNLAMBDA=. Values given by LAMBDA= are compared
  // within a small tolerance because a conversion there and back may change the last digits, while
  // LOGNLAMBDA= values are expected to be exact.
  EXPECT_NEAR(var(g, "_LAMBDA1", true)->number, 0.001, 1e-15);
  EXPECT_NEAR(var(g, "_LAMBDA2", true)->number, 0.01, 1e-14);
  // Slots are numbered from 1 and table columns from 0, so slot 2 refers to the column ending in
  // 1. Slot 3 is unused here, as there are two entries.
  EXPECT_EQ(var(g, "_UCLM2", true)->text, "_UCLM_LBD1");
  EXPECT_TRUE(var(g, "_LCLM3", true)->none);
  // Residuals by smoothing value: one group per model variable, in panels.
  EXPECT_NE(rec().outline().find("[ResidSmtPanel [ResidSmtPanelVar ResidByLambdaPanel ] ] "),
            std::string::npos);
  const Call& r = *rec().graphs("ResidByLambdaPanel").at(0);
  EXPECT_EQ(var(r, "_YVAR2", true)->text, "_R_LAMBDA1");
  EXPECT_NEAR(var(r, "_LAMBDA1", true)->number, 0.001, 1e-15);
}

TEST_F(Graphs, DfWithAndWithoutAList) {
  for (bool with_list : {false, true}) {
    SCOPED_TRACE(with_list ? "with a list" : "without a list");
    std::string model =
        std::string(" model y = (x) / df=5") + (with_list ? " lognlambda=(-2 0);\n" : ";\n");
    ASSERT_EQ(run("velmarik data=curve plots(only)=criterion;\n" + model + ""), 0);
    auto trial = tables("TrialTable");
    auto opt = tables("OptSmooth");
    ASSERT_EQ(trial.size(), 1u);
    ASSERT_EQ(opt.size(), 1u);
    EXPECT_EQ(trial[0]->columns[1].label, "DF");
    EXPECT_FALSE(trial[0]->rows.empty());
    ASSERT_EQ(opt[0]->rows.size(), 1u);
    const double opt_value = opt[0]->rows[0][1].number;
    // This local reference hides the namespace alias fs up to the end of the loop body, so no file
    // system name can be used through it here.
    const Table& fs = *tables("FitStatistics").at(0);
    // A list makes the choice by GCV, so the value must agree with the GCV row of FitStatistics.
    // Without a list, the DF search makes the choice and its value is the target itself, within
    // the accuracy of the search.
    if (with_list) {
      EXPECT_EQ(opt[0]->columns[1].label, "GCV");
      EXPECT_NEAR(opt_value, fs.rows[6][1].number, 1e-12 * fs.rows[6][1].number);
    } else {
      EXPECT_EQ(opt[0]->columns[1].label, "DF");
      EXPECT_NEAR(opt_value, 5.0, 1e-4);  // the search found DF = 5
    }
    EXPECT_NEAR(opt[0]->rows[0][0].number, fs.rows[0][1].number, 1e-12);
    const Call& g = *rec().graphs("CriterionPlot").at(0);
    expect_graph_shape(g);
    // The list has three places whether or not each table exists. A zero in the first place stands
    // for the absent GCVFunction, so the trial table and the optimum stay in second and third
    // place.
    EXPECT_EQ(g.find(2829)->refs.size(), 3u);
    EXPECT_EQ(g.find(2829)->refs[0] != 0, with_list);  // no GCVFunction without a list
    EXPECT_EQ(g.find(2829)->refs[1], trial[0]->ref);
    EXPECT_EQ(g.find(2829)->refs[2], opt[0]->ref);
    EXPECT_EQ(var(g, "_DFFLAG")->integer, 1);
    EXPECT_EQ(var(g, "_TARGETDF")->number, 5.0);
    EXPECT_EQ(var(g, "_DFLBDFLAG")->integer, with_list ? 1 : 0);
    EXPECT_EQ(var_names(g),
              (std::vector<std::string>{"_DEPNAME", "_DEPLABEL", "_GCVPLOTLEGEND", "_DFFLAG",
                                        "_TARGETDF", "_TARGETLABEL", "_NOPATHFLAG", "_DFLBDFLAG"}));
  }
}

TEST_F(Graphs, LikelihoodCriterionNamesTheTablesAndThePlot) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=criterion;\n"
                " model y = (x) / select=reml lognlambda=(-2 0);\n"),
            0);
  const Table& list = *tables("GCVFunction").at(0);
  EXPECT_EQ(list.label, "REML Function");
  EXPECT_EQ(list.note, "* Indicates minimum REML value.");
  ASSERT_EQ(list.columns.size(), 3u);
  EXPECT_EQ(list.columns[1].name, "REML");
  const Table& trial = *tables("TrialTable").at(0);
  const Table& opt = *tables("OptSmooth").at(0);
  EXPECT_EQ(trial.columns[1].label, "REML");
  EXPECT_EQ(opt.columns[1].label, "REML");
  // The criterion and its sigma-hat below the usual rows; the choice's value
  // in OptSmooth is the criterion's, not GCV.
  const Table& fs = *tables("FitStatistics").at(0);
  // Other tests read GCV from row 6 of this table. The likelihood criterion adds rows 7 and 8
  // after it, so those positions don't shift.
  ASSERT_EQ(fs.rows.size(), 9u);
  EXPECT_EQ(fs.rows[6][0].text, "GCV");
  EXPECT_EQ(fs.rows[7][0].text, "REML Criterion");
  EXPECT_EQ(fs.rows[8][0].text, "REML Std Deviation");
  EXPECT_EQ(opt.rows[0][1].number, fs.rows[7][1].number);
  // At the REML choice sigma-hat by REML's definition is sqrt(RSS/tr(I - A)).
  EXPECT_NEAR(fs.rows[8][1].number, fs.rows[5][1].number, 1e-6 * fs.rows[5][1].number);
  const Call& g = *rec().graphs("CriterionPlot").at(0);
  EXPECT_NE(g.text(296).find("REML"), std::string::npos);  // its label names the criterion
}

TEST_F(Graphs, SmoothingAndParametricVariableMakeAContour) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=(contourfit);\n model y = z (x);\n"), 0);
  auto contours = rec().graphs("Contour");
  ASSERT_EQ(contours.size(), 1u);
  const Call& g = *contours[0];
  expect_graph_shape(g);
  // The parametric variable goes on the horizontal axis and the smoothing variable on the vertical
  // one, although the table lists the smoothing grid first.
  EXPECT_EQ(var(g, "_XRAW")->text, "z");
  EXPECT_EQ(var(g, "_YRAW")->text, "x");
  EXPECT_EQ(var(g, "_XGRID")->text, "_SGRID0");
  EXPECT_EQ(var(g, "_YGRID")->text, "_XGRID0");
  EXPECT_EQ(var(g, "_ZGRID")->text, "PGRID_OPT_LBD");
  EXPECT_EQ(var(g, "_SHOWOBS")->integer, 2);
  const Table& gs = *tables("graphStatistics").at(0);
  EXPECT_EQ(column_names(gs), (std::vector<std::string>{"_XGRID0", "_SGRID0", "PGRID_OPT_LBD"}));
  // 2601 is 51 x 51, from 50 steps in each variable. Row 51 * i + j holds step i of x and step j
  // of z, so row 1 is the first z step (0.12), row 51 the first x step (0.15), and row 2600 the
  // upper end of both.
  ASSERT_EQ(gs.rows.size(), 2601u);
  // Used rows: x from 0 to 7.5 (row 9 has no response, rows 3 and 5 no FREQ
  // statement here, so they count); z from 0 to 6. x varies slowest.
  EXPECT_EQ(gs.rows[0][0].number, 0.0);
  EXPECT_EQ(gs.rows[0][1].number, 0.0);
  EXPECT_NEAR(gs.rows[1][1].number, 6.0 / 50, 1e-15);
  EXPECT_NEAR(gs.rows[51][0].number, 7.5 / 50, 1e-15);
  EXPECT_NEAR(gs.rows[2600][0].number, 7.5, 1e-14);
  EXPECT_NEAR(gs.rows[2600][1].number, 6.0, 1e-14);
}

TEST_F(Graphs, ThreeVariablesHaveNoFitGraphAndResidualsListParametricFirst) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=(fit residuals residualbysmooth);\n"
                " model y = z (x w) / lognlambda=(-3 -2 -1 0 1 2);\n"),
            0);
  EXPECT_TRUE(rec().graphs("FitPlot").empty());
  EXPECT_TRUE(rec().graphs("Contour").empty());
  const Table& gs = *tables("graphStatistics").at(0);
  // The grid table lists the smoothing variables before the parametric one, the opposite of the
  // residual graphs below. With three variables its columns are still defined but it gets no rows.
  EXPECT_EQ(column_names(gs), (std::vector<std::string>{"_XGRID0", "_XGRID1", "_SGRID0"}));
  EXPECT_TRUE(gs.rows.empty());
  // Three ResidSmtPanelVar groups (z, x, w), each one 2 x 3 panel.
  auto by_lambda = rec().graphs("ResidByLambdaPanel");
  ASSERT_EQ(by_lambda.size(), 3u);
  const char* order[3] = {"z", "x", "w"};
  for (int v = 0; v < 3; ++v) {
    const Call& g = *by_lambda[static_cast<size_t>(v)];
    EXPECT_EQ(var(g, "_XVAR")->text, order[v]);
    EXPECT_EQ(var(g, "_NROWS")->integer, 2);
    EXPECT_EQ(var(g, "_NCOLS")->integer, 3);
    EXPECT_EQ(var(g, "_NPLOTS")->integer, 6);
  }
  const Call& panel = *rec().graphs("ResidPanel").at(0);
  EXPECT_EQ(var(panel, "_NPLOTS")->integer, 3);
  EXPECT_EQ(var(panel, "_XVAR1", true)->text, "z");
  EXPECT_EQ(var(panel, "_XVAR3", true)->text, "w");
  EXPECT_TRUE(var(panel, "_XVAR4", true)->none);
  EXPECT_EQ(var(panel, "_SHOWSMOOTH")->integer, 1);
  EXPECT_TRUE(var(panel, "_LOESS")->none);  // no SMOOTH suboption
  EXPECT_TRUE(var(panel, "_VELMARIKLBL")->none);
  EXPECT_EQ(rec().outline(),
            "[y [ResidSmtPanel [ResidSmtPanelVar ResidByLambdaPanel ] [ResidSmtPanelVar "
            "ResidByLambdaPanel ] [ResidSmtPanelVar ResidByLambdaPanel ] ] [ResidPanel ResidPanel "
            "] ] ");
}

TEST_F(Graphs, DiagnosticsStatisticsAndTheirGuards) {
  // panel and singles say which form of the diagnostics must appear. Asking for ALL together with
  // the unpacked form gives both, so the two are not exclusive.
  struct Case {
    const char* what;
    const char* data;
    const char* plots;
    bool panel, singles;
  } cases[] = {
      {"a smoothing fit, the panel", "curve", "plots(only)=diagnostics", true, false},
      {"exact data: RSS below the guard", "line", "plots(only)=diagnostics", true, false},
      {"unpacked without ALL", "curve", "plots(only)=diagnostics(unpack)", false, true},
      {"unpacked with ALL", "curve", "plots(only)=(all diagnostics(unpack))", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run(std::string("velmarik data=") + c.data + " " + c.plots + ";\n model y = (x);\n"),
              0);
    EXPECT_EQ(rec().graphs("DiagnosticsPanel").size(), c.panel ? 1u : 0u);
    for (const char* single :
         {"ResidualHistogram", "QQPlot", "ResidualByPredicted", "ObservedByPredicted", "RFPlot"})
      EXPECT_EQ(rec().graphs(single).size(), c.singles ? 1u : 0u) << single;
    if (c.singles) {
      const Call& obp = *rec().graphs("ObservedByPredicted").at(0);
      EXPECT_EQ(var_names(obp), (std::vector<std::string>{"_DEPNAME", "_DEPLABEL"}));
      EXPECT_EQ(obp.find(2829)->refs.size(), 1u);
    }
    // The eight statistics belong to the nested list of the panel, so a case without a panel has
    // nothing more to compare.
    if (!c.panel) continue;
    const Call& g = *rec().graphs("DiagnosticsPanel").at(0);
    expect_graph_shape(g);
    const auto stats = vmtest::pairs_of(g.find(174)->nested);
    ASSERT_EQ(stats.size(), 8u);
    const char* names[8] = {"_OBSERVATIONS", "_LOGLBD", "_PENALTY", "_RSS",
                            "_TRIMA",        "_DF",     "_RSD",     "_GCV"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(stats[static_cast<size_t>(i)].first, names[i]);
    EXPECT_EQ(stats[0].second.type, vm::kAttrObsInt);
    // Against the fit's statistics: n, log10(n lambda), penalty, RSS, T.
    const Table& fs = *tables("FitStatistics").at(0);
    // The number of observations comes from the rows used in the fit, not from the input: curve
    // has 16 rows, one without a response, which gives 15, and line gives 10.
    const double n = tables("OutputStatistics").at(0)->rows.size();
    EXPECT_EQ(stats[0].second.integer, static_cast<int64_t>(n));
    EXPECT_NEAR(stats[1].second.number, fs.rows[0][1].number, 1e-12);
    EXPECT_EQ(stats[2].second.number, fs.rows[1][1].number);
    // t is the trace of I - A, with the model's degrees of freedom as n - t. From it follow the
    // residual deviation sqrt(RSS / t) and GCV = n RSS / t^2, which are recomputed below from the
    // values shown in the same panel.
    const double rss = stats[3].second.number, t = stats[4].second.number;
    EXPECT_EQ(t, fs.rows[3][1].number);
    EXPECT_DOUBLE_EQ(stats[5].second.number, n - t);
    // For the exact line the rounding residue must be shown as a plain zero, hence the comparison
    // without a tolerance. The deviation derived from it is zero as well.
    if (std::string(c.data) == "line") {
      EXPECT_EQ(rss, 0.0);
      EXPECT_EQ(stats[6].second.number, 0.0);
    } else {
      EXPECT_GT(rss, 0.0);
      EXPECT_NEAR(stats[6].second.number, std::sqrt(rss / t), 1e-12);
      EXPECT_NEAR(stats[7].second.number, n * rss / (t * t), 1e-12 * n * rss / (t * t));
    }
  }
}

// The graph tables' rows are the observations of the fit: OutputStatistics
// against the OUT= data set, row for row, with the ID values.
TEST_F(Graphs, OutputStatisticsMatchesTheOutputDataSet) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=(residualbysmooth);\n"
                " model y = (x) / lognlambda=(-2 1);\n freq f;\n id name code;\n"
                " output out=fitted pred resid;\n"),
            0);
  const Table& os = *tables("OutputStatistics").at(0);
  // The ID columns follow the order of the ID statement, so id1 is the text variable name and id2
  // the numeric variable code. They push DepVar to index 3, which the indexes in the loop below
  // depend on.
  EXPECT_EQ(column_names(os), (std::vector<std::string>{"Obs", "id1", "id2", "DepVar", "x", "Pred",
                                                        "Residual", "_R_LAMBDA0", "_R_LAMBDA1"}));
  EXPECT_EQ(os.columns[1].column_template, "Id");
  EXPECT_EQ(os.columns[1].type, vmh::ods::kColText);
  EXPECT_EQ(os.columns[3].label, "Yd");
  EXPECT_EQ(os.columns[4].label, "Distance from the source");
  const Csv out = read_csv(dir_ / "fitted.csv");
  // OUT= keeps every input row, including those left out of the fit, so its row number is the
  // input row number. OutputStatistics holds the 13 fitted rows, and the used list maps one to the
  // other.
  ASSERT_EQ(out.rows.size(), 16u);
  // Rows without FREQ (3), with FREQ 0.5 (5) or without response (9) are not in the fit.
  std::vector<size_t> used;
  for (size_t r = 0; r < 16; ++r)
    if (r != 3 && r != 5 && r != 9) used.push_back(r);
  ASSERT_EQ(os.rows.size(), used.size());
  for (size_t k = 0; k < used.size(); ++k) {
    const auto& row = os.rows[k];
    const size_t r = used[k];
    // Obs counts the fitted rows from 1 and is not an input row number. Input row 6 follows the
    // skipped rows 3 and 5, so it is at k = 4 and has Obs 5, while its ID is still p6.
    EXPECT_EQ(row[0].integer, static_cast<int64_t>(k + 1));
    EXPECT_EQ(row[1].text, "p" + std::to_string(r));
    EXPECT_EQ(row[2].number, 100.0 + r);
    EXPECT_EQ(row[4].number, out.num(r, "x"));
    EXPECT_NEAR(row[5].number, out.num(r, "P_y"), 1e-9);
    EXPECT_NEAR(row[6].number, out.num(r, "R_y"), 1e-9);
    EXPECT_NEAR(row[3].number - row[5].number, row[6].number, 1e-12);
  }
}

// With responses missing on different rows each dependent has its own rows;
// with DISTANCE= merging, its fitted values are kept for every row of the group.
TEST_F(Graphs, OutputStatisticsPerDependent) {
  for (const char* distance : {"", " distance=0.1"}) {
    SCOPED_TRACE(*distance ? "merged points" : "distinct points");
    ASSERT_EQ(run(std::string("velmarik data=two plots(only)=(residuals);\n model y v = (x) /") +
                  distance + " lognlambda0=-1;\n output out=two_fit pred resid;\n"),
              0);
    const Csv out = read_csv(dir_ / "two_fit.csv");
    auto os = tables("OutputStatistics");
    // One table per dependent, in the order of the MODEL statement. There are no ID columns here,
    // so DepVar is at index 1, Pred at 3 and Residual at 4.
    ASSERT_EQ(os.size(), 2u);
    const char* deps[2] = {"y", "v"};
    for (int d = 0; d < 2; ++d) {
      const Table& t = *os[static_cast<size_t>(d)];
      size_t k = 0;
      // k moves on just for rows where this dependent has a response, which pairs each fitted row
      // with its own OUT= row. The check after the loop makes sure the table has no rows left
      // over.
      for (size_t r = 0; r < out.rows.size(); ++r) {
        if (std::isnan(out.num(r, deps[d]))) continue;
        ASSERT_LT(k, t.rows.size());
        EXPECT_EQ(t.rows[k][1].number, out.num(r, deps[d]));
        EXPECT_NEAR(t.rows[k][3].number, out.num(r, std::string("P_") + deps[d]), 1e-9);
        EXPECT_NEAR(t.rows[k][4].number, out.num(r, std::string("R_") + deps[d]), 1e-9);
        ++k;
      }
      EXPECT_EQ(k, t.rows.size());
    }
  }
}

// The grid predictions are the fitted curve: the same points scored with
// SCORE give the same values and limits.
TEST_F(Graphs, GridPredictionsMatchScoreAtTheSamePoints) {
  {
    // The enclosing block closes the stream before the step runs, so the whole file is on disk
    // when SCORE reads it.
    std::ofstream g(dir_ / "grid.csv");
    g << "x\n";
    // 17 significant digits let a double survive the trip through text unchanged. With the default
    // six digits the scored points would differ slightly from the grid.
    g.precision(17);
    // The grid covers the range of x in the fitted rows, 0 to 7.5, in 200 steps of 0.0375, and so
    // has 201 points.
    for (int i = 0; i < 201; ++i) g << 0.0 + i * (7.5 - 0.0) / 200 << "\n";
  }
  ASSERT_EQ(run("velmarik data=curve plots(only)=(fit(clm));\n model y = (x);\n"
                " score data=grid out=gridfit pred lclm uclm;\n"),
            0);
  const Table& gs = *tables("graphStatistics").at(0);
  EXPECT_EQ(column_names(gs),
            (std::vector<std::string>{"_XGRID0", "PGRID_OPT_LBD", "UCLM_OPT_LBD", "LCLM_OPT_LBD"}));
  const Csv s = read_csv(dir_ / "gridfit.csv");
  ASSERT_EQ(gs.rows.size(), 201u);
  ASSERT_EQ(s.rows.size(), 201u);
  for (size_t r = 0; r < 201; r += 10) {
    EXPECT_NEAR(gs.rows[r][0].number, s.num(r, "x"), 1e-12);
    EXPECT_NEAR(gs.rows[r][1].number, s.num(r, "P_y"), 1e-9);
    EXPECT_NEAR(gs.rows[r][2].number, s.num(r, "UCLM_y"), 1e-7);
    EXPECT_NEAR(gs.rows[r][3].number, s.num(r, "LCLM_y"), 1e-7);
  }
  const Call& fit = *rec().graphs("FitPlot").at(0);
  expect_graph_shape(fit);
  EXPECT_EQ(var(fit, "_CIFLAG")->integer, 1);
  EXPECT_EQ(var(fit, "_UCLM")->text, "UCLM_OPT_LBD");
  EXPECT_EQ(var(fit, "_CONFLABEL")->text, "95% Confidence Limits");
}

TEST_F(Graphs, ScoreTablesPlotsAndPanel) {
  ASSERT_EQ(run("velmarik data=curve plots(only)=(score scorepanel);\n model y = (x);\n"
                " score data=s1 out=o1 pred lclm uclm;\n score data=s2 out=o2 lclm;\n"
                " score data=s1 out=o3;\n"),
            0);
  auto st = tables("ScoreStatistics");
  ASSERT_EQ(st.size(), 3u);  // made once, used by the plots and the panel
  // The number at the end of the column names is the index of the SCORE statement from 0, so the
  // second statement's table ends in 1. All four columns exist even though this statement asks for
  // the lower limit alone.
  EXPECT_EQ(column_names(*st[1]),
            (std::vector<std::string>{"_SSmt1", "_SPred1", "_SUCLM1", "_SLCLM1"}));
  const Csv o1 = read_csv(dir_ / "o1.csv");
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(st[0]->rows[r][0].number, o1.num(r, "x"));
    EXPECT_NEAR(st[0]->rows[r][1].number, o1.num(r, "P_y"), 1e-12);
    EXPECT_NEAR(st[0]->rows[r][2].number, o1.num(r, "UCLM_y"), 1e-9);
    EXPECT_NEAR(st[0]->rows[r][3].number, o1.num(r, "LCLM_y"), 1e-9);
  }
  for (size_t r = 0; r < 2; ++r) EXPECT_TRUE(st[1]->rows[r][2].missing());  // LCLM only
  auto plots = rec().graphs("ScorePlot");
  ASSERT_EQ(plots.size(), 3u);
  for (const Call* g : plots) expect_graph_shape(*g);
  // The flag is 1 for the statement that asks for both limits and 0 for the one that asks for the
  // lower limit alone.
  EXPECT_EQ(var(*plots[0], "_CLMFLAG")->integer, 1);
  EXPECT_EQ(var(*plots[1], "_CLMFLAG")->integer, 0);
  EXPECT_EQ(var(*plots[1], "_DNAME")->text, "WORK.S2");
  EXPECT_EQ(plots[2]->find(2829)->refs.at(0), st[2]->ref);
  auto panels = rec().graphs("ScorePanel");
  ASSERT_EQ(panels.size(), 1u);
  const Call& p = *panels[0];
  expect_graph_shape(p);
  // One panel call refers to all three score tables, and each slot picks its data by column name.
  // This is why the names carry the statement's index: slot 2 reads _SSmt1 from the second table.
  EXPECT_EQ(p.find(2829)->refs.size(), 3u);
  EXPECT_EQ(var(p, "_NROWS")->integer, 2);
  EXPECT_EQ(var(p, "_NCOLS")->integer, 2);
  EXPECT_EQ(var(p, "_NPLOTS")->integer, 3);
  EXPECT_EQ(p.text(310), "Score Panel 1");
  EXPECT_EQ(var(p, "_XVAR2", true)->text, "_SSmt1");
  EXPECT_EQ(var(p, "_CLMFLAG1", true)->integer, 1);
  EXPECT_EQ(var(p, "_CLMFLAG4", true)->integer, 0);
  EXPECT_TRUE(var(p, "_DNAME4", true)->none);
  EXPECT_TRUE(var(p, "_UPPER4", true)->none);
  EXPECT_EQ(rec().outline(),
            "[y [ScorePlots ScorePlot ScorePlot ScorePlot ] [ScorePanel ScorePanel ] ] ");
}

// Every allocation of a step with all graphs, the graphics pass's among them,
// can fail: the step then ends with a failing code, never through a write to
// a missing buffer.
TEST_F(Graphs, AllocationFailuresEndTheStepCleanly) {
  const std::string program =
      "velmarik data=curve plots=all;\n model y = (x) / lognlambda=(-2 0 1);\n"
      " score data=s1 out=o4 lclm uclm;\n";
  // The program must first succeed with no forced failure, so that the failing codes in the loop
  // can be put down to the failed allocation.
  ASSERT_EQ(run(program), 0);
  int failures = 0;
  bool last_reported = false;
  // Each round fails the allocation with number n and runs the whole step again. Once n is beyond
  // the last allocation nothing fails, the step returns 0 and the loop ends; the bound of 400
  // keeps it finite if that never happens.
  for (int n = 1; n < 400; ++n) {
    const int rc = run(program, std::to_string(n));
    if (rc == 0) break;
    ++failures;
    // 1016 from the module (message 45) or the host; a grid prediction that
    // could not get memory is left missing, and the host fails the step.
    ASSERT_TRUE(rc == 1016 || rc == 1012) << "allocation " << n << ": code " << rc;
    // Overwritten in each failing round, so after the loop it describes the last allocation that
    // could fail.
    last_reported = rc == 1016 && host_->issued(638, 45);
  }
  // If the forced failures had no effect, the first round would return 0 and the loop would end
  // having tested nothing. A minimum count rules that out.
  EXPECT_GT(failures, 10);
  // The last allocations of the step are the graphics pass's work buffers.
  EXPECT_TRUE(last_reported);
}

}  // namespace
