// Whole runs whose graphs are read back and held against the tables they
// name: a graph that reads the wrong table, or shows the wrong value, fails
// here even when each piece passes alone. The runs have several BY groups
// and dependents, so that each step delivers many tables of each kind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs program.vmk in dir with the graphs written to dir/graphs; the listing
// goes to listing.txt, the log to log.txt. Returns the exit status.
int run(const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    alarm(120);
    FILE* out = std::fopen("listing.txt", "w");
    FILE* err = std::fopen("log.txt", "w");
    if (!out || !err) _exit(127);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execl(VELMARIK_EXE, VELMARIK_EXE, "run", "program.vmk", "--module", VELMARIK_MODULE, "--graphs",
          "graphs", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Pipeline : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("velmarik-pipeline-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
  }
  void run_ok() const { ASSERT_EQ(run(dir), 0) << read_text(dir / "log.txt"); }
};

// The <title> texts of an SVG, in order.
std::vector<std::string> titles(const std::string& svg) {
  std::vector<std::string> out;
  static const std::regex re("<title>([^<]*)</title>");
  for (std::sregex_iterator it(svg.begin(), svg.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

bool near(double got, double want, double rel) {
  return std::fabs(got - want) <= rel * std::fmax(std::fabs(want), 1e-3);
}

// Three BY groups of 25 rows, two dependents each.
std::string grouped_data() {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.25);
  std::string s = "g,x,y,z\n";
  char line[128];
  for (int g = 1; g <= 3; ++g)
    for (int i = 0; i < 25; ++i) {
      const double x = i / 24.0 * (g + 1);
      std::snprintf(line, sizeof line, "%d,%.4f,%.4f,%.4f\n", g, x, std::sqrt(g * x) + noise(rng),
                    g * x * x / 10 + noise(rng));
      s += line;
    }
  return s;
}

// The GCV Function rows of the listing by "dependent/group": the listing
// shows each BY group's section under its dependent's heading.
std::map<std::string, std::vector<std::pair<double, double>>> gcv_rows(const std::string& text) {
  std::map<std::string, std::vector<std::pair<double, double>>> out;
  static const std::regex dep_re("Dependent Variable: (\\w+)");
  static const std::regex by_re("-+ g=(\\d+) -+");
  static const std::regex row_re("^\\s+(-?[0-9]+\\.[0-9]+)\\s+([0-9.Ee+-]+)(\\s+\\*)?$");
  std::string dep, group;
  bool in_gcv = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, dep_re)) dep = m[1];
    if (std::regex_search(line, m, by_re)) group = m[1];
    if (line.find("GCV Function") != std::string::npos) in_gcv = true;
    if (line.find("Indicates minimum") != std::string::npos) in_gcv = false;
    if (in_gcv && std::regex_match(line, m, row_re))
      out[dep + "/" + group].emplace_back(std::stod(m[1]), std::stod(m[2]));
  }
  return out;
}

// Every criterion plot's list markers show its own GCV Function rows, and
// every fit plot's observation markers are the rows OUT= wrote for its group.
TEST_F(Pipeline, EachGraphDrawsTheTablesItNames) {
  write("d.csv", grouped_data());
  write("program.vmk",
        "library ex '.';\n"
        "velmarik data=ex.d plots=(criterion fit);\n"
        "  by g;\n"
        "  model y z = (x) / lognlambda=(-3 -2 -1 0);\n"
        "  output out=fo pred;\n"
        "run;\n");
  run_ok();
  const auto rows = gcv_rows(read_text(dir / "listing.txt"));
  ASSERT_EQ(rows.size(), 6u);

  // OUT='s rows by group: (x, y, z).
  std::map<int, std::vector<std::vector<double>>> out_rows;
  {
    std::istringstream in(read_text(dir / "fo.csv"));
    std::string line;
    std::getline(in, line);
    ASSERT_EQ(line.rfind("g,x,y,z", 0), 0u) << line;
    while (std::getline(in, line)) {
      std::vector<double> v;
      std::stringstream cells(line);
      for (std::string c; std::getline(cells, c, ',');) v.push_back(std::stod(c));
      out_rows[static_cast<int>(v[0])].push_back({v[1], v[2], v[3]});
    }
  }
  ASSERT_EQ(out_rows.size(), 3u);

  static const std::regex list_tip("^log10\\(n\xce\xbb\\)=([^,]+), GCV=(.+)$");
  static const std::regex obs_tip("^Obs (\\d+): x=([^,]+), (\\w)=(.+)$");
  for (int g = 1; g <= 3; ++g)
    for (const std::string dep : {"y", "z"}) {
      const std::string key = dep + "/" + std::to_string(g);
      SCOPED_TRACE(key);
      const std::string stem = "graphs/step1_g-" + std::to_string(g) + "_" + dep + "_";
      std::vector<std::pair<double, double>> tips;
      for (const std::string& t : titles(read_text(dir / (stem + "CriterionPlot.svg")))) {
        std::smatch m;
        if (std::regex_match(t, m, list_tip)) tips.emplace_back(std::stod(m[1]), std::stod(m[2]));
      }
      const auto& want = rows.at(key);
      ASSERT_EQ(tips.size(), want.size());
      for (size_t i = 0; i < tips.size(); ++i) {
        EXPECT_TRUE(near(tips[i].first, want[i].first, 1e-4)) << i << ": " << tips[i].first;
        EXPECT_TRUE(near(tips[i].second, want[i].second, 1e-5)) << i << ": " << tips[i].second;
      }

      const auto& obs = out_rows.at(g);
      const size_t col = dep == "y" ? 1 : 2;
      size_t seen = 0;
      for (const std::string& t : titles(read_text(dir / (stem + "FitPlot.svg")))) {
        std::smatch m;
        if (!std::regex_match(t, m, obs_tip)) continue;
        const size_t k = std::stoul(m[1]) - 1;
        ASSERT_LT(k, obs.size());
        EXPECT_EQ(m[3], dep);
        EXPECT_TRUE(near(std::stod(m[2]), obs[k][0], 1e-3)) << t;
        EXPECT_TRUE(near(std::stod(m[4]), obs[k][col], 1e-3)) << t;
        ++seen;
      }
      EXPECT_EQ(seen, obs.size());
    }
}

// A LAMBDA= list and the LOGNLAMBDA= list of the same values (10^e / n for
// the 25 rows of each group) give the same GCV Function in every group.
TEST_F(Pipeline, LambdaAndLogNLambdaListsGiveTheSameGcvTable) {
  write("d.csv", grouped_data());
  const auto listing = [&](const std::string& option) {
    write("program.vmk",
          "library ex '.';\n"
          "velmarik data=ex.d;\n"
          "  by g;\n"
          "  model y z = (x) / " +
              option +
              ";\n"
              "run;\n");
    EXPECT_EQ(run(dir), 0) << read_text(dir / "log.txt");
    return gcv_rows(read_text(dir / "listing.txt"));
  };
  const auto by_log = listing("lognlambda=(-3 -2 -1 0.5)");
  const auto by_lambda = listing("lambda=(4e-5 4e-4 4e-3 0.126491106406735)");
  ASSERT_EQ(by_log.size(), 6u);
  ASSERT_EQ(by_lambda.size(), 6u);
  for (const auto& [key, want] : by_log) {
    SCOPED_TRACE(key);
    const auto& got = by_lambda.at(key);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(near(got[i].first, want[i].first, 1e-4)) << i << ": " << got[i].first;
      EXPECT_TRUE(near(got[i].second, want[i].second, 1e-5)) << i << ": " << got[i].second;
    }
  }
}

// A scatter of more points than the drawing shows one by one is thinned to
// kMaxMarkers (3,000) dots when more distinct screen spots than that are
// covered, and its note says so.
TEST_F(Pipeline, AThinnedScatterDrawsTheDocumentedNumberOfPoints) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string s = "x,y\n";
  char line[64];
  for (int i = 0; i < 5000; ++i) {
    const double x = u(rng);
    std::snprintf(line, sizeof line, "%.6f,%.6f\n", x, std::sin(6 * x) + 2 * (u(rng) - 0.5));
    s += line;
  }
  write("d.csv", s);
  write("program.vmk",
        "library ex '.';\n"
        "velmarik data=ex.d plots(only)=(residualbypredicted);\n"
        "  model y = (x);\n"
        "run;\n");
  run_ok();
  const std::string svg = read_text(dir / "graphs/step1_y_ResidualByPredicted.svg");
  EXPECT_NE(svg.find("Thinned: 3000 of 5000 points drawn"), std::string::npos);
  const size_t path = svg.find("<path class=\"obp\" d=\"");
  ASSERT_NE(path, std::string::npos);
  const size_t end = svg.find('"', path + 21);
  const std::string d = svg.substr(path + 21, end - path - 21);
  size_t dots = 0;
  for (size_t p = d.find("h0"); p != std::string::npos; p = d.find("h0", p + 2)) ++dots;
  EXPECT_EQ(dots, 3000u);
}

}  // namespace
