// The user guide and the README cannot go stale: every program in them runs
// against the bundled example data, the statement reference documents every
// statement and option of the grammar, the message reference every message of
// the catalog, and `velmarik help` prints the statement reference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/grammar_tables.h"
#include "statements/grammar.h"

namespace fs = std::filesystem;

namespace {

// Initialised in the order they stand, so kSource must stay above kGuide, which is built from it.
// The documents, examples and catalog are read from this source tree when the tests run, not when
// they are compiled.
const fs::path kSource = VELMARIK_SOURCE_DIR;
const fs::path kGuide = kSource / "docs" / "guide";

// A file that cannot be opened gives an empty string and no error. Tests that compare what was
// read therefore need a lower bound on its size, or a wrong path would pass as "nothing to
// complain about".
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A newline at the end of the text adds no empty last line: "a\n\nb\n" gives "a", "" and "b". A
// carriage return would stay on the line, and an info string "vmk\r" would then no longer equal
// "vmk".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Programs of the guide ---------------------------------------------------

struct Block {
  std::string where;  // file:line of the opening fence
  std::string info;   // the fence's info string
  std::string text;
};

// GoogleTest finds this overload by argument lookup and shows a block as its location instead of a
// dump of its bytes.
void PrintTo(const Block& b, std::ostream* os) { *os << b.where; }

// Both loops advance the same index. The inner one stops on the closing fence and the outer ++i
// steps past it, so a closing fence is not taken for the opening of another block. A fence counts
// only at the start of a line, and one left open runs to the end of the file.
std::vector<Block> fenced_blocks(const fs::path& file) {
  std::vector<Block> out;
  std::vector<std::string> lines = lines_of(read_text(file));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    // The index counts from 0 and editors from 1: a fence at lines[11] of README.md is reported as
    // "README.md:12". A bare fence gives an empty info string.
    Block b{file.filename().string() + ":" + std::to_string(i + 1), lines[i].substr(3), ""};
    for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) b.text += lines[i] + "\n";
    out.push_back(b);
  }
  return out;
}

std::vector<fs::path> documents() {
  std::vector<fs::path> docs = {kSource / "README.md"};
  for (const auto& e : fs::directory_iterator(kGuide))
    if (e.path().extension() == ".md") docs.push_back(e.path());
  // The order of a directory iteration is unspecified, so the pages are sorted to give the tests a
  // steady order. Sorting starts after the first element to keep the README in front.
  std::sort(docs.begin() + 1, docs.end());
  return docs;
}

std::vector<Block> programs() {
  std::vector<Block> out;
  for (const fs::path& d : documents())
    for (const Block& b : fenced_blocks(d))
      if (b.info == "vmk") out.push_back(b);
  return out;
}

struct Outcome {
  // The exit status, or 128 plus the signal number if the command was killed: signal 11 gives 139.
  int status;
  std::string out, err;
};

// Runs the command in `dir` with standard output and error in files.
Outcome run_velmarik(const fs::path& dir, const std::vector<std::string>& args,
                     const std::string& columns = "", const std::function<void()>& in_child = {}) {
  std::vector<std::string> argv_s = {VELMARIK_EXE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!columns.empty()) setenv("COLUMNS", columns.c_str(), 1);
    if (in_child) in_child();
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_text(out), read_text(err)};
}

// The process id keeps test processes running at the same time apart. Within one process the same
// tag gives the same path, and whatever is there is deleted, so a tag must not be used again while
// its folder is still needed.
fs::path fresh_dir(const std::string& tag) {
  fs::path dir =
      fs::temp_directory_path() / ("velmarik-docs-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class GuideProgram : public ::testing::TestWithParam<Block> {};

// Each program runs in a fresh folder (its WORK library) that holds a link to
// the bundled examples, as a user's folder beside the examples would.
TEST_P(GuideProgram, RunsWithoutErrors) {
  const Block& b = GetParam();
  SCOPED_TRACE(b.where + "\n" + b.text);
  fs::path dir = fresh_dir("program");
  // remove_all deletes the link and does not follow it, so the clean-up at the end leaves the
  // bundled examples alone.
  fs::create_directory_symlink(kSource / "examples", dir / "examples");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(dir / "program.vmk") << b.text;
  Outcome r = run_velmarik(dir, {"run", "program.vmk", "--module", VELMARIK_MODULE});
  EXPECT_EQ(r.status, 0) << r.err;
  // Checked besides the status, so that an error in the log fails the test even if the command
  // exits with 0.
  EXPECT_EQ(r.err.find("ERROR "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fit Statistics"), std::string::npos) << "no fit in the listing";
  fs::remove_all(dir);
}

// GoogleTest accepts only letters, digits and underscores here, and names must be unique:
// "README.md:12" becomes "README_md_12". The line number keeps the blocks of one file apart.
std::string block_name(const ::testing::TestParamInfo<Block>& info) {
  std::string s = info.param.where;
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Docs, GuideProgram, ::testing::ValuesIn(programs()), block_name);

// A program shown without the `vmk` mark would escape the test above.
TEST(Guide, EveryProgramIsMarkedToRun) {
  // Matches `run;` in any case as the first word of a line, blanks allowed, so "  RUN ;" counts
  // and "rerun;" does not. The \n alternative finds it on later lines without relying on ^
  // matching there.
  const std::regex run_statement(R"((^|\n)\s*run\s*;)", std::regex::icase);
  size_t marked = 0;
  for (const fs::path& d : documents())
    for (const Block& b : fenced_blocks(d)) {
      if (b.info == "vmk") {
        ++marked;
        continue;
      }
      EXPECT_FALSE(std::regex_search(b.text, run_statement))
          << b.where << " holds a program; mark its fence ```vmk so that it is run";
    }
  // Guards against an empty pass: if the documents were not found or the fences not recognised,
  // the loops above would have nothing to check.
  EXPECT_GE(marked, 5u);
}

// The README's install step gives a command that finds its module and catalog
// from its own location and runs the README's first program from the
// installed examples, with nothing of the build tree on its way.
TEST(Install, InstalledCommandRunsTheReadmeProgram) {
  fs::path prefix = fresh_dir("install");
  const std::string install = std::string("\"") + VELMARIK_CMAKE + "\" --install \"" +
                              VELMARIK_BINARY_DIR + "\" --prefix \"" + prefix.string() + "\" > \"" +
                              (prefix / "install.log").string() + "\" 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << read_text(prefix / "install.log");
  // The installed tree moves as a whole.
  fs::path moved = prefix.string() + "-moved";
  fs::remove_all(moved);
  fs::rename(prefix, moved);

  std::vector<Block> readme = fenced_blocks(kSource / "README.md");
  auto first =
      std::find_if(readme.begin(), readme.end(), [](const Block& b) { return b.info == "vmk"; });
  ASSERT_NE(first, readme.end());
  fs::path share = moved / "share" / "velmarik";
  std::ofstream(share / "first.vmk") << first->text;
  const std::string exe = (moved / "bin" / "velmarik").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(share.c_str()) != 0) _exit(127);
    int o = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execl(exe.c_str(), exe.c_str(), "run", "first.vmk", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  const std::string err = read_text(share / "stderr.txt");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
  EXPECT_EQ(err.find("catalog"), std::string::npos) << err;
  EXPECT_NE(err.find("NOTE 210-27"), std::string::npos) << err;  // texts from the catalog
  EXPECT_NE(read_text(share / "stdout.txt").find("Fit Statistics"), std::string::npos);
  EXPECT_TRUE(fs::exists(share / "grid_pred.csv"));
  // The guide is where getting-started says it is installed.
  EXPECT_NE(read_text(kGuide / "getting-started.md").find("`PREFIX/share/doc/velmarik`"),
            std::string::npos);
  for (const auto& e : fs::directory_iterator(kGuide))
    EXPECT_TRUE(fs::exists(moved / "share" / "doc" / "velmarik" / e.path().filename()))
        << e.path().filename();
  fs::remove_all(moved);
}

// ---- Commands of the guide -------------------------------------------------------

// Every `velmarik run examples/...` line of the guide runs as shown from a
// folder beside the examples; a comment line `# FILE: HEADER` after it gives
// the first line of a file the command writes.
TEST(Guide, CommandsRunAsShown) {
  size_t commands = 0;
  for (const fs::path& d : documents()) {
    const std::vector<std::string> lines = lines_of(read_text(d));
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string prefix = "    velmarik run examples/";
      if (lines[i].rfind(prefix, 0) != 0) continue;
      ++commands;
      SCOPED_TRACE(d.filename().string() + ":" + std::to_string(i + 1) + ": " + lines[i]);
      fs::path dir = fresh_dir("command");
      fs::create_directory_symlink(kSource / "examples", dir / "examples");
      std::istringstream words(lines[i]);
      std::vector<std::string> args;
      for (std::string w; words >> w;) args.push_back(w);
      args.erase(args.begin());  // the command's own name
      args.insert(args.end(), {"--module", VELMARIK_MODULE});
      Outcome r = run_velmarik(dir, args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("ERROR "), std::string::npos) << r.err;
      for (size_t k = i + 1; k < lines.size() && lines[k].rfind("    # ", 0) == 0; ++k) {
        const std::string note = lines[k].substr(6);
        const size_t colon = note.find(": ");
        ASSERT_NE(colon, std::string::npos) << lines[k];
        const std::vector<std::string> got = lines_of(read_text(dir / note.substr(0, colon)));
        ASSERT_FALSE(got.empty()) << note.substr(0, colon) << " was not written";
        EXPECT_EQ(got[0], note.substr(colon + 2));
      }
      fs::remove_all(dir);
    }
  }
  EXPECT_GE(commands, 1u);
}

// ---- Statements of the guide checked by a run ---------------------------------

// The value printed after `label` in a listing (the last word of its line).
double listed(const std::string& listing, const std::string& label) {
  for (const std::string& line : lines_of(listing)) {
    const size_t at = line.find(label);
    if (at == std::string::npos) continue;
    std::istringstream rest(line.substr(at + label.size()));
    double v = NAN;
    if (rest >> v) return v;
  }
  ADD_FAILURE() << "no row " << label << " in the listing";
  return NAN;
}

// The rows of a CSV file without quotes, as fields.
std::vector<std::vector<std::string>> csv_rows(const fs::path& file) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines_of(read_text(file))) {
    std::vector<std::string> fields(1);
    for (char c : line)
      if (c == ',')
        fields.emplace_back();
      else
        fields.back().push_back(c);
    rows.push_back(fields);
  }
  return rows;
}

struct Claim {
  const char* doc;     // the page that states it
  const char* phrase;  // words of the page that make the statement
  const char* program;
  std::vector<std::pair<std::string, std::string>> files;
  std::function<void()> in_child;  // limits of the run
  std::function<void(const Outcome&, const fs::path&)> check;
};

// x = 1 ... n with a wiggle: enough rows for an output of several KB.
std::string many_points(int n) {
  std::string text = "x,y\n";
  for (int i = 1; i <= n; ++i)
    text += std::to_string(i) + "," + std::to_string(i % 7 + i / 10) + "\n";
  return text;
}

const char* kSevenPoints = "x,y\n1,1.2\n2,1.9\n3,3.4\n4,3.6\n5,5.3\n6,5.8\n7,7.4\n";

std::vector<Claim> claims() {
  std::vector<Claim> out;
  // The limits use the normal quantile, not a t quantile with Tr(I-A) degrees
  // of freedom: with DF=4 on 7 points t(3) would give 3.18.
  out.push_back({"output.md",
                 "z = Φ⁻¹(1 − ALPHA/2) the\nquantile of the normal distribution (1.959964",
                 "velmarik data=pts; model y = (x) / df=4; output out=o pred std lclm uclm; run;",
                 {{"pts.csv", kSevenPoints}},
                 {},
                 [](const Outcome& r, const fs::path& dir) {
                   EXPECT_EQ(r.status, 0) << r.err;
                   auto rows = csv_rows(dir / "o.csv");
                   ASSERT_EQ(rows.size(), 8u);
                   ASSERT_EQ(rows[0], (std::vector<std::string>{"x", "y", "P_y", "StD_y", "LCLM_y",
                                                                "UCLM_y"}));
                   for (size_t i = 1; i < rows.size(); ++i) {
                     const double p = std::stod(rows[i][2]), sd = std::stod(rows[i][3]);
                     ASSERT_GT(sd, 0);
                     // Φ⁻¹(0.975), the published value.
                     EXPECT_NEAR((p - std::stod(rows[i][4])) / sd, 1.959963984540054, 1e-9);
                     EXPECT_NEAR((std::stod(rows[i][5]) - p) / sd, 1.959963984540054, 1e-9);
                   }
                 }});
  // DF= is the whole trace of A, the polynomial part included.
  out.push_back({"examples.md",
                 "(4.0000 here): it counts the polynomial\npart too",
                 "library ex 'examples/surface';\nvelmarik data=ex.hills(keep=x1 x2 height);\n"
                 "model height = x2 (x1) / df=4; output out=partial pred resid; run;",
                 {},
                 {},
                 [](const Outcome& r, const fs::path&) {
                   EXPECT_EQ(r.status, 0) << r.err;
                   EXPECT_NEAR(listed(r.out, "Model DF"), 4.0, 5e-5);
                   EXPECT_EQ(listed(r.out, "Dimension of Polynomial Space"), 3);
                 }});
  // The search is not bounded by the list: the chosen value lies outside it.
  out.push_back({"smoothing.md",
                 "here log10(nλ) = -0.97, outside the list",
                 "library ex 'examples/replicates';\nvelmarik data=ex.doses;\n"
                 "model response = (dose) / lognlambda=(-6 to -1 by 1); freq count; run;",
                 {},
                 {},
                 [](const Outcome& r, const fs::path&) {
                   EXPECT_EQ(r.status, 0) << r.err;
                   const double chosen =
                       listed(r.out.substr(r.out.find("Fit Statistics")), "Log10(n*Lambda)");
                   EXPECT_GT(chosen, -1.0);
                   EXPECT_NEAR(chosen, -0.97, 0.005);
                 }});
  // A step whose only failures are fits of BY groups writes every group.
  out.push_back({"messages.md",
                 "Its output\n  data sets replace their previous versions",
                 "velmarik data=two; by g; model y = (x); output out=o pred; run;",
                 {{"two.csv", "g,x,y\n1,1,1\n1,1,2\n2,1,1\n2,2,2\n2,3,4\n"}, {"o.csv", "old\n1\n"}},
                 {},
                 [](const Outcome& r, const fs::path& dir) {
                   EXPECT_EQ(r.status, 1);
                   EXPECT_NE(r.err.find("ERROR 129-67: 1 of 2 BY groups failed"), std::string::npos)
                       << r.err;
                   EXPECT_EQ(r.err.find("210-30"), std::string::npos) << r.err;
                   auto rows = csv_rows(dir / "o.csv");
                   ASSERT_EQ(rows.size(), 6u);
                   EXPECT_EQ(rows[1][3], "");  // the failed group: missing statistics
                   EXPECT_NE(rows[3][3], "");
                 }});
  // A step that ends with an error of its own replaces nothing.
  out.push_back(
      {"messages.md",
       "none of its output data sets is replaced; WARNING\n  210-30",
       "velmarik data=two; by g; model y = (x); output out=o pred; run;",
       {{"two.csv", "g,x,y\n2,1,1\n2,2,2\n2,3,4\n1,1,1\n1,2,2\n1,3,4\n"}, {"o.csv", "old\n1\n"}},
       {},
       [](const Outcome& r, const fs::path& dir) {
         EXPECT_EQ(r.status, 1);
         EXPECT_NE(r.err.find("ERROR 210-21"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("WARNING 210-30"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("failed with code 1008"), std::string::npos) << r.err;
         EXPECT_EQ(read_text(dir / "o.csv"), "old\n1\n");
       }});
  // A full disk is a data set failure (code 1008); no output is replaced.
  out.push_back({"messages.md",
                 "a data set that cannot be read or written, a full disk",
                 "velmarik data=two; model y = (x); output out=o pred; "
                 "score data=two out=s pred; run;",
                 {{"two.csv", many_points(200)}, {"o.csv", "old\n1\n"}, {"s.csv", "old\n2\n"}},
                 [] {
                   // Files beyond 1 KB cannot be written: a disk full for this run.
                   signal(SIGXFSZ, SIG_IGN);
                   rlimit lim{1024, 1024};
                   setrlimit(RLIMIT_FSIZE, &lim);
                 },
                 [](const Outcome& r, const fs::path& dir) {
                   EXPECT_EQ(r.status, 1);
                   EXPECT_NE(r.err.find("ERROR 210-23"), std::string::npos) << r.err;
                   EXPECT_NE(r.err.find("failed with code 1008"), std::string::npos) << r.err;
                   EXPECT_EQ(read_text(dir / "o.csv"), "old\n1\n");
                   EXPECT_EQ(read_text(dir / "s.csv"), "old\n2\n");
                 }});
  return out;
}

// Out of memory inside a BY group, for every allocation of the step in turn
// (FAILALLOC=1, 2, ...): OUT= stays as it was, WARNING 210-30 says so, and a
// summary of failed groups, when there is one, says that nothing was
// replaced (129-76) instead of placing their observations in the output data
// sets (129-67).
TEST(Guide, OutOfMemoryInAGroupReplacesNothingAndSaysSo) {
  const std::string flat =
      std::regex_replace(read_text(kGuide / "messages.md"), std::regex("\\s+"), " ");
  EXPECT_NE(flat.find("ERROR 129-76 (not 129-67) counts them"), std::string::npos);
  fs::path dir = fresh_dir("oom");
  std::ofstream(dir / "two.csv") << "g,x,y\n1,1,1\n1,2,2\n1,3,4\n2,1,1\n2,2,2\n2,3,4\n2,4,3\n";
  std::ofstream(dir / "program.vmk")
      << "velmarik data=two; by g; model y = (x); output out=o pred; run;\n";
  int in_group = 0, summaries = 0;
  for (int n = 1; n < 1000; ++n) {
    std::ofstream(dir / "o.csv") << "old\n1\n";
    Outcome r = run_velmarik(dir, {"run", "program.vmk", "--module", VELMARIK_MODULE, "--set",
                                   "FAILALLOC=" + std::to_string(n)});
    if (r.err.find("NOTE 129-12") == std::string::npos) break;  // past the last allocation
    if (r.err.find("ERROR 638-45: Out of memory. (BY group") == std::string::npos) continue;
    ++in_group;
    SCOPED_TRACE("FAILALLOC=" + std::to_string(n));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("WARNING 210-30: Data set WORK.O is not replaced"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("129-67"), std::string::npos) << r.err;
    if (r.err.find("ERROR 129-76: 1 of 2 BY groups failed") != std::string::npos) ++summaries;
    EXPECT_NE(r.err.find("failed with code 1016"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir / "o.csv"), "old\n1\n");
  }
  EXPECT_GT(in_group, 0) << "no allocation inside a BY group was made to fail";
  EXPECT_GT(summaries, 0) << "no run summed up its failed groups";
  fs::remove_all(dir);
}

TEST(Guide, StatementsHoldWhenRun) {
  for (const Claim& c : claims()) {
    SCOPED_TRACE(std::string(c.doc) + ": " + c.phrase);
    // The page says it (line breaks of the page may fall anywhere).
    auto flat = [](std::string t) {
      std::replace(t.begin(), t.end(), '\n', ' ');
      return std::regex_replace(t, std::regex(" +"), " ");
    };
    EXPECT_NE(flat(read_text(kGuide / c.doc)).find(flat(c.phrase)), std::string::npos)
        << "the guide no longer says this; update the claim with the page";
    fs::path dir = fresh_dir("claim");
    fs::create_directory_symlink(kSource / "examples", dir / "examples");
    for (const auto& [name, text] : c.files) std::ofstream(dir / name) << text;
    std::ofstream(dir / "program.vmk") << c.program << "\n";
    Outcome r =
        run_velmarik(dir, {"run", "program.vmk", "--module", VELMARIK_MODULE}, "", c.in_child);
    c.check(r, dir);
    fs::remove_all(dir);
  }
}

// ---- Message reference ---------------------------------------------------------

TEST(Guide, MessageReferenceListsExactlyTheCatalog) {
  std::set<std::string> catalog;
  for (const auto& e : fs::directory_iterator(kSource / "catalog")) {
    if (e.path().extension() != ".msg") continue;
    for (const std::string& line : lines_of(read_text(e.path()))) {
      std::istringstream in(line);
      std::string group, number;
      // Skips empty lines, comments and lines with fewer than two words. A line starting "210 27"
      // gives the id "210-27".
      if (line.empty() || line[0] == '#' || !(in >> group >> number)) continue;
      catalog.insert(group + "-" + number);
    }
  }
  // If the catalog could not be read, both sets might be empty and agree with each other.
  ASSERT_GT(catalog.size(), 100u);
  std::set<std::string> documented;
  // Takes rows whose first column is an id, such as "| 210-27 |", and so passes over the header
  // and separator rows of the tables.
  const std::regex row(R"(^\| (\d+-\d+) \|)");
  for (const std::string& line : lines_of(read_text(kGuide / "messages.md"))) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    EXPECT_TRUE(documented.insert(m[1]).second) << m[1] << " is documented twice";
  }
  for (const std::string& id : catalog)
    EXPECT_TRUE(documented.count(id))
        << "message " << id << " is in catalog/ but not in docs/guide/messages.md: add a row"
        << " with its cause and what to do";
  for (const std::string& id : documented)
    EXPECT_TRUE(catalog.count(id))
        << "docs/guide/messages.md documents " << id << ", which catalog/ does not have";
}

// ---- Statement reference -------------------------------------------------------

// The reference's sections by heading.
std::map<std::string, std::string> reference_sections() {
  std::map<std::string, std::string> out;
  // Points into a value of the map, which stays valid because std::map does not move its elements
  // on insertion. While it is null, the text before the first heading is dropped.
  std::string* cur = nullptr;
  for (const std::string& line : lines_of(read_text(kGuide / "statements.md"))) {
    // The blank after the second # keeps "### " subheadings inside their section. The heading line
    // itself becomes part of the text, which the help test relies on when it compares output.
    if (line.rfind("## ", 0) == 0) cur = &out[line.substr(3)];
    if (cur) *cur += line + "\n";
  }
  return out;
}

// Codes count from 1, so 0, which the tables use for "none", must not be passed. Each text is
// stored as a length byte followed by its characters: 5 and then MODEL gives "MODEL".
std::string keyword_text(const vm::ParseEnv& env, int code) {
  const uint8_t* p = env.keyword_texts + env.keyword_offsets[code - 1];
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// Finds the word where no letter, digit or underscore touches it: OUT is found in "OUT=" but not
// in "OUTPUT" or "OUT_X". After a rejected hit the search goes on one character further. Case
// matters.
bool has_word(const std::string& text, const std::string& word) {
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool left = at == 0 || !word_char(text[at - 1]);
    bool right = at + word.size() >= text.size() || !word_char(text[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

// Every keyword of the options (with sub-options, choices and visible aliases)
// must appear in the section, hidden aliases (marked '$') excepted.
void expect_options(const vm::ParseEnv& env, const vm::OptionDef* opts, int n,
                    const std::map<std::string, std::string>& sections,
                    const std::string& section) {
  auto it = sections.find(section);
  // Leaves this call only, so the caller goes on and one run can report several missing sections.
  ASSERT_NE(it, sections.end()) << "docs/guide/statements.md has no section ## " << section;
  for (int i = 0; i < n; ++i) {
    const vm::OptionDef& o = opts[i];
    std::vector<int> words = {o.keyword};
    for (int16_t a : o.aliases)
      if (a) words.push_back(a);
    for (int w : words) {
      std::string kw = keyword_text(env, w);
      if (kw.back() == '$') continue;
      EXPECT_TRUE(has_word(it->second, kw)) << kw << " is not documented under ## " << section;
    }
    // The requests of PLOTS have a section of their own.
    const std::string inner = o.kind == vm::kValPlots ? keyword_text(env, o.keyword) : section;
    // Nested options are looked up in the section of their parent, except below PLOTS. The
    // recursion ends at options with neither table.
    if (o.subs) expect_options(env, o.subs, o.n_subs, sections, inner);
    if (o.globals) expect_options(env, o.globals, o.n_globals, sections, inner);
  }
}

TEST(Guide, StatementReferenceCoversTheGrammar) {
  const vm::ParseEnv& env = vm::parse_env_template();
  auto sections = reference_sections();
  for (int s = 0; s < env.n_statements; ++s) {
    const vm::StatementDef& st = env.statements[s];
    const std::string name = keyword_text(env, st.keyword);
    expect_options(env, st.options, st.n_options, sections, name);
    for (int e = 0; e < st.n_elements; ++e)
      for (int kw : {st.elements[e].item_modifier, st.elements[e].list_modifier}) {
        // Zero means that the element has no such modifier.
        if (kw == 0) continue;
        EXPECT_TRUE(has_word(sections.at(name), keyword_text(env, kw)))
            << keyword_text(env, kw) << " is not documented under ## " << name;
      }
  }
  // The host's own statements and the data set options.
  for (const char* host : {"LIBRARY", "RUN", "DATA SET OPTIONS"})
    EXPECT_TRUE(sections.count(host)) << "no section ## " << host;
  // Indexing a missing section creates an empty one, so the search then fails as an ordinary
  // expectation instead of throwing.
  for (const char* opt : {"KEEP=", "DROP=", "RENAME=", "LABEL="})
    EXPECT_NE(sections["DATA SET OPTIONS"].find(opt), std::string::npos) << opt;
}

// ---- velmarik help ---------------------------------------------------------------

// Columns a line takes on a terminal (UTF-8; combining marks take none).
size_t columns_of(const std::string& line) {
  size_t w = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const bool combining = c == 0xCC || (c == 0xCD && i + 1 < line.size() &&
                                         static_cast<unsigned char>(line[i + 1]) < 0xB0);
    if ((c & 0xC0) != 0x80 && !combining) ++w;
  }
  return w;
}

// The printable characters of a text, sorted: equal for a text and its
// rewrapping, whatever the line breaks and column padding.
std::string character_bag(const std::string& text) {
  std::string bag;
  for (const std::string& line : lines_of(text)) {
    if (line.find_first_not_of("|-: ") == std::string::npos) continue;  // table rules
    for (size_t i = line.rfind("## ", 0) == 0 ? 3 : 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') continue;
      if (line[i] != ' ' && line[i] != '`' && line[i] != '|') bag.push_back(line[i]);
    }
  }
  std::sort(bag.begin(), bag.end());
  return bag;
}

// A section printed for a terminal: every line within its width, no table
// row or Markdown mark left, every character of the section kept, and the
// cells of a column starting at one position.
TEST(Help, PrintsEachSectionForTheTerminalWidth) {
  fs::path dir = fresh_dir("help-width");
  const auto sections = reference_sections();
  for (const std::string width : {"60", "80", "132"})
    for (const auto& [name, text] : sections) {
      SCOPED_TRACE(name + " at " + width + " columns");
      std::string want = text;
      Outcome r = run_velmarik(dir, {"help", name}, width);
      ASSERT_EQ(r.status, 0) << r.err;
      for (const std::string& line : lines_of(r.out)) {
        EXPECT_LE(columns_of(line), std::stoul(width)) << line;
        EXPECT_NE(line.rfind("|", 0), 0u) << line;
        EXPECT_EQ(line.find('`'), std::string::npos) << line;
      }
      // The rule lines under table headers are the only characters added.
      std::string out_without_rules;
      for (const std::string& line : lines_of(r.out))
        if (line.find_first_not_of("- ") != std::string::npos) out_without_rules += line + "\n";
      EXPECT_EQ(character_bag(out_without_rules), character_bag(want));
    }
  // In MODEL's option table the type column starts at one position.
  Outcome model = run_velmarik(dir, {"help", "model"}, "100");
  std::set<size_t> type_at;
  for (const std::string& line : lines_of(model.out))
    for (const char* option : {"  DF=", "  M=", "  ALPHA=", "  NOINT"})
      if (line.rfind(option, 0) == 0) type_at.insert(line.find_first_not_of(' ', strlen(option)));
  EXPECT_EQ(type_at.size(), 1u) << model.out;
  fs::remove_all(dir);
}

TEST(Help, ListsEveryStatementAndFindsItsSection) {
  fs::path dir = fresh_dir("help");
  const auto sections = reference_sections();
  Outcome list = run_velmarik(dir, {"help"}, "72");
  EXPECT_EQ(list.status, 0);
  for (const auto& [name, text] : sections)
    EXPECT_TRUE(has_word(list.out, name)) << name << " missing from `velmarik help`";
  for (const std::string& line : lines_of(list.out)) EXPECT_LE(columns_of(line), 72u) << line;

  struct Case {
    std::vector<std::string> args;
    std::string section;
  };
  const Case cases[] = {
      {{"help", "model"}, "MODEL"},
      {{"help", "ScOrE"}, "SCORE"},
      {{"help", "plots"}, "PLOTS"},
      {{"help", "data", "set", "options"}, "DATA SET OPTIONS"},
      {{"help", "data"}, "DATA SET OPTIONS"},
  };
  for (const Case& c : cases) {
    Outcome r = run_velmarik(dir, c.args);
    EXPECT_EQ(r.status, 0) << c.section;
    EXPECT_EQ(lines_of(r.out).at(0), c.section);
    EXPECT_EQ(character_bag(r.out), character_bag(sections.at(c.section))) << c.section << ":\n"
                                                                           << r.out;
  }

  Outcome unknown = run_velmarik(dir, {"help", "modle"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.out.empty());
  EXPECT_NE(unknown.err.find("MODLE"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("MODEL"), std::string::npos) << unknown.err;
  fs::remove_all(dir);
}

}  // namespace
