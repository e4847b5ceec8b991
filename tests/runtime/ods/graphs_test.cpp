// The plotting layer and the graph renderers, from recorded graph calls with
// small tables: every graph is well-formed SVG, its markers are the data's
// rows, everything drawn lies inside its frame, and missing values leave gaps.
#include "runtime/graphs/graphs.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "runtime/graphs/graph_view.h"
#include "runtime/plot/chart.h"
#include "runtime/plot/contour.h"
#include "runtime/plot/hull.h"
#include "runtime/plot/line_labels.h"
#include "runtime/plot/png.h"
#include "runtime/plot/scale.h"
#include "runtime/plot/stats.h"
#include "runtime/plot/svg.h"
#include "runtime/report/render.h"
#include "runtime/report/report.h"
#include "tests/runtime/ods/graph_fixtures.h"
#include "tests/support/ods_report.h"

namespace {

// ---- the plotting layer ---------------------------------------------------

TEST(PlotScale, NiceTicks) {
  struct Case {
    double lo, hi;
    int target;
    std::vector<double> expected;
  } cases[] = {
      {0, 1, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {-3.7, 12.2, 4, {0, 5, 10}},
      {0.00123, 0.00188, 3, {0.0014, 0.0016, 0.0018}},
      {-1e6, 3e6, 4, {-1e6, 0, 1e6, 2e6, 3e6}},
      {2, 2, 5, {2}},  // a single value still gets a tick
  };
  for (const Case& c : cases) {
    vmh::plot::Ticks t = vmh::plot::nice_ticks(c.lo, c.hi, c.target);
    ASSERT_EQ(t.values.size(), c.expected.size()) << c.lo << ".." << c.hi;
    for (size_t k = 0; k < t.values.size(); ++k)
      EXPECT_NEAR(t.values[k], c.expected[k], 1e-12 * (1 + std::fabs(c.expected[k])));
  }
}

TEST(PlotText, CompactNumbers) {
  struct Case {
    double v;
    int decimals;
    const char* expected;
  } fixed[] = {{12.0, 1, "12"},
               {-0.04, 1, "0"},
               {3.25, 1, "3.3"},
               {-7.5, 2, "-7.5"},
               {0.05, 2, "0.05"},
               {123456.789, 0, "123457"},
               // halves go away from zero; just below a half goes down
               {2.5, 0, "3"},
               {-2.5, 0, "-3"},
               {0.125, 2, "0.13"},
               {-0.125, 2, "-0.13"},
               {0.49999999999999994, 0, "0"},
               {4503599627370497.0, 0, "4503599627370497"},
               // a missing value (a gap, never drawn) reads as 0
               {fixtures::nan(), 1, "0"}};
  for (const Case& c : fixed) {
    std::string s;
    vmh::plot::append_num(s, c.v, c.decimals);
    EXPECT_EQ(s, c.expected) << c.v;
  }
  EXPECT_EQ(vmh::plot::short_num(1234567.0, 3), "1.23e6");
  EXPECT_EQ(vmh::plot::short_num(-0.000012345, 3), "-1.23e-5");
  EXPECT_EQ(vmh::plot::short_num(0.5, 4), "0.5");
  EXPECT_EQ(vmh::plot::short_num(fixtures::nan(), 4), ".");
  std::string tip = "x=";
  vmh::plot::append_short_num(tip, -0.000012345, 3);
  vmh::plot::append_short_num(tip, -0.0, 3);
  EXPECT_EQ(tip, "x=-1.23e-50");
}

// The fixed-point writer against the integer it should spell: the value
// times 10^decimals rounded half away from zero (llround), written out with
// the C library and stripped of trailing zeros.
TEST(PlotText, FixedNumbersSpellTheRoundedInteger) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double scales[] = {1e-3, 0.7, 12.0, 640.0, 1e5, 3e8};
  for (int decimals = 0; decimals <= 6; ++decimals)
    for (double scale : scales)
      for (int k = 0; k < 200; ++k) {
        // Every fourth value sits on a half of the last place.
        double v = unit(gen) * scale;
        if (k % 4 == 0)
          v = (std::floor(v * std::pow(10.0, decimals)) + 0.5) / std::pow(10.0, decimals);
        const double scaled = v * std::pow(10.0, decimals);
        if (std::fabs(scaled) >= 9e15) continue;
        const long long q = std::llround(scaled);
        std::string expected;
        if (q == 0) {
          expected = "0";
        } else {
          long long unit_q = 1;
          for (int d = 0; d < decimals; ++d) unit_q *= 10;
          const long long a = q < 0 ? -q : q;
          char frac[32];
          std::snprintf(frac, sizeof frac, "%0*lld", decimals, a % unit_q);
          std::string f = decimals > 0 ? frac : "";
          while (!f.empty() && f.back() == '0') f.pop_back();
          expected = (q < 0 ? "-" : "") + std::to_string(a / unit_q) + (f.empty() ? "" : "." + f);
        }
        std::string s = "x";
        vmh::plot::append_num(s, v, decimals);
        ASSERT_EQ(s, "x" + expected) << v << " at " << decimals << " places";
      }
}

// Significant digits against the C library's %g: halves that are exact
// (a tie goes to the even digit), values that round up to the next power of
// ten, and random values over the magnitudes written in the fixed form.
TEST(PlotText, SignificantDigitsAsPrintfWritesThem) {
  auto printf_g = [](double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    std::string s = buf, mant = s.substr(0, s.find('e')), ex;
    if (s.find('e') != std::string::npos) ex = s.substr(s.find('e') + 1);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    if (ex.empty()) return mant;
    std::string e = ex[0] == '-' ? "-" : "";
    size_t k = 1;
    while (k + 1 < ex.size() && ex[k] == '0') ++k;
    return mant + "e" + e + ex.substr(k);
  };
  std::vector<double> values = {1234.5,   1235.5, 0.125, -2.5, 9.99996,  99999.5, 0.00012345,
                                999999.4, 1e-4,   0.1,   0.3,  123456.0, 7.0,     -0.000987654};
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> exponent(-4.0, 6.0);
  for (int k = 0; k < 20000; ++k) {
    const double v = std::pow(10.0, exponent(gen)) * (k % 2 ? -1 : 1);
    if (std::fabs(v) < 1e6 && std::fabs(v) >= 1e-4) values.push_back(v);
    // A multiple of a power of two with few bits: often a half at some place.
    values.push_back(std::ldexp(static_cast<double>(gen() % 4096), -static_cast<int>(gen() % 12)));
  }
  for (double v : values) {
    if (v == 0.0 || std::fabs(v) >= 1e6 || std::fabs(v) < 1e-4) continue;
    for (int digits = 1; digits <= 8; ++digits)
      ASSERT_EQ(vmh::plot::short_num(v, digits), printf_g(v, digits)) << v << " to " << digits;
  }
}

TEST(PlotStats, NormalQuantileMatchesPublishedValues) {
  struct Case {
    double p, z;
  } cases[] = {{0.975, 1.959963984540054},
               {0.05, -1.6448536269514722},
               {0.999, 3.090232306167813},
               {0.5, 0.0},
               {1e-10, -6.361340902404056}};
  for (const Case& c : cases) EXPECT_NEAR(vmh::plot::normal_quantile(c.p), c.z, 1e-9) << c.p;
}

TEST(PlotStats, LocalSmoothReproducesALine) {
  std::vector<double> x, y;
  for (int i = 0; i < 40; ++i) {
    x.push_back(i * 0.25);
    y.push_back(3.0 - 2.0 * i * 0.25);
  }
  x.push_back(fixtures::nan());  // an incomplete pair is ignored
  y.push_back(1.0);
  vmh::plot::Curve c = vmh::plot::local_smooth(x, y);
  ASSERT_FALSE(c.x.empty());
  for (size_t k = 0; k < c.x.size(); ++k) EXPECT_NEAR(c.y[k], 3.0 - 2.0 * c.x[k], 1e-9);
}

TEST(PlotContour, LinesLieOnTheLevel) {
  // z = x + y is linear, so interpolated crossings are exact; z = x^2 + y^2
  // gives one closed line near the circle of the level's radius.
  const int n = 21;
  std::vector<double> xs(n), plane(n * n), bowl(n * n);
  for (int i = 0; i < n; ++i) xs[i] = -1.0 + 2.0 * i / (n - 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      plane[i * n + j] = xs[i] + xs[j];
      bowl[i * n + j] = xs[i] * xs[i] + xs[j] * xs[j];
    }
  vmh::plot::Lattice g{n, n, xs.data(), xs.data(), plane.data()};
  auto one_level = [&g](double level) { return vmh::plot::contour_levels(g, {level})[0]; };
  auto lines = one_level(0.55);
  ASSERT_EQ(lines.size(), 1u);
  for (const auto& p : lines[0]) EXPECT_NEAR(p.x + p.y, 0.55, 1e-12);

  g.z = bowl.data();
  lines = one_level(0.25);
  ASSERT_EQ(lines.size(), 1u);
  const auto& loop = lines[0];
  ASSERT_GT(loop.size(), 8u);
  EXPECT_DOUBLE_EQ(loop.front().x, loop.back().x);
  EXPECT_DOUBLE_EQ(loop.front().y, loop.back().y);
  for (const auto& p : loop) EXPECT_NEAR(std::hypot(p.x, p.y), 0.5, 0.02);

  // A missing corner removes its cells: the line stops there.
  plane[10 * n + 10] = fixtures::nan();
  g.z = plane.data();
  EXPECT_EQ(one_level(0.0).size(), 2u);

  // One pass for all levels at once finds the lines of each level alone,
  // whatever their order and also for levels equal to corner values (a
  // missing level crosses nothing).
  auto same_lines = [](const auto& a, const auto& b, double level) {
    ASSERT_EQ(a.size(), b.size()) << level;
    for (size_t k = 0; k < a.size(); ++k) {
      ASSERT_EQ(a[k].size(), b[k].size()) << level;
      for (size_t p = 0; p < a[k].size(); ++p) {
        EXPECT_EQ(a[k][p].x, b[k][p].x);
        EXPECT_EQ(a[k][p].y, b[k][p].y);
      }
    }
  };
  std::vector<double> levels = {0.55, 0.0, 0.25, xs[3] + xs[5], xs[4] * xs[4] + xs[9] * xs[9],
                                0.25};
  for (const double* z : {plane.data(), bowl.data()}) {
    g.z = z;
    const auto by_level = vmh::plot::contour_levels(g, levels);
    ASSERT_EQ(by_level.size(), levels.size());
    for (size_t l = 0; l < levels.size(); ++l)
      same_lines(one_level(levels[l]), by_level[l], levels[l]);
    levels.push_back(fixtures::nan());
    EXPECT_TRUE(vmh::plot::contour_levels(g, levels).back().empty());
    levels.pop_back();
  }
}

// ---- SVG read back --------------------------------------------------------

struct Rect {
  double x, y, w, h;
};

struct SvgFacts {
  bool ok = false;
  std::string error;
  std::string root;
  std::map<std::string, int> circles;  // by class (own or enclosing group's)
  std::vector<std::pair<double, double>> circle_at;
  std::vector<Rect> frames;
  std::map<std::string, std::vector<std::string>> paths;  // d by class
  std::string text;
  std::vector<std::string> class_stack;  // inherited classes
  std::vector<std::string> own_stack;    // the elements' own classes
  bool in_legend() const {
    for (const auto& c : own_stack)
      if (c == "lg") return true;
    return false;
  }
};

void on_start(void* data, const char* name, const char** attrs) {
  auto* f = static_cast<SvgFacts*>(data);
  std::map<std::string, std::string> a;
  for (int i = 0; attrs[i]; i += 2) a[attrs[i]] = attrs[i + 1];
  std::string el = name;
  if (f->root.empty()) f->root = el;
  std::string cls =
      a.count("class") ? a["class"] : (f->class_stack.empty() ? "" : f->class_stack.back());
  f->class_stack.push_back(cls);
  f->own_stack.push_back(a.count("class") ? a["class"] : "");
  if (f->in_legend()) return;  // legend swatches are not data
  if (el == "circle") {
    ++f->circles[cls];
    f->circle_at.emplace_back(std::stod(a["cx"]), std::stod(a["cy"]));
  } else if (el == "rect" && a["class"] == "fr") {
    f->frames.push_back(
        {std::stod(a["x"]), std::stod(a["y"]), std::stod(a["width"]), std::stod(a["height"])});
  } else if (el == "path" && a.count("class")) {
    f->paths[a["class"]].push_back(a["d"]);
  }
}

void on_end(void* data, const char*) {
  auto* f = static_cast<SvgFacts*>(data);
  f->class_stack.pop_back();
  f->own_stack.pop_back();
}

void on_text(void* data, const char* s, int len) {
  static_cast<SvgFacts*>(data)->text.append(s, static_cast<size_t>(len));
}

SvgFacts parse(const std::string& svg) {
  SvgFacts f;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &f);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  f.ok = XML_Parse(p, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
  if (!f.ok) f.error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return f;
}

bool inside_a_frame(const SvgFacts& f, double x, double y) {
  for (const Rect& r : f.frames)
    if (x >= r.x - 0.11 && x <= r.x + r.w + 0.11 && y >= r.y - 0.11 && y <= r.y + r.h + 0.11)
      return true;
  return false;
}

// The coordinate pairs of a path's "d" (commands M and implicit lines only).
std::vector<std::pair<double, double>> points_of(const std::string& d) {
  std::vector<std::pair<double, double>> out;
  std::string s = d;
  for (char& c : s)
    if (c == 'M' || c == 'Z' || c == 'L') c = ' ';
  std::istringstream in(s);
  double x, y;
  while (in >> x >> y) out.emplace_back(x, y);
  return out;
}

size_t subpaths(const std::string& d) {
  size_t n = 0;
  for (char c : d) n += c == 'M';
  return n;
}

std::shared_ptr<vmh::ods::Graph> fixture(const std::string& name) {
  for (auto& g : fixtures::all_graphs())
    if (g->name == name) return g;
  return nullptr;
}

// Observations with both plotted values present: all 30 for observed values
// and x, 29 where the fitted value (and so the residual) is missing.
constexpr int kAll = fixtures::kObs, kFitted = fixtures::kObs - 1;

TEST(Graphs, EveryTemplateDrawsItsMarkersInsideItsFrames) {
  struct Case {
    const char* name;
    std::map<std::string, int> circles;
  } cases[] = {
      {"CriterionPlot", {{"cpt", 5}, {"tr", 6}, {"sel", 1}}},
      {"FitPlot", {{"ob", kAll}}},
      {"Contour", {{"ogo", kAll}}},
      {"FitByLambdaPanel", {{"ob", 2 * kAll}}},
      {"ContourByLambdaPanel", {{"oh", 2 * kAll}}},
      {"ResidByLambdaPanel", {{"ob", 2 * kFitted}}},
      {"ResidPlot", {{"ob", kFitted}}},
      {"ResidPanel", {{"ob", 2 * kFitted}}},
      {"ResidualHistogram", {}},
      {"QQPlot", {{"ob", kFitted}}},
      {"ResidualByPredicted", {{"ob", kFitted}}},
      {"ObservedByPredicted", {{"ob", kFitted}}},
      {"RFPlot", {{"ob", 2 * kFitted}}},
      {"DiagnosticsPanel", {{"ob", 5 * kFitted}}},
      {"ScorePlot", {{"cpt", 12}}},
      {"ScorePanel", {{"cpt", 12 + 9}}},
  };
  ASSERT_EQ(std::size(cases), fixtures::all_graphs().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = fixture(c.name);
    ASSERT_TRUE(g);
    ASSERT_TRUE(vmh::graphs::has_renderer(g->template_path));
    std::string svg = vmh::graphs::render(*g);
    SvgFacts f = parse(svg);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.root, "svg");
    EXPECT_FALSE(f.frames.empty());
    EXPECT_EQ(f.circles, c.circles);
    for (const auto& [x, y] : f.circle_at) EXPECT_TRUE(inside_a_frame(f, x, y)) << x << "," << y;
    for (const char* cls : {"fit", "crv", "smo", "nd", "bd"})
      for (const std::string& d : f.paths[cls])
        for (const auto& [x, y] : points_of(d)) EXPECT_TRUE(inside_a_frame(f, x, y)) << cls;
    EXPECT_NE(f.text.find(g->label), std::string::npos);
    // A stand-alone file of the same graph is well-formed with its styles inside.
    SvgFacts file = parse(vmh::graphs::standalone_svg(*g));
    EXPECT_TRUE(file.ok) << file.error;
  }
}

TEST(Graphs, MissingValuesLeaveGaps) {
  // One grid point of the fit plot's band is missing: the band is drawn in
  // two parts while the complete fit line is one.
  SvgFacts f = parse(vmh::graphs::render(*fixture("FitPlot")));
  ASSERT_EQ(f.paths["bd"].size(), 1u);
  EXPECT_EQ(subpaths(f.paths["bd"][0]), 2u);
  ASSERT_EQ(f.paths["fit"].size(), 1u);
  EXPECT_EQ(subpaths(f.paths["fit"][0]), 1u);
  // A fitted value missing in the middle of the curve splits it too.
  auto g = fixture("FitPlot");
  auto grid = std::make_shared<vmh::ods::Table>(*g->data[1]);
  grid->rows[5][1] = vmh::ods::Value::num(fixtures::nan());
  g->data[1] = grid;
  f = parse(vmh::graphs::render(*g));
  ASSERT_EQ(f.paths["fit"].size(), 1u);
  EXPECT_EQ(subpaths(f.paths["fit"][0]), 2u);
}

// The graph's observations table (its first) replaced by one of n rows, all
// with a predicted value and a residual.
void with_observations(vmh::ods::Graph& g, int n) {
  auto t = std::make_shared<vmh::ods::Table>(*g.data[0]);
  t->rows.clear();
  for (int i = 0; i < n; ++i) {
    double p = std::sin(i * 0.37) * 3, r = std::cos(i * 1.3);
    t->rows.push_back({vmh::ods::Value::integ(i + 1), vmh::ods::Value::str("s"),
                       vmh::ods::Value::num(p + r), vmh::ods::Value::num(0),
                       vmh::ods::Value::num(0), vmh::ods::Value::num(p), vmh::ods::Value::num(r),
                       vmh::ods::Value::num(r), vmh::ods::Value::num(r)});
  }
  g.data[0] = t;
}

TEST(Graphs, LargeScattersAreThinnedAndSaySo) {
  auto g = fixture("ResidualByPredicted");
  with_observations(*g, 20000);
  std::string svg = vmh::graphs::render(*g);
  SvgFacts f = parse(svg);
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_TRUE(f.circles.empty());
  ASSERT_EQ(f.paths["obp"].size(), 1u);
  size_t dots = subpaths(f.paths["obp"][0]);
  EXPECT_GT(dots, 100u);
  EXPECT_LE(dots, vmh::plot::kMaxMarkers);
  EXPECT_NE(f.text.find("of 20000 points drawn"), std::string::npos);
  EXPECT_LT(svg.size(), 80000u);
}

// Every marker of a graph carries its tooltip up to a number of markers per
// graph; a graph with more has none, and says so.
TEST(Graphs, TooltipsUpToABudgetPerGraphAndTheNoteBeyond) {
  for (int n : {30, 250}) {  // five scatters of n points in the panel
    SCOPED_TRACE(n);
    auto g = fixture("DiagnosticsPanel");
    with_observations(*g, n);
    const std::string svg = vmh::graphs::render(*g);
    SvgFacts f = parse(svg);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.circles["ob"], 5 * n);
    const bool tips = 5 * static_cast<size_t>(n) <= vmh::plot::kMaxTips;
    size_t titles = 0;
    for (size_t at = svg.find("<title>"); at != std::string::npos; at = svg.find("<title>", at + 1))
      ++titles;
    EXPECT_EQ(titles, tips ? 5 * static_cast<size_t>(n) : 0u);
    EXPECT_EQ(svg.find("Tooltips left out") != std::string::npos, !tips);
  }
}

TEST(Graphs, CriterionPlotDrawsTheLikelihoodItIsGiven) {
  // SELECT=REML: the list's criterion column is REML, the trials' and the
  // choice's values are labelled so; the curve, axis and tips name it.
  auto crit = fixture("CriterionPlot");
  std::vector<std::shared_ptr<vmh::ods::Table>> copies;
  for (auto& t : crit->data) {
    auto c = std::make_shared<vmh::ods::Table>(*t);
    for (auto& col : c->columns) {
      if (col.name == "GCV") col.name = "REML";
      if (col.label == "GCV") col.label = "REML";
    }
    copies.push_back(c);
  }
  crit->data = copies;
  SvgFacts f = parse(vmh::graphs::render(*crit));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.paths["crv"].size(), 1u);
  EXPECT_NE(f.text.find("REML at the list values"), std::string::npos);
  EXPECT_EQ(f.text.find("GCV"), std::string::npos);
}

TEST(Graphs, AbsentTablesAndEmptySlotsStillDraw) {
  // The criterion plot without a list (its first slot empty) under a DF
  // target; panels whose later slots are empty; a call naming columns that
  // do not exist.
  auto crit = fixture("CriterionPlot");
  crit->data[0] = nullptr;
  for (auto& v : crit->dynamics) {
    if (v.name == "_DFFLAG") v.value = vmh::ods::Value::integ(1);
    if (v.name == "_TARGETDF") v.value = vmh::ods::Value::num(4.5);
    if (v.name == "_TARGETLABEL") v.value = vmh::ods::Value::str("Target DF = 4.5");
  }
  SvgFacts f = parse(vmh::graphs::render(*crit));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.paths["tgt"].size(), 1u);
  EXPECT_NE(f.text.find("Target DF = 4.5"), std::string::npos);

  auto fit = fixture("FitPlot");
  for (auto& v : fit->dynamics)
    if (v.name == "_XRAW" || v.name == "_YGRID") v.value = vmh::ods::Value::str("nosuch");
  f = parse(vmh::graphs::render(*fit));
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_TRUE(f.circles.empty());

  auto empty = fixture("ScorePanel");
  empty->data.clear();
  f = parse(vmh::graphs::render(*empty));
  EXPECT_TRUE(f.ok) << f.error;
}

// The pixels of a PNG data URI, RGBA, as libpng reads them back; empty when
// it does not read.
struct Decoded {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};
Decoded decode_png_uri(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  if (uri.compare(0, prefix.size(), prefix) != 0) return {};
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : uri.substr(prefix.size())) {
    if (ch == '=') break;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    acc = acc << 6 | static_cast<uint32_t>(std::strchr(digits, ch) - digits);
    if ((bits += 6) >= 8) bytes.push_back(static_cast<char>(acc >> (bits -= 8) & 0xff));
  }
  // Every chunk's CRC, to the end (libpng stops reading after the pixels).
  for (size_t at = 8; at < bytes.size();) {
    if (at + 12 > bytes.size()) return {};
    auto be32 = [&](size_t i) {
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<uint8_t>(bytes[i + k]);
      return v;
    };
    const uint32_t n = be32(at);
    if (at + 12 + n > bytes.size() ||
        be32(at + 8 + n) != crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), n + 4))
      return {};
    at += 12 + n;
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.w = img.width;
  d.h = img.height;
  return d;
}

// A palette image given by its indices reads back, through libpng, as its
// colours, the transparent ones too.
TEST(PlotPng, PaletteDataUriDecodesToItsColours) {
  const std::vector<std::array<uint8_t, 4>> colours = {
      {68, 1, 84, 255}, {0, 0, 0, 0}, {253, 231, 37, 255}, {33, 145, 140, 255}};
  const int w = 5, h = 3;
  const uint8_t indices[w * h] = {0, 0, 1, 2, 3, 2, 2, 0, 1, 1, 3, 0, 0, 2, 1};
  std::vector<uint8_t> rgba;
  for (uint8_t k : indices) rgba.insert(rgba.end(), colours[k].begin(), colours[k].end());
  std::string uri = "x";
  ASSERT_TRUE(vmh::plot::append_palette_png_data_uri(uri, w, h, indices, colours));
  ASSERT_EQ(uri[0], 'x');  // appended
  const Decoded d = decode_png_uri(uri.substr(1));
  EXPECT_EQ(d.w, static_cast<uint32_t>(w));
  EXPECT_EQ(d.h, static_cast<uint32_t>(h));
  EXPECT_EQ(d.rgba, rgba);
  EXPECT_FALSE(vmh::plot::append_palette_png_data_uri(uri, 0, h, indices, colours));
}

TEST(Graphs, ContourHasSurfaceLinesLabelsAndColourBar) {
  std::string svg = vmh::graphs::render(*fixture("Contour"));
  EXPECT_NE(svg.find("<image preserveAspectRatio=\"none\""), std::string::npos);  // the surface
  SvgFacts f = parse(svg);
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.paths["cl"].size(), 1u);
  EXPECT_GT(subpaths(f.paths["cl"][0]), 3u);
  EXPECT_NE(svg.find("class=\"cll\""), std::string::npos);  // contour labels
  EXPECT_GE(f.frames.size(), 2u);                           // the plot and the colour bar
  EXPECT_NE(f.text.find("Height"), std::string::npos);      // the colour bar's label
  EXPECT_EQ(vmh::graphs::render(vmh::ods::Graph{}), "");    // not one of ours
}

// A grid's rows in another order, or with a row left out, are placed on the
// same lattice: the rows in the module's order are read by one pass of
// comparisons, any other order by searches, and both draw the same surface.
TEST(Graphs, ContourGridRowsInAnyOrderDrawTheSameSurface) {
  for (const char* name : {"Contour", "ContourByLambdaPanel"}) {
    SCOPED_TRACE(name);
    auto g = fixture(name);
    const std::string in_order = vmh::graphs::render(*g);
    auto grid = g->data[1];
    ASSERT_TRUE(grid && grid->rows.size() > 4);
    auto reversed = std::make_shared<vmh::ods::Table>(*grid);
    reversed->rows = {};
    for (size_t r = grid->rows.size(); r-- > 0;) {
      const auto row = grid->rows[r];
      reversed->rows.push_back(std::vector<vmh::ods::Value>(row.begin(), row.end()));
    }
    g->data[1] = reversed;
    EXPECT_EQ(vmh::graphs::render(*g), in_order);
    // The first row (the lattice's lowest corner, where an observation
    // lies) missing: no longer the whole lattice in order, and that corner's
    // cell is left out.
    auto short_grid = std::make_shared<vmh::ods::Table>(*grid);
    short_grid->rows = {};
    for (size_t r = 1; r < grid->rows.size(); ++r) {
      const auto row = grid->rows[r];
      short_grid->rows.push_back(std::vector<vmh::ods::Value>(row.begin(), row.end()));
    }
    g->data[1] = short_grid;
    const std::string short_svg = vmh::graphs::render(*g);
    EXPECT_TRUE(parse(short_svg).ok);
    EXPECT_NE(short_svg, in_order);
    // One row's y moved off the lattice: not in order either, and the same
    // drawing whichever order the rows come in.
    const int yj = vmh::graphs::column_index(grid.get(), vmh::graphs::GraphView(*g).text("_YGRID"));
    ASSERT_GE(yj, 0);
    std::string moved_svg[2];
    for (int reverse = 0; reverse < 2; ++reverse) {
      auto moved = std::make_shared<vmh::ods::Table>(*grid);
      moved->rows = {};
      const size_t n = grid->rows.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t r = reverse ? n - 1 - k : k;
        const auto row = grid->rows[r];
        std::vector<vmh::ods::Value> cells(row.begin(), row.end());
        if (r == n / 2) cells[static_cast<size_t>(yj)].number += 1e-3;
        moved->rows.push_back(std::move(cells));
      }
      g->data[1] = moved;
      moved_svg[reverse] = vmh::graphs::render(*g);
    }
    EXPECT_TRUE(parse(moved_svg[0]).ok);
    EXPECT_NE(moved_svg[0], in_order);
    EXPECT_EQ(moved_svg[0], moved_svg[1]);
  }
}

// ---- where a surface has data ---------------------------------------------

using Corner = std::pair<double, double>;

std::set<Corner> corners_of(const vmh::plot::Hull& h) {
  std::set<Corner> out;
  for (const auto& p : h.corners) out.insert({p.x, p.y});
  return out;
}

TEST(PlotHull, CornersOfRepeatedCollinearAndEdgePoints) {
  const double nan = fixtures::nan();
  struct Case {
    const char* name;
    std::vector<double> x, y;
    std::set<Corner> corners;  // when the points span an area
    bool area;
  } cases[] = {
      {"square with its edges' midpoints, its centre and its corners thrice",
       {0, 2, 2, 0, 1, 2, 1, 0, 1, 0, 2, 2, 0, 0, 2, 2, 0},
       {0, 0, 2, 2, 0, 1, 2, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}},
       true},
      {"three points", {0, 4, 1}, {0, 1, 3}, {{0, 0}, {4, 1}, {1, 3}}, true},
      {"a point off an edge by a rounding",
       {0, 1, 1, 0, 0.5},
       {0, 0, 1, 1, 1e-13},
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}},
       true},
      {"a point off an edge by a millionth",
       {0, 1, 1, 0, 0.5},
       {0, 0, 1, 1, -1e-6},
       {{0, 0}, {0.5, -1e-6}, {1, 0}, {1, 1}, {0, 1}},
       true},
      {"missing values left out",
       {0, 1, nan, 0, 3},
       {0, 0, 5, 1, nan},
       {{0, 0}, {1, 0}, {0, 1}},
       true},
      {"units a trillion apart",
       {0, 1e6, 1e6, 0, 5e5},
       {0, 0, 1e-6, 1e-6, 5e-7},
       {{0, 0}, {1e6, 0}, {1e6, 1e-6}, {0, 1e-6}},
       true},
      {"collinear on a slope, one repeated", {0, 1, 2, 3, 1}, {0, 2, 4, 6, 2}, {}, false},
      {"collinear within a rounding", {0, 1, 2, 3}, {0, 2 + 1e-15, 4, 6}, {}, false},
      {"all at one x", {1, 1, 1}, {0, 1, 2}, {}, false},
      {"one spot", {1, 1, 1}, {1, 1, 1}, {}, false},
      {"none", {nan}, {2}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vmh::plot::Hull h = vmh::plot::convex_hull(c.x, c.y);
    EXPECT_EQ(h.spans_area, c.area);
    if (!c.area) {
      EXPECT_FALSE(h.contains(c.x[0], c.y[0]));
      continue;
    }
    EXPECT_EQ(corners_of(h), c.corners);
    EXPECT_EQ(h.corners.size(), c.corners.size());
    // Counter-clockwise: every corner turns left.
    for (size_t k = 0; k < h.corners.size(); ++k) {
      const auto& a = h.corners[k];
      const auto& b = h.corners[(k + 1) % h.corners.size()];
      const auto& d = h.corners[(k + 2) % h.corners.size()];
      EXPECT_GT((b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x), 0);
    }
    // Every point given is inside or on the hull; the points' box's centre
    // mirrored far out is not.
    for (size_t i = 0; i < c.x.size(); ++i)
      if (!vmh::plot::is_missing(c.x[i]) && !vmh::plot::is_missing(c.y[i])) {
        EXPECT_TRUE(h.contains(c.x[i], c.y[i])) << i;
      }
    EXPECT_FALSE(h.contains(h.x0 - 4 * h.half_w, h.y0 + h.half_h));
  }
}

// A two-variable model's recorded Contour call: observations at the given
// points, the grid 21 x 21 over [0, 10] x [0, 5] with z = x1 + 2 x2.
std::shared_ptr<vmh::ods::Graph> contour_over(const std::vector<Corner>& points, int show_obs) {
  using fixtures::numcol;
  using vmh::ods::Value;
  auto os = fixtures::table("OutputStatistics", {numcol("DepVar"), numcol("x1"), numcol("x2")});
  for (const auto& [x, y] : points)
    os->rows.push_back({Value::num(x + 2 * y), Value::num(x), Value::num(y)});
  auto grid = fixtures::table("graphStatistics",
                              {numcol("_XGRID0"), numcol("_XGRID1"), numcol("PGRID_OPT_LBD")});
  for (int i = 0; i <= 20; ++i)
    for (int j = 0; j <= 20; ++j)
      grid->rows.push_back(
          {Value::num(0.5 * i), Value::num(0.25 * j), Value::num(0.5 * i + 0.5 * j)});
  using fixtures::text;
  return fixtures::graph("Contour", {os, grid},
                         {text("_DEPNAME", "z"), text("_XRAW", "x1"), text("_YRAW", "x2"),
                          text("_ZGRID", "PGRID_OPT_LBD"), text("_YGRID", "_XGRID1"),
                          text("_XGRID", "_XGRID0"), fixtures::integer("_SHOWOBS", show_obs)});
}

// The cells a surface's image leaves transparent or paints: drawn[i][j] for
// cell (i, j) of the lattice (i along x, j along y from the bottom).
std::vector<std::vector<bool>> drawn_cells(const std::string& svg) {
  const size_t at = svg.find("<image preserveAspectRatio");
  if (at == std::string::npos) return {};
  const size_t href = svg.find("href=\"", at) + 6;
  const Decoded d = decode_png_uri(svg.substr(href, svg.find('"', href) - href));
  std::vector<std::vector<bool>> out(d.w, std::vector<bool>(d.h));
  for (uint32_t r = 0; r < d.h; ++r)
    for (uint32_t c = 0; c < d.w; ++c) out[c][d.h - 1 - r] = d.rgba[(r * d.w + c) * 4 + 3] != 0;
  return out;
}

// The positions of the texts in the group of a class.
std::vector<Corner> texts_in(const std::string& svg, const std::string& cls) {
  std::vector<Corner> out;
  const size_t g = svg.find("<g class=\"" + cls + "\"");
  if (g == std::string::npos) return out;
  const size_t end = svg.find("</g>", g);
  for (size_t t = svg.find("<text x=\"", g); t < end; t = svg.find("<text x=\"", t + 1)) {
    double x = std::stod(svg.substr(t + 9));
    double y = std::stod(svg.substr(svg.find("y=\"", t) + 3));
    out.emplace_back(x, y);
  }
  return out;
}

// The tick labels of a group of the given class and anchor, in order.
std::vector<std::string> tick_texts(const std::string& svg, const std::string& group) {
  std::vector<std::string> out;
  for (size_t g = svg.find(group); g != std::string::npos; g = svg.find(group, g + 1)) {
    const size_t end = svg.find("</g>", g);
    for (size_t t = svg.find("<text", g); t < end; t = svg.find("<text", t + 1)) {
      const size_t open = svg.find('>', t) + 1;
      out.push_back(svg.substr(open, svg.find("</text>", open) - open));
    }
  }
  return out;
}

TEST(Graphs, ContourShowsTheSurfaceOnlyInsideTheObservationsHull) {
  // The cell (i, j) spans [i/2, (i+1)/2] x [j/4, (j+1)/4].
  struct Case {
    const char* name;
    std::vector<Corner> points;
    // Whether cell (i, j) meets the hull's inside in an area.
    std::function<bool(int, int)> inside;
  } cases[] = {
      {"points on the grid's square",
       {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {5, 2.5}, {3, 1}},
       [](int, int) { return true; }},
      {"the square's corners repeated",
       {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}, {10, 5}, {10, 5}},
       [](int, int) { return true; }},
      // The cell's lowest corner (nearest the right angle) is strictly below
      // the hypotenuse x/10 + y/5 = 1.
      {"a right triangle",
       {{0, 0}, {10, 0}, {0, 5}, {2, 1}, {5, 0}},
       [](int i, int j) { return i * 0.05 + j * 0.05 < 1 - 1e-12; }},
      // The left half: x <= 5; on the line x = 5, cells right of it touch it
      // along an edge only.
      {"a rectangle ending on a grid line",
       {{0, 0}, {5, 0}, {5, 5}, {0, 5}, {5, 2}},
       [](int i, int) { return i < 10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = vmh::graphs::render(*contour_over(c.points, 0));
    SvgFacts f = parse(svg);
    ASSERT_TRUE(f.ok) << f.error;
    const auto drawn = drawn_cells(svg);
    ASSERT_EQ(drawn.size(), 20u);
    int shown = 0;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(drawn[i][j], c.inside(i, j)) << i << "," << j;
        shown += drawn[i][j];
      }
    EXPECT_GT(shown, 0);
    // The hull outlined, what lies outside it painted over, and said so.
    ASSERT_EQ(f.paths["hl"].size(), 1u);
    ASSERT_EQ(f.paths["hm"].size(), 1u);
    EXPECT_NE(f.text.find("only inside the convex hull"), std::string::npos);
    // The colour bar spans what the cells shown show: z = x1 + 2 x2 at the
    // cells' corners, highest at the upper right one of cell (i, j).
    double zmax = 0;
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j)
        if (c.inside(i, j)) zmax = std::max(zmax, 0.5 * (i + 1) + 0.5 * (j + 1));
    const auto bar = tick_texts(svg.substr(svg.rfind("<image")), "<g class=\"tk\">");
    ASSERT_FALSE(bar.empty());
    EXPECT_LE(std::stod(bar.back()), zmax);
    EXPECT_GE(std::stod(bar.back()), 0.75 * zmax);
    // The frame shows [0, 10] x [0, 5]: lines and labels inside the hull's
    // cells, labels inside the hull itself.
    const Rect& r = f.frames.at(0);
    const vmh::plot::Hull hull = vmh::plot::convex_hull(
        [&] {
          std::vector<double> x;
          for (const auto& p : c.points) x.push_back(p.first);
          return x;
        }(),
        [&] {
          std::vector<double> y;
          for (const auto& p : c.points) y.push_back(p.second);
          return y;
        }());
    auto data_at = [&](double px, double py) {
      return Corner{(px - r.x) / r.w * 10, (r.y + r.h - py) / r.h * 5};
    };
    ASSERT_EQ(f.paths["cl"].size(), 1u);
    for (const auto& [px, py] : points_of(f.paths["cl"][0])) {
      const auto [x, y] = data_at(px, py);
      const int i = std::clamp(static_cast<int>(x / 0.5), 0, 19);
      const int j = std::clamp(static_cast<int>(y / 0.25), 0, 19);
      EXPECT_TRUE(c.inside(i, j) || (i > 0 && c.inside(i - 1, j)) || (j > 0 && c.inside(i, j - 1)))
          << x << "," << y;
    }
    const auto labels = texts_in(svg, "cll");
    EXPECT_FALSE(labels.empty());
    for (const auto& [px, py] : labels) {
      const auto [x, y] = data_at(px, py);
      EXPECT_TRUE(hull.contains(x, y)) << x << "," << y;
    }
  }
}

TEST(Graphs, ContourOfPointsOnALineDrawsNoSurfaceAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<Corner> points;
    const char* note;
  } cases[] = {
      {"collinear", {{0, 0}, {2, 1}, {4, 2}, {10, 5}, {4, 2}}, "lie on one line"},
      {"one spot", {{3, 3}, {3, 3}}, "are all at one point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = vmh::graphs::render(*contour_over(c.points, 3));
    SvgFacts f = parse(svg);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(svg.find("<image"), svg.rfind("<image"));  // only the colour bar's
    EXPECT_TRUE(f.paths["cl"].empty());
    EXPECT_TRUE(f.paths["hl"].empty());
    EXPECT_NE(f.text.find(std::string("No surface drawn: the observations ") + c.note),
              std::string::npos);
    EXPECT_EQ(f.circles["ogo"], static_cast<int>(c.points.size()));  // the data still shown
  }
}

// Labels of contour lines never overlap, and keep off the markers where
// they can; no label at all is better than one over another.
TEST(PlotLabels, LabelsKeepClearOfEachOtherAndOfMarkers) {
  using vmh::plot::Point;
  // Five horizontal lines 4 px apart: labels 10 px high fit on every
  // third line at most where they would stack, but the lines are long, so
  // they can be placed side by side.
  std::vector<std::vector<std::vector<Point>>> lines;
  for (int k = 0; k < 5; ++k) lines.push_back({{{10, 50.0 + 4 * k}, {390, 50.0 + 4 * k}}});
  std::vector<vmh::plot::LineLabel> want;
  for (const auto& l : lines) want.push_back({&l, 30, 10});
  // Markers cover the middle of the picture.
  std::vector<Point> markers;
  for (double x = 150; x <= 250; x += 2)
    for (double y = 40; y <= 80; y += 2) markers.push_back({x, y});
  const auto places = vmh::plot::place_line_labels(
      want, {0, 0, 400, 100}, [](const Point&) { return true; }, markers, 3);
  ASSERT_EQ(places.size(), 5u);
  for (size_t a = 0; a < places.size(); ++a) {
    ASSERT_TRUE(places[a].placed) << a;
    EXPECT_NEAR(places[a].at.y, 50.0 + 4 * static_cast<double>(a), 1e-9);
    EXPECT_TRUE(places[a].at.x + 15 + 3 < 150 || places[a].at.x - 15 - 3 > 250) << a;
    for (size_t b = 0; b < a; ++b)
      EXPECT_TRUE(std::fabs(places[a].at.x - places[b].at.x) >= 30 ||
                  std::fabs(places[a].at.y - places[b].at.y) >= 10)
          << a << " over " << b;
  }
  // A place outside what is shown is no place.
  const auto none = vmh::plot::place_line_labels(
      want, {0, 0, 400, 100}, [](const Point& p) { return p.y > 90; }, {}, 3);
  for (const auto& p : none) EXPECT_FALSE(p.placed);
}

// Every page of one panel is drawn on the scale of all the list's entries:
// one colour bar for the contour panels, one y range for the residuals.
TEST(Graphs, PanelPagesShareTheScaleOfAllEntries) {
  using vmh::ods::Value;
  auto contour = fixture("ContourByLambdaPanel");
  auto grid = std::make_shared<vmh::ods::Table>(*contour->data[1]);
  grid->columns.push_back(fixtures::numcol("_PGRID_LBD2"));
  grid->columns.push_back(fixtures::numcol("_PGRID_LBD3"));
  grid->rows = {};
  for (const auto& from : contour->data[1]->rows) {
    std::vector<Value> row(from.begin(), from.end());
    const double x = row[0].number;
    row.push_back(Value::num(20 * x));   // up to 200
    row.push_back(Value::num(-30 * x));  // down to -300
    grid->rows.push_back(row);
  }
  contour->data[1] = grid;
  auto page2 = std::make_shared<vmh::ods::Graph>(*contour);
  for (auto& v : page2->nested) {
    if (v.name == "_ZVAR1") v.value = Value::str("_PGRID_LBD2");
    if (v.name == "_ZVAR2") v.value = Value::str("_PGRID_LBD3");
  }
  // The colour bar is the graph's last image; its ticks follow it.
  auto colour_bar = [](const std::string& svg) {
    const std::string bar = svg.substr(svg.rfind("<image"));
    return tick_texts(bar, "<g class=\"tk\">");
  };
  const std::string one = vmh::graphs::render(*contour), two = vmh::graphs::render(*page2);
  const auto ticks = colour_bar(one);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks, colour_bar(two));
  // The range of all four entries: page 1's own are within [-0.5, 1.5].
  EXPECT_EQ(ticks.front(), "-300");
  EXPECT_EQ(ticks.back(), "200");

  auto resid = fixture("ResidByLambdaPanel");
  auto resid2 = std::make_shared<vmh::ods::Graph>(*resid);
  resid->nested = {fixtures::number("_LAMBDA1", -3), fixtures::text("_YVAR1", "_R_LAMBDA0")};
  resid2->nested = {fixtures::number("_LAMBDA1", -1), fixtures::text("_YVAR1", "_R_LAMBDA1")};
  for (auto* g : {resid.get(), resid2.get()})
    for (auto& v : g->dynamics)
      if (v.name == "_NPLOTS" || v.name == "_NCOLS") v.value = Value::integ(1);
  const auto y1 = tick_texts(vmh::graphs::render(*resid), "<g class=\"tk\" text-anchor=\"end\">");
  ASSERT_FALSE(y1.empty());
  EXPECT_EQ(y1, tick_texts(vmh::graphs::render(*resid2), "<g class=\"tk\" text-anchor=\"end\">"));
}

TEST(GraphFiles, OneFilePerGraphNamedByStepGroupDependentAndName) {
  using namespace vmh::ods;
  report_clear();
  vmtest::ReportBuilder b(2);
  for (const char* line : {"g=1", "g=2"}) {
    Node& dep = vmtest::add_dependent(b.by_group(line), "height");
    for (const char* name : {"FitPlot", "FitPlot", "QQPlot"}) vmtest::add_graph(dep, fixture(name));
    // A template we do not draw: no file.
    vmtest::add_graph(dep, std::make_shared<Graph>()).graph->name = "Other";
  }
  report().steps.push_back(std::move(b.report.steps[0]));

  auto dir = std::filesystem::temp_directory_path() / ("vmk-graphs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  int count = 0;
  std::string error;
  ASSERT_TRUE(vmh::ods_write_graphs(dir / "new", &count, &error)) << error;
  EXPECT_EQ(count, 6);
  for (const char* name : {"step2_g-1_height_FitPlot.svg", "step2_g-1_height_FitPlot_2.svg",
                           "step2_g-1_height_QQPlot.svg", "step2_g-2_height_FitPlot.svg",
                           "step2_g-2_height_FitPlot_2.svg", "step2_g-2_height_QQPlot.svg"}) {
    std::ifstream f(dir / "new" / name);
    ASSERT_TRUE(f) << name;
    std::stringstream text;
    text << f.rdbuf();
    SvgFacts facts = parse(text.str());
    EXPECT_TRUE(facts.ok) << name << ": " << facts.error;
    // The title and the description name the group.
    const std::string group = std::string(name).substr(8, 1);
    EXPECT_NE(text.str().find(" (g=" + group + ")</title>"), std::string::npos) << name;
    EXPECT_NE(text.str().find("BY group g=" + group + "</desc>"), std::string::npos) << name;
  }
  // The listing says where each graph went.
  std::ostringstream listing;
  render_listing(*report().steps[0], listing);
  EXPECT_NE(listing.str().find("step2_g-2_height_QQPlot.svg"), std::string::npos);
  // A folder that cannot be made is an error.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(vmh::ods_write_graphs(dir / "file" / "sub", &count, &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::remove_all(dir);
  report_clear();
}

}  // namespace
