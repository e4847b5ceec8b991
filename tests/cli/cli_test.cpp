// The `velmarik` command run as a user runs it, with a stand-in module: exit
// statuses, usage errors, and steps that trap or run out of memory.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/dataset/table.h"

namespace {

namespace fs = std::filesystem;

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vm_cli_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }

  // Runs velmarik with `args` (already quoted as needed) and the environment
  // settings `env` ("NAME=VALUE ..."); returns the exit status and keeps
  // standard error in err_.
  int run(const std::string& args, const std::string& stdin_text = "",
          const std::string& env = "") {
    fs::path in = write("stdin.txt", stdin_text);
    fs::path err = dir_ / "stderr.txt";
    std::string cmd = "cd " + quote(dir_.string()) + " && " + env + " " + quote(VELMARIK_EXE) +
                      " " + args + " <" + quote(in.string()) + " >/dev/null 2>" +
                      quote(err.string());
    int st = std::system(cmd.c_str());
    std::ifstream e(err);
    std::stringstream ss;
    ss << e.rdbuf();
    err_ = ss.str();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string with_module(const std::string& settings) {
    return "--module " + quote(FAKE_MODULE) + " " + settings;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Each of `files` under `a` is non-empty and the same as under `b`, but for
  // the time of the run that a report's header names.
  static void expect_same_files(const fs::path& a, const fs::path& b,
                                const std::vector<fs::path>& files) {
    const std::regex run_time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC");
    for (const auto& f : files) {
      const std::string one = std::regex_replace(slurp(a / f), run_time, "T"),
                        two = std::regex_replace(slurp(b / f), run_time, "T");
      EXPECT_FALSE(one.empty()) << f;
      size_t at = 0;
      while (at < one.size() && at < two.size() && one[at] == two[at]) ++at;
      EXPECT_TRUE(one == two) << f << " differs at byte " << at << ": "
                              << one.substr(at < 40 ? 0 : at - 40, 80) << " | "
                              << two.substr(at < 40 ? 0 : at - 40, 80);
    }
  }

  fs::path dir_;
  std::string err_;
};

TEST_F(Command, UsageErrorsAndUnreadableProgramsExitWithTwo) {
  struct Case {
    std::string args;
    const char* says;
  };
  const Case cases[] = {
      {"", "Usage"},
      {"frobnicate x.vmk", "unknown command 'frobnicate'"},
      {"run", "no program file"},
      {"run a.vmk --bogus", "unknown option '--bogus'"},
      {"run a.vmk --graphics maybe", "--graphics"},
      {"run a.vmk --graphics on", "--graphics on needs --html FILE or --graphs DIR"},
      {"run a.vmk --graphs", "--graphs needs a value"},
      {"run a.vmk --set FAILALLOC=zero", "FAILALLOC"},
      {"run a.vmk --set MEMLIMIT=12X", "MEMLIMIT expects a number of bytes"},
      {"run a.vmk --set novalue", "NAME=VALUE"},
      {"run a.vmk --lib", "--lib needs a value"},
      {"run a.vmk --threads 0", "--threads expects a whole number of threads from 1 to 1024"},
      {"run a.vmk --threads=2x", "got '2x'"},
      {"run a.vmk b.vmk", "more than one program"},
      {"run no-such-file.vmk", "ERROR 129-40: "},
      {"run .", "it is a folder"},
      {"run - --lib x=no-such-folder", "ERROR 129-4: "},
      // Unknown settings list the known ones; a report that could not be
      // written at the end is refused before anything runs.
      {"run a.vmk --set DEBGU=SYN", "unknown setting 'DEBGU' for --set; the settings are DEBUG"},
      {"run a.vmk --html no-such-folder/r.html", "folder no-such-folder of"},
      {"run a.vmk --html .", ". is a folder"},
      {"run - --lib x=plain.txt", "ERROR 129-7: "},
      {"run binary.vmk", "ERROR 129-41: "},
  };
  write("plain.txt", "not a folder\n");
  write("binary.vmk", std::string("\x7f"
                                  "ELF\x02\x01\x01\0\0\0velmarik;",
                                  20));
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.args;
    EXPECT_NE(err_.find(c.says), std::string::npos) << c.args << "\n" << err_;
  }
  EXPECT_EQ(run("run a.vmk", "", "VELMARIK_THREADS=-1"), 2);
  EXPECT_NE(err_.find("VELMARIK_THREADS expects a whole number"), std::string::npos) << err_;
}

TEST_F(Command, HelpAndVersionExitWithZero) {
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(run("--version"), 0);
}

TEST_F(Command, ModuleWithABadRecordExitsWithTwo) {
  write("p.vmk", "velmarik; run;\n");
  EXPECT_EQ(run("run p.vmk " + with_module("--set TEST_RECORD=name")), 2);
  EXPECT_NE(err_.find("ERROR 129-32: "), std::string::npos) << err_;
  EXPECT_EQ(run("run p.vmk --module no-such-module.so"), 2);
  EXPECT_NE(err_.find("ERROR 129-30: "), std::string::npos) << err_;
}

// A trap ends only its own step with an ERROR naming the exception; the
// steps after it run, and the command reports the failure with status 1.
TEST_F(Command, TrapFailsItsStepAndTheNextStepsRun) {
  write("p.vmk", "velmarik; run;\nvelmarik; run;\nvelmarik; run;\n");
  EXPECT_EQ(run("run p.vmk " + with_module("--set TEST_ACTIONS=0,trap,0")), 1);
  EXPECT_NE(err_.find("ERROR 129-10: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("division by zero"), std::string::npos) << err_;
  EXPECT_NE(err_.find("ERROR 129-61: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("starts on line 3 ended with code 0"), std::string::npos) << err_;
}

TEST_F(Command, FailAllocDrivesTheOutOfMemoryPath) {
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(run("run - " + with_module("--set TEST_ACTIONS=alloc --set FAILALLOC=") + n,
                  "velmarik; run;"),
              1)
        << n;
    EXPECT_NE(err_.find("638-45"), std::string::npos) << err_;
    EXPECT_NE(err_.find("code 1016"), std::string::npos) << err_;
  }
  EXPECT_EQ(
      run("run - " + with_module("--set TEST_ACTIONS=alloc --set FAILALLOC=4"), "velmarik; run;"),
      0)
      << err_;
}

// A listing that cannot be written (a full device) is an error and fails the
// run; the log still says where WORK is and how long each step took.
TEST_F(Command, ListingThatCannotBeWrittenFailsTheRun) {
  // The procedure module built beside the command, so that there is a listing.
  write("d.csv", "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n");
  write("p.vmk", "velmarik data=d; model y=(x); run;\nvelmarik data=d; model y=(x); run;\n");
  std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(VELMARIK_EXE) +
                    " run p.vmk >/dev/full 2>err.txt";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::ifstream e(dir_ / "err.txt");
  std::stringstream ss;
  ss << e.rdbuf();
  const std::string log = ss.str();
  EXPECT_NE(log.find("ERROR 129-64: "), std::string::npos) << log;
  EXPECT_NE(log.find("NOTE 129-63: "), std::string::npos) << log;
  size_t times = 0;
  for (size_t at = log.find("NOTE 129-62: "); at != std::string::npos;
       at = log.find("NOTE 129-62: ", at + 1))
    ++times;
  EXPECT_EQ(times, 2u) << log;
}

// --tables writes one data set per table name with the BY variable and the
// dependent leading; read back by the CSV reader, its values are those the
// listing shows, and the tables agree with each other (Model DF + Tr(I-A) is
// the number of observations of the fit).
TEST_F(Command, TablesRoundTripThroughTheCsvReader) {
  write("d.csv",
        "g,x,y1,y2\n"
        "a,1,1.2,2.0\na,2,2.9,2.4\na,3,2.1,3.1\na,4,4.4,3.3\na,5,4.0,4.9\na,6,6.1,5.2\n"
        "b c,1,0.2,1.0\nb c,2,0.9,.\nb c,3,1.8,1.1\nb c,4,1.1,2.5\nb c,5,2.6,2.2\nb c,6,2.4,3.9\n");
  write("p.vmk", "velmarik data=d; by g; model y1 y2 = (x) / lognlambda=(-2 0); run;\n");
  std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(VELMARIK_EXE) +
                    " run p.vmk --tables tabs >listing.txt 2>err.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* t : {"DataSummary", "FitSummary", "FitStatistics", "GCVFunction"})
    EXPECT_TRUE(fs::exists(dir_ / "tabs" / (std::string(t) + ".csv"))) << t;

  auto read = [&](const char* name) {
    vmh::ds::Table t;
    vmh::ds::DsError err;
    fs::path f = dir_ / "tabs" / (std::string(name) + ".csv");
    EXPECT_TRUE(vmh::ds::read_table(f, dir_ / "none.json", name, &t, &err)) << err.number;
    return t;
  };
  vmh::ds::Table stats = read("FitStatistics");
  ASSERT_EQ(stats.cols.size(), 4u);
  EXPECT_EQ(stats.cols[0].name, "g");
  EXPECT_EQ(stats.cols[1].name, "Dependent");
  ASSERT_EQ(stats.nobs, 2 * 2 * 7);  // groups x dependents x statistics
  EXPECT_EQ(stats.cols[0].text.at(stats.nobs - 1), "b c");
  EXPECT_EQ(stats.cols[1].text.at(stats.nobs - 1), "y2");

  // The listing's "Model DF" values, in the order of the groups and dependents.
  std::ifstream in(dir_ / "listing.txt");
  std::vector<std::string> shown;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("Model DF");
    if (at == std::string::npos || line.find("Status") != std::string::npos) continue;
    std::istringstream rest(line.substr(at + 8));
    std::string v;
    rest >> v;
    shown.push_back(v);
  }
  ASSERT_EQ(shown.size(), 4u);
  vmh::ds::Table summary = read("DataSummary");
  size_t k = 0;
  for (int64_t i = 0; i < stats.nobs; ++i) {
    if (stats.cols[2].text.at(i) != "Model DF") continue;
    const double df = stats.cols[3].num.at(i);
    const std::string& s = shown[k++];
    const size_t dot = s.find('.');
    const int decimals = dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
    EXPECT_NEAR(df, std::stod(s), 0.5 * std::pow(10.0, -decimals) * (1 + 1e-9)) << s;
    // Tr(I-A) is the row before; the observations used are the DataSummary's first row.
    const double trace = stats.cols[3].num.at(i - 1);
    const double n = summary.cols[3].num.at(3 * static_cast<int64_t>(k - 1));
    EXPECT_NEAR(df + trace, n, 1e-9) << i;
  }
  // y2 of group "b c" has a missing value: five observations.
  EXPECT_EQ(summary.cols[3].num.at(9), 5);

  // The overview: one row per group and dependent, named by the BY variable,
  // its statistics those of the group's FitStatistics and DataSummary rows.
  vmh::ds::Table ov = read("Overview");
  ASSERT_EQ(ov.nobs, 4);
  std::vector<std::string> names;
  for (const auto& c : ov.cols) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"g", "Dependent", "N", "NMissing", "NUnique", "LogNLambda",
                                      "ModelDF", "TraceIA", "StdDev", "GCV", "Status"}));
  // FitStatistics rows by label, DataSummary items by label, of row r.
  auto stat = [&](int64_t r, const char* label) {
    for (int64_t i = 0; i < stats.nobs; ++i)
      if (stats.cols[0].text.at(i) == ov.cols[0].text.at(r) &&
          stats.cols[1].text.at(i) == ov.cols[1].text.at(r) && stats.cols[2].text.at(i) == label)
        return stats.cols[3].num.at(i);
    ADD_FAILURE() << label;
    return 0.0;
  };
  auto item = [&](int64_t r, const char* label) {
    for (int64_t i = 0; i < summary.nobs; ++i)
      if (summary.cols[0].text.at(i) == ov.cols[0].text.at(r) &&
          summary.cols[1].text.at(i) == ov.cols[1].text.at(r) &&
          summary.cols[2].text.at(i) == label)
        return summary.cols[3].num.at(i);
    ADD_FAILURE() << label;
    return 0.0;
  };
  for (int64_t r = 0; r < ov.nobs; ++r) {
    SCOPED_TRACE(std::string(ov.cols[0].text.at(r)) + " " + std::string(ov.cols[1].text.at(r)));
    EXPECT_EQ(ov.cols[2].num.at(r), item(r, "Number of Non-Missing Observations"));
    EXPECT_EQ(ov.cols[3].num.at(r), item(r, "Number of Missing Observations"));
    EXPECT_EQ(ov.cols[4].num.at(r), item(r, "Unique Smoothing Design Points"));
    EXPECT_EQ(ov.cols[5].num.at(r), stat(r, "Log10(n*Lambda)"));
    EXPECT_EQ(ov.cols[6].num.at(r), stat(r, "Model DF"));
    EXPECT_EQ(ov.cols[7].num.at(r), stat(r, "Tr(I-A)"));
    EXPECT_EQ(ov.cols[8].num.at(r), stat(r, "Standard Deviation"));
    EXPECT_EQ(ov.cols[9].num.at(r), stat(r, "GCV"));
  }
}

// Every table data set has a sidecar that the reader accepts (its stamp
// matches the CSV file), and the generic columns of the graph tables are
// labelled with the variables they hold: DepVar with the dependent's label
// (each dependent's, when the table holds several), id1 with the ID
// variable's.
TEST_F(Command, TableDataSetsHaveSidecarsNamingTheirColumns) {
  write("d.csv",
        "g,x,y,z,plot\n"
        "1,1,1.2,3,a\n1,2,1.9,2,b\n1,3,3.4,5,c\n1,4,3.6,1,d\n1,5,5.3,2,e\n"
        "2,1,2.0,1,f\n2,2,3.0,3,g\n2,3,3.5,2,h\n2,4,5.5,4,i\n2,5,6.0,6,j\n");
  write("d.schema.json",
        R"js({"variables": [{"name": "y", "type": "numeric", "length": 8, "label": "Yield (t/ha)"},
                          {"name": "plot", "type": "character", "length": 1, "label": "Plot name"}]})js");
  struct Case {
    std::string deps, dep_label;
  };
  for (const Case& c : {Case{"y", "Yield (t/ha)"},
                        Case{"y z", "the variable of Dependent (y: Yield (t/ha); z: z)"}}) {
    SCOPED_TRACE(c.deps);
    fs::remove_all(dir_ / "tabs");
    write("p.vmk", "velmarik data=d plots=(fit); by g; model " + c.deps +
                       " = (x) / lognlambda0=-1; id plot; run;\n");
    ASSERT_EQ(run("run p.vmk --tables tabs --graphics on --graphs graphs"), 0) << err_;
    size_t tables = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tabs")) {
      if (e.path().extension() != ".csv") continue;
      ++tables;
      fs::path side = e.path();
      side.replace_extension(".schema.json");
      ASSERT_TRUE(fs::exists(side)) << side;
      EXPECT_NE(slurp(side).find("\"crc32\""), std::string::npos) << side;  // stamped
      vmh::ds::Table t;
      vmh::ds::DsError err;
      EXPECT_TRUE(vmh::ds::read_table(e.path(), side, e.path().stem(), &t, &err))
          << e.path() << ": " << err.number;
    }
    EXPECT_GE(tables, 4u);
    vmh::ds::Table t;
    vmh::ds::DsError err;
    ASSERT_TRUE(vmh::ds::read_table(dir_ / "tabs" / "OutputStatistics.csv",
                                    dir_ / "tabs" / "OutputStatistics.schema.json", "o", &t, &err));
    std::map<std::string, std::string> label;
    for (const auto& col : t.cols) label[col.name] = col.label;
    EXPECT_EQ(label["DepVar"], c.dep_label);
    EXPECT_EQ(label["id1"], "Plot name");
    EXPECT_EQ(label["Dependent"], "Dependent Variable");
    EXPECT_TRUE(t.cols.at(0).numeric);  // the BY variable g
  }
}

// A progress line is drawn on a terminal only: the same run into a file has
// none. On the terminal every log line starts on a line of its own.
TEST_F(Command, ProgressLineOnlyOnATerminal) {
  // z misses one value: each dependent is fitted on its own rows. Two
  // smoothing variables, whose fit has a decomposition stage to show.
  std::string csv = "g,x,w,y,z\n";
  for (int i = 0; i < 401; ++i) {
    const std::string y = std::to_string(std::sin(i * 0.05) + (i % 7) * 0.01);
    csv += "1," + std::to_string(i) + "," + std::to_string(i % 11) + "," + y + "," +
           (i == 0 ? "" : y) + "\n";
  }
  for (int i = 0; i < 12; ++i)
    csv += "2," + std::to_string(i) + "," + std::to_string(i % 5) + ",1,2\n";
  write("d.csv", csv);
  write("p.vmk", "velmarik data=d; by g; model y z = (x w); run;\n");

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    setenv("TERM", "xterm", 1);
    execl(VELMARIK_EXE, VELMARIK_EXE, "run", "p.vmk", "--no-listing", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string tty;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    tty.append(buf, static_cast<size_t>(n));
  ::close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << tty;
  for (const char* shown : {"step 1 (VELMARIK), BY group 1 of 2: reading",
                            "step 1 (VELMARIK), BY group 1 of 2, y: decomposition of 401 points",
                            "step 1 (VELMARIK), BY group 1 of 2, z: decomposition of 400 points"})
    EXPECT_NE(tty.find(shown), std::string::npos) << shown << " in\n" << tty;
  for (size_t at = tty.find("NOTE 129-", 1); at != std::string::npos;
       at = tty.find("NOTE 129-", at + 1))
    EXPECT_TRUE(tty[at - 1] == '\n' || tty.compare(at - 4, 4, "\r\033[K") == 0)
        << tty.substr(at - 20);

  ASSERT_EQ(run("run p.vmk --no-listing"), 0) << err_;
  EXPECT_EQ(err_.find(", BY group 1 of 2"), std::string::npos) << err_;
  EXPECT_EQ(err_.find('\033'), std::string::npos) << err_;
}

TEST_F(Command, CleanProgramExitsWithZeroAndProgramErrorsWithOne) {
  fs::create_directories(dir_ / "lib");
  write("ok.vmk", "library study 'lib';\n/* c */ VELMARIK; run;\n");
  EXPECT_EQ(run("run ok.vmk " + with_module("--set TEST_ACTIONS=0")), 0) << err_;
  write("bad.vmk", "proc means; run;\nvelmarik; run;\n");
  EXPECT_EQ(run("run bad.vmk " + with_module("--set TEST_ACTIONS=0")), 1) << err_;
  EXPECT_NE(err_.find("ERROR 129-1: Unknown procedure proc"), std::string::npos) << err_;
  write("cut.vmk", "velmarik; /* never closed\n");
  EXPECT_EQ(run("run cut.vmk " + with_module("--set TEST_ACTIONS=0")), 1) << err_;
  EXPECT_NE(err_.find("ERROR 129-2: "), std::string::npos) << err_;
}

// BY groups fitted side by side write what one thread writes, byte for byte:
// log (but for the step's times), listing, report, tables and the OUTPUT and
// SCORE data sets. The groups come in several batches and include failures
// (one distinct x: too few points, repeated in more groups than the log
// shows), a group whose reading stops at a value too large, warnings, and one
// group large enough to be fitted on its own with the library's threads.
TEST_F(Command, ThreadedByGroupsWriteWhatOneThreadWrites) {
  std::ostringstream data, score;
  data << "g,x,y\n";
  score << "g,x\n";
  uint32_t state = 12345;
  auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0 - 0.5;
  };
  for (int g = 1; g <= 70; ++g) {
    const int n = g == 70 ? 1000 : 6 + (g * 7) % 13;
    for (int i = 0; i < n; ++i) {
      const double x = g % 3 == 0 ? 1.0 : static_cast<double>(i) / n;
      double y = std::sin(3 * x + g) + 0.2 * noise();
      if (g == 40 && i == 2) y = 1e300;
      data << g << ',' << x << ',' << y << '\n';
    }
    if (g % 2 == 0) score << g << ",0.25\n" << g << ",0.75\n";
  }
  write("d.csv", data.str());
  write("s.csv", score.str());
  write("p.vmk",
        "velmarik data=d; by g; model y = (x); output out=o pred std resid;\n"
        "  score data=s out=so pred std; run;\n");
  auto run_with = [&](int threads) {
    const std::string t = std::to_string(threads);
    fs::create_directories(dir_ / ("t" + t));
    std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(VELMARIK_EXE) +
                      " run p.vmk --threads " + t + " --html t" + t + "/report.html --tables t" +
                      t + "/tables >t" + t + "/listing.txt 2>t" + t + "/log.txt";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << threads;  // failed groups fail the step
    for (const char* f : {"o.csv", "so.csv"}) fs::rename(dir_ / f, dir_ / ("t" + t) / f);
  };
  run_with(1);
  run_with(3);
  // The log without the step's times and the lines naming the run's own folder.
  auto without_times = [](const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("NOTE 129-62: ", 0) != 0 && line.find(" t1") == std::string::npos &&
          line.find(" t3") == std::string::npos)
        out += line + '\n';
    return out;
  };
  const std::string log = slurp(dir_ / "t1" / "log.txt");
  EXPECT_NE(log.find("129-68"), std::string::npos) << log;  // a message hidden for many groups
  EXPECT_NE(log.find("638-87"), std::string::npos) << log;  // a value too large
  EXPECT_EQ(without_times(log), without_times(slurp(dir_ / "t3" / "log.txt")));
  std::vector<fs::path> files = {"listing.txt", "report.html", "o.csv", "so.csv"};
  for (const auto& e : fs::directory_iterator(dir_ / "t1" / "tables"))
    files.push_back(fs::path("tables") / e.path().filename());
  EXPECT_GE(files.size(), 7u);
  expect_same_files(dir_ / "t1", dir_ / "t3", files);
}

// Graphs drawn on helper threads give the report, listing and graph files of
// one thread, byte for byte: the report written as the groups end (--html
// alone) and from the whole document (with --graphs). The groups include
// failed fits (all x1 equal), whose messages stand between sections.
TEST_F(Command, GraphsDrawnOnSeveralThreadsGiveTheFilesOfOne) {
  std::ostringstream data;
  data << "g,x1,x2,y\n";
  for (int g = 1; g <= 24; ++g)
    for (int i = 0; i < 14; ++i) {
      const double x1 = g % 7 == 0 ? 1.0 : (i % 5) / 4.0, x2 = (i * 3 % 7) / 6.0;
      data << g << ',' << x1 << ',' << x2 << ',' << std::sin(2 * x1 + g) * x2 + 0.01 * (i % 3)
           << '\n';
    }
  write("d.csv", data.str());
  write("p.vmk", "library up '.';\nvelmarik data=up.d plots=all; by g; model y = (x1 x2); run;\n");
  struct Case {
    const char* name;
    const char* options;  // besides --html and the listing
  } const cases[] = {{"streamed", ""}, {"whole", " --graphs g"}};
  for (const Case& c : cases) {
    for (const char* threads : {"1", "2"}) {
      const fs::path out = dir_ / (c.name + std::string(threads));
      fs::create_directories(out);
      const std::string cmd = "cd " + quote(out.string()) + " && " + quote(VELMARIK_EXE) +
                              " run ../p.vmk --threads " + threads + " --html r.html" + c.options +
                              " >listing.txt 2>log.txt";
      const int st = std::system(cmd.c_str());
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.name << threads;  // failed groups
    }
    const fs::path one = dir_ / (c.name + std::string("1")),
                   two = dir_ / (c.name + std::string("2"));
    std::vector<fs::path> files = {"r.html", "listing.txt"};
    if (fs::is_directory(one / "g"))
      for (const auto& e : fs::directory_iterator(one / "g"))
        files.push_back(fs::path("g") / e.path().filename());
    EXPECT_EQ(files.size() > 2, std::string(c.options).find("--graphs") != std::string::npos)
        << c.name;
    const std::string report = slurp(one / "r.html");
    EXPECT_GT(report.size(), 24 * 10000u) << c.name;  // drawn graphs, not placeholders
    EXPECT_NE(report.find("ERROR"), std::string::npos) << c.name;
    expect_same_files(one, two, files);
  }
}

// The report, the table data sets and the graph files under faults. A run
// ended by SIGTERM at points spread over its writing, and a run whose files
// may not grow past a limit (as on a full disk), leave each earlier file
// byte for byte or replace it whole, and leave no temporary file; a report
// that is a symbolic link is refused; a closed standard output ends the
// listing, not the run. The time of the run that a report's header names is
// left out of every comparison.
TEST_F(Command, OutputsAreWholeOrUntouchedUnderFaults) {
  std::string csv = "g,x,y\n";
  for (int g = 1; g <= 12; ++g)
    for (int i = 0; i < 30; ++i)
      csv += std::to_string(g) + "," + std::to_string(i) + "," +
             std::to_string(std::sin(0.3 * i + g) + 0.01 * ((i * 7919 + g) % 13)) + "\n";
  write("d.csv", csv);
  write("old.vmk", "velmarik data=d plots=all; by g; model y = (x); run;\n");
  write("new.vmk", "velmarik data=d plots=all; by g; model y = (x) / lognlambda0=-1; run;\n");
  const std::string outs = " --html r.html --tables tabs --graphs graphs --threads 2 --no-listing";
  const std::regex run_time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC");
  // Every output file (the report, tabs/, graphs/) and its bytes, the time
  // of the run aside.
  auto outputs = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string rel = fs::relative(e.path(), dir_).string();
      const bool output =
          rel == "r.html" || rel.rfind("tabs/", 0) == 0 || rel.rfind("graphs/", 0) == 0;
      if (!e.is_regular_file() || !output || e.path().filename().string()[0] == '.') continue;
      files[rel] =
          rel == "r.html" ? std::regex_replace(slurp(e.path()), run_time, "T") : slurp(e.path());
    }
    return files;
  };
  auto temporaries = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename().string().rfind(".", 0) == 0) left.push_back(e.path().string());
    return left;
  };
  ASSERT_EQ(run("run new.vmk" + outs), 0) << err_;
  const std::map<std::string, std::string> fresh = outputs();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run("run old.vmk" + outs), 0) << err_;
  const double length =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::map<std::string, std::string> old = outputs();
  ASSERT_GT(old.size(), 100u);
  ASSERT_NE(old.at("r.html"), fresh.at("r.html"));
  // Each file is the old one or the new one, whole.
  auto check = [&](const std::string& when) {
    for (const auto& [name, bytes] : outputs()) {
      auto o = old.find(name), n = fresh.find(name);
      const bool is_old = o != old.end() && o->second == bytes;
      const bool is_new = n != fresh.end() && n->second == bytes;
      EXPECT_TRUE(is_old || is_new) << name << " " << when;
    }
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << when;
  };
  // SIGTERM at points spread over a run's length, the first ones early.
  std::srand(31);
  for (int trial = 0; trial < 30; ++trial) {
    const double at = length * (trial < 4 ? 0.1 * trial : std::rand() / (RAND_MAX + 1.0));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(99);
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(97);
      execl(VELMARIK_EXE, VELMARIK_EXE, "run", "new.vmk", "--html", "r.html", "--tables", "tabs",
            "--graphs", "graphs", "--threads", "2", "--no-listing", static_cast<char*>(nullptr));
      _exit(98);
    }
    usleep(static_cast<useconds_t>(at * 1e6));
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    check("after SIGTERM at " + std::to_string(at) + " s");
    ASSERT_EQ(run("run old.vmk" + outs), 0);
  }
  // Files that may not grow past 64 KB: the report and the large graphs
  // cannot be written, and the old ones stay.
  ASSERT_EQ(run("run new.vmk" + outs, "", "ulimit -f 64 && trap '' XFSZ &&"), 1) << err_;
  EXPECT_NE(err_.find("ERROR 129-71: "), std::string::npos) << err_;
  EXPECT_EQ(outputs().at("r.html"), old.at("r.html"));
  check("with files limited to 64 KB");
  // A report that is a symbolic link is refused before the run; the file it
  // points to stays.
  fs::create_symlink(dir_ / "r.html", dir_ / "link.html");
  EXPECT_EQ(run("run new.vmk --html link.html"), 2);
  EXPECT_NE(err_.find("link.html is a symbolic link"), std::string::npos) << err_;
  EXPECT_EQ(outputs().at("r.html"), old.at("r.html"));
  fs::remove(dir_ / "link.html");
  // A closed standard output (a pipe whose reader is gone): the listing
  // ends there, and the report and the data sets are still written.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0 || dup2(pipe_fds[1], 1) < 0 || !freopen("err.txt", "w", stderr))
      _exit(99);
    execl(VELMARIK_EXE, VELMARIK_EXE, "run", "new.vmk", "--html", "r.html", "--tables", "tabs",
          static_cast<char*>(nullptr));
    _exit(98);
  }
  close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = slurp(dir_ / "err.txt");
  EXPECT_NE(log.find("ERROR 129-64: "), std::string::npos) << log;
  EXPECT_NE(log.find("NOTE 129-70: "), std::string::npos) << log;
  const auto after = outputs();
  EXPECT_EQ(after.at("r.html"), fresh.at("r.html"));
  EXPECT_EQ(after.at("tabs/FitStatistics.csv"), fresh.at("tabs/FitStatistics.csv"));
  check("after the listing's pipe closed");
}

// The listing of a run without a report is written as the BY groups end;
// with --tables it is written from the whole document at the end. Both are
// the same text.
TEST_F(Command, ListingWrittenAsGroupsEndIsTheWholeDocuments) {
  std::string csv = "g,x,y\n";
  for (int g = 1; g <= 5; ++g)
    for (int i = 0; i < 8; ++i)
      csv += std::to_string(g) + "," + std::to_string(i) + "," +
             std::to_string(std::cos(0.4 * i * g) + 0.01 * ((i * 31 + g) % 7)) + "\n";
  write("d.csv", csv);
  write("p.vmk",
        "velmarik data=d; by g; model y = (x); run;\nvelmarik data=d; model y = (x); run;\n");
  const std::string cmd = "cd " + quote(dir_.string()) + " && " + quote(VELMARIK_EXE);
  ASSERT_EQ(std::system((cmd + " run p.vmk >streamed.txt 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((cmd + " run p.vmk --tables t >whole.txt 2>/dev/null").c_str()), 0);
  const std::string streamed = slurp(dir_ / "streamed.txt");
  EXPECT_NE(streamed.find("g=5"), std::string::npos);
  EXPECT_TRUE(streamed == slurp(dir_ / "whole.txt"));
}

}  // namespace
