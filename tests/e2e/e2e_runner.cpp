// Runs every end-to-end case file: writes its files into a fresh folder, runs
// the program with the velmarik command, and checks the exit status, the log
// and the output data sets (format in README.md beside this file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns every .case file into one parameterized test. The file is split into sections, and the
// test walks them twice: the first pass writes the input files and gathers settings, extra
// arguments and the expected status, and the second pass, after the program has run once in a
// child process, compares log and files. A checks section loads an output CSV into a table and
// evaluates small arithmetic expressions per observation, with NaN standing for a missing value
// throughout. Because of the two passes, a section that checks may stand before one that prepares.
struct Section {
  std::string kind, arg;
  std::vector<std::string> lines;
};

std::vector<Section> read_case(const fs::path& p) {
  std::ifstream in(p);
  std::vector<Section> out;
  std::string line;
  while (std::getline(in, line)) {
    // Lines before the first header belong to no section and are dropped.
    if (line.rfind("--- ", 0) == 0) {
      std::istringstream h(line.substr(4));
      Section s;
      h >> s.kind;
      // The argument is the whole rest of the line, blanks included, so "--- link NAME TARGET"
      // keeps both words in arg. A header without an argument leaves it empty.
      std::getline(h >> std::ws, s.arg);
      out.push_back(s);
    } else if (!out.empty()) {
      out.back().lines.push_back(line);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// A small CSV reader for the checks (RFC 4180 quoting).
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  // Ignores case and returns the first match, or -1, which callers must test before indexing a
  // row.
  int col(const std::string& n) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (strcasecmp(names[i].c_str(), n.c_str()) == 0) return static_cast<int>(i);
    return -1;
  }
};

// Reads one record starting at pos and leaves pos after its line end, so repeated calls walk the
// text. A line end inside quotes belongs to the field; a blank line gives one empty field.
std::vector<std::string> split_csv(const std::string& text, size_t& pos) {
  std::vector<std::string> fields;
  std::string f;
  bool quoted = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (quoted) {
      // A doubled quote has to be tested before a single one, which would end the quoted part:
      // "a""b" reads as a"b.
      if (c == '"' && pos + 1 < text.size() && text[pos + 1] == '"') {
        f += '"';
        ++pos;
      } else if (c == '"') {
        quoted = false;
      } else {
        f += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(f);
      f.clear();
    } else if (c == '\n' || c == '\r') {
      // Steps onto the \n of a \r\n pair so that the increment below passes both as one line end.
      if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
      ++pos;
      break;
    } else {
      f += c;
    }
  }
  // The last field has no comma after it, so it is stored here; "a," therefore gives two fields,
  // the second empty.
  fields.push_back(f);
  return fields;
}

bool read_table(const fs::path& p, Table* t) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t pos = 0;
  // An empty file counts as unreadable, since there is no header record to take names from.
  if (text.empty()) return false;
  t->names = split_csv(text, pos);
  while (pos < text.size()) t->rows.push_back(split_csv(text, pos));
  return true;
}

// NaN carries through the arithmetic below, so an expression with a missing operand is itself
// missing.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A field's number: missing for an empty field and for ".", which a data set
// of one variable writes so that no line is blank.
double number(const std::string& f) {
  return f.empty() || f == "." ? kMissing : std::strtod(f.c_str(), nullptr);
}

// Expression evaluator over one observation.
struct Expr {
  const Table& t;
  const std::vector<std::string>& row;
  const Table* other;                    // a second data set paired row by row
  const std::vector<std::string>* orow;  // its row
  std::string other_name;
  std::string s;
  // The cursor shared by the parsing methods: each one leaves it at the first character it did not
  // use.
  size_t i = 0;
  std::string error;

  void ws() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  // Looks a name up in the paired data set if it starts with that set's name and a dot, otherwise
  // in the main one. With other_name "base", "base.x" reads column x of the paired row. An unknown
  // name sets error and yields missing.
  double value(const std::string& name) {
    if (other && name.size() > other_name.size() + 1 &&
        strncasecmp(name.c_str(), (other_name + ".").c_str(), other_name.size() + 1) == 0) {
      int c = other->col(name.substr(other_name.size() + 1));
      if (c < 0) {
        error = "no variable " + name;
        return kMissing;
      }
      const std::string& f = orow->at(c);
      return number(f);
    }
    int c = t.col(name);
    if (c < 0) {
      error = "no variable " + name;
      return kMissing;
    }
    return number(row.at(c));
  }
  double primary() {
    ws();
    if (i < s.size() && s[i] == '(') {
      ++i;
      double v = sum();
      ws();
      if (i < s.size() && s[i] == ')') ++i;
      return v;
    }
    // The minus takes just the next primary, so -a*b is (-a)*b.
    if (i < s.size() && s[i] == '-') {
      ++i;
      return -primary();
    }
    size_t st = i;
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) {
      char* end;
      // strtod takes an exponent too, so 1e-6 is one number and not a subtraction.
      double v = std::strtod(s.c_str() + i, &end);
      i = end - s.c_str();
      return v;
    }
    while (i < s.size() &&
           (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.'))
      ++i;
    std::string name = s.substr(st, i - st);
    if (name.empty()) {
      error = "bad expression " + s;
      return kMissing;
    }
    ws();
    // These names are functions only before a parenthesis; elsewhere they are looked up as
    // variables.
    if (i < s.size() && s[i] == '(' && (name == "sqrt" || name == "abs")) {
      ++i;
      double v = sum();
      ws();
      if (i < s.size() && s[i] == ')') ++i;
      return name == "sqrt" ? std::sqrt(v) : std::fabs(v);
    }
    return value(name);
  }
  // Folds from the left, so 8/4/2 is 1. Since sum() takes its operands from here, 1+2*3 is 7.
  double product() {
    double v = primary();
    for (;;) {
      ws();
      if (i < s.size() && (s[i] == '*' || s[i] == '/')) {
        char op = s[i++];
        double r = primary();
        v = op == '*' ? v * r : v / r;
      } else {
        return v;
      }
    }
  }
  double sum() {
    double v = product();
    for (;;) {
      ws();
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        char op = s[i++];
        double r = product();
        v = op == '+' ? v + r : v - r;
      } else {
        return v;
      }
    }
  }
};

struct Pair {
  const Table* other = nullptr;
  std::string name;
  size_t row = 0;
};

double eval(const Table& t, const std::vector<std::string>& row, const std::string& e,
            std::string* err, const Pair& pair = {}) {
  const std::vector<std::string>* orow =
      pair.other && pair.row < pair.other->rows.size() ? &pair.other->rows[pair.row] : nullptr;
  // Without a paired row both pointers are passed as null, which keeps value() from following a
  // null orow.
  Expr x{t, row, orow ? pair.other : nullptr, orow, pair.name, e, 0, {}};
  double v = x.sum();
  // Written only on an error, so callers pass in an empty string and test it afterwards.
  if (!x.error.empty()) *err = x.error;
  return v;
}

// Splits "close A B 1e-6" into its expressions: expressions have no blanks
// except inside parentheses.
std::vector<std::string> words(const std::string& s) {
  // "close (A + B) C" gives the three words "close", "(A + B)" and "C"; runs of blanks give no
  // empty words.
  std::vector<std::string> out;
  std::string w;
  int depth = 0;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ' ' && depth == 0) {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// The section's argument is "NAME" or "NAME with OTHER". A failed ASSERT leaves only this
// function, so the caller still goes on to its remaining sections.
void run_checks(const fs::path& dir, const Section& sec) {
  Table t, other;
  std::istringstream arg(sec.arg);
  std::string name, with, other_name;
  arg >> name >> with >> other_name;
  fs::path file = dir / (name + ".csv");
  ASSERT_TRUE(read_table(file, &t)) << "no output data set " << file.filename();
  Pair pair;
  if (with == "with") {
    ASSERT_TRUE(read_table(dir / (other_name + ".csv"), &other)) << "no data set " << other_name;
    // Equal row counts make each row index of t valid in the paired set as well.
    ASSERT_EQ(other.rows.size(), t.rows.size()) << other_name << " pairs row by row";
    pair.other = &other;
    pair.name = other_name;
  }
  for (const auto& raw : sec.lines) {
    if (raw.empty() || raw[0] == '#') continue;
    SCOPED_TRACE(raw);
    auto w = words(raw);
    size_t first = 0, last = t.rows.size();
    if (!w.empty() && w[0][0] == '@') {
      std::string r = w[0].substr(1);
      size_t dash = r.find('-');
      // Observations count from 1 and the range is half open: "@2-4" gives first 1 and last 4,
      // "@3" gives first 2 and last 3.
      first = std::stoul(r.substr(0, dash)) - 1;
      last = dash == std::string::npos ? first + 1 : std::stoul(r.substr(dash + 1));
      // With the range removed, w[0] is the check's name whether or not a range was given.
      w.erase(w.begin());
      ASSERT_LE(last, t.rows.size()) << "no such observation";
    }
    ASSERT_FALSE(w.empty());
    if (w[0] == "rows") {
      EXPECT_EQ(t.rows.size(), std::stoul(w[1]));
      continue;
    }
    if (w[0] == "sum") {
      ASSERT_GE(w.size(), 3u);
      double total = 0;
      for (size_t r = first; r < last; ++r) {
        std::string err;
        pair.row = r;
        total += eval(t, t.rows[r], w[1], &err, pair);
        ASSERT_TRUE(err.empty()) << err;
      }
      double want = std::stod(w[2]);
      double tol = w.size() > 3 ? std::stod(w[3]) : 1e-8;
      // The tolerance is relative above 1 and absolute below: at 1e-8, a wanted 200 allows 2e-6
      // and a wanted 0.5 allows 1e-8. A missing value in the sum makes the total NaN, which fails
      // the comparison.
      EXPECT_LE(std::fabs(total - want), tol * std::max(1.0, std::fabs(want))) << "sum " << total;
      continue;
    }
    if (w[0] == "columns") {
      // Names must match in number, order and case, unlike the lookup in col().
      std::vector<std::string> want(w.begin() + 1, w.end());
      EXPECT_EQ(t.names, want);
      continue;
    }
    for (size_t r = first; r < last; ++r) {
      SCOPED_TRACE("observation " + std::to_string(r + 1));
      std::string err;
      pair.row = r;
      if (w[0] == "missing" || w[0] == "present") {
        double v = eval(t, t.rows[r], w[1], &err, pair);
        ASSERT_TRUE(err.empty()) << err;
        EXPECT_EQ(std::isnan(v), w[0] == "missing") << w[1] << " = " << v;
      } else if (w[0] == "close") {
        ASSERT_GE(w.size(), 3u);
        double a = eval(t, t.rows[r], w[1], &err, pair);
        double b = eval(t, t.rows[r], w[2], &err, pair);
        ASSERT_TRUE(err.empty()) << err;
        double tol = w.size() > 3 ? std::stod(w[3]) : 1e-8;
        EXPECT_FALSE(std::isnan(a) || std::isnan(b))
            << w[1] << " = " << a << ", " << w[2] << " = " << b;
        EXPECT_LE(std::fabs(a - b), tol * std::max(1.0, std::fabs(b)))
            << w[1] << " = " << a << ", " << w[2] << " = " << b;
      } else {
        FAIL() << "unknown check " << w[0];
      }
    }
  }
}

struct Result {
  // The exit code, or 128 plus the signal number if a signal ended the program; the time limit's
  // SIGALRM (14) gives 142.
  int status;
  std::string log;
};

Result run_program(const fs::path& dir, const std::vector<std::string>& settings,
                   const std::vector<std::string>& extra) {
  std::vector<std::string> args = {VELMARIK_EXE,   "run",      "program.vmk",
                                   "--no-listing", "--module", VELMARIK_MODULE};
  for (auto& s : settings) {
    args.push_back("--set");
    args.push_back(s);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  fs::path log = dir / "log.txt";
  pid_t pid = fork();
  if (pid == 0) {
    // The program is named by a relative path, so the child must enter the folder first. It leaves
    // by _exit, which skips the exit handlers and buffered output copied from the test process.
    if (chdir(dir.c_str()) != 0) _exit(127);
    alarm(60);  // a run that hangs fails its case instead of the whole suite
    FILE* f = std::fopen(log.c_str(), "w");
    if (!f) _exit(127);
    dup2(fileno(f), 2);
    FILE* out = std::fopen("/dev/null", "w");
    if (out) dup2(fileno(out), 1);
    std::vector<char*> argv;
    // These pointers borrow from args, which has to stay unchanged until execv.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails.
    _exit(127);
  }
  int st = 0;
  // Waiting before the log is read ensures that the program has finished writing it.
  waitpid(pid, &st, 0);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), ss.str()};
}

// The text of an `escaped` section: \0 is a NUL, \xNN the byte NN, \\ a
// backslash and \*N:C the character C N times (a file of 100,000 nested
// brackets in one line).
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char k = s[++i];
    if (k == '0') {
      out.push_back('\0');
    } else if (k == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      // Leaves i on the second digit, and the loop's increment moves past it.
      i += 2;
    } else if (k == '*') {
      const size_t colon = s.find(':', i);
      // "\*3:[" gives n = 3 and appends "[[["; i then rests on the repeated character.
      const size_t n = std::stoul(s.substr(i + 1, colon - i - 1));
      out.append(n, s.at(colon + 1));
      i = colon + 1;
    } else {
      out.push_back(k);
    }
  }
  return out;
}

class Case : public ::testing::TestWithParam<fs::path> {};

TEST_P(Case, Runs) {
  auto sections = read_case(GetParam());
  // The process id keeps test processes that run at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() /
                 ("velmarik-e2e-" + GetParam().stem().string() + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> settings, extra;
  int want_exit = 0;
  for (const auto& s : sections) {
    if (s.kind == "program") {
      std::ofstream(dir / "program.vmk") << join(s.lines);
    } else if (s.kind == "file") {
      std::ofstream(dir / s.arg) << join(s.lines);
    } else if (s.kind == "escaped") {
      // join ends each line with a newline, so the written bytes end with one too.
      std::ofstream(dir / s.arg, std::ios::binary) << unescape(join(s.lines));
    } else if (s.kind == "fifo") {
      ASSERT_EQ(mkfifo((dir / s.arg).c_str(), 0644), 0) << s.arg;
    } else if (s.kind == "link") {
      // "NAME TARGET": a symbolic link NAME to TARGET.
      const size_t blank = s.arg.find(' ');
      ASSERT_NE(blank, std::string::npos) << s.arg;
      // The target is everything after the first blank; a relative one resolves against the case's
      // folder, where the link lies.
      fs::create_symlink(s.arg.substr(blank + 1), dir / s.arg.substr(0, blank));
    } else if (s.kind == "set") {
      settings.push_back(s.arg);
    } else if (s.kind == "args") {
      // Each line is one argument, blanks included.
      for (const auto& line : s.lines)
        if (!line.empty()) extra.push_back(line);
    } else if (s.kind == "exit") {
      want_exit = std::stoi(s.arg);
    }
  }
  Result r = run_program(dir, settings, extra);
  SCOPED_TRACE("log:\n" + r.log);
  EXPECT_EQ(r.status, want_exit);
  for (const auto& s : sections) {
    if (s.kind == "messages") {
      for (const auto& m : s.lines) {
        if (m.empty() || m[0] == '#') continue;
        bool absent = m[0] == '!';
        // The leading blank and the colon make the match whole: "AB1" is not found in " AB12:". A
        // leading "!" asks for the message to be absent.
        std::string id = " " + (absent ? m.substr(1) : m) + ":";
        EXPECT_EQ(r.log.find(id) != std::string::npos, !absent) << "message " << m;
      }
    } else if (s.kind == "log") {
      for (const auto& l : s.lines) {
        if (!l.empty()) {
          EXPECT_NE(r.log.find(l), std::string::npos) << "log line " << l;
        }
      }
    } else if (s.kind == "checks") {
      run_checks(dir, s);
    } else if (s.kind == "unchanged") {
      std::string want;
      // The last section with this name wins, just as its write replaced the earlier ones.
      for (const auto& f : sections)
        if (f.kind == "file" && f.arg == s.arg) want = join(f.lines);
      std::ifstream in(dir / s.arg, std::ios::binary);
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), want) << s.arg << " was changed";
    } else if (s.kind == "absent") {
      EXPECT_FALSE(fs::exists(dir / s.arg)) << s.arg;
    }
  }
  // A failed case keeps its folder for inspection, including failures raised inside run_checks.
  if (!HasFailure()) fs::remove_all(dir);
}

std::vector<fs::path> all_cases() {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(E2E_CASES))
    if (e.path().extension() == ".case") out.push_back(e.path());
  // Directory iteration has no fixed order; sorting keeps the order of the tests stable.
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Case, ::testing::ValuesIn(all_cases()), [](const auto& info) {
  std::string n = info.param.stem().string();
  // GoogleTest accepts only letters, digits and underscores here and requires unique names, so two
  // files named a-b.case and a_b.case would clash.
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
