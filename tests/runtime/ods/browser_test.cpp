// The report opened in the headless browser: a screenshot of every graph
// kind shows a drawing, the page logs no console message and makes no
// network request, and at 600 pixels the page does not overflow sideways,
// the contents collapse and no graph text is below 9 pixels.
#include "tests/runtime/ods/browser.h"

#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime/report/render.h"
#include "runtime/report/report_writer.h"
#include "tests/runtime/ods/graph_fixtures.h"
#include "tests/support/ods_report.h"

namespace {

namespace fs = std::filesystem;
using namespace vmh::ods;

// A report of one step with one BY group whose dependent's group holds the
// given graphs, after a wide table when asked.
Report report_of(const std::vector<std::shared_ptr<Graph>>& graphs, bool wide_table) {
  vmtest::ReportBuilder b;
  Node& dep = vmtest::add_dependent(b.by_group("site=north"), "height");
  if (wide_table) {
    Node& wide = vmtest::add_node(dep, Node::Kind::Table);
    wide.table = std::make_shared<Table>();
    wide.table->label = "A wide table";
    for (int j = 0; j < 14; ++j)
      wide.table->columns.push_back({"Column" + std::to_string(j), "", "", kColNumber, 0, 0});
    wide.table->rows.push_back(std::vector<Value>(14, Value::num(123456.789)));
  }
  for (const auto& g : graphs) vmtest::add_graph(dep, g);
  return std::move(b.report);
}

struct Picture {
  bool ok = false;
  size_t pixels = 0, inked = 0, colours = 0;
};

// Pixels not near white, and distinct colours (to 4 bits a channel).
Picture look_at(const fs::path& png) {
  Picture p;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, png.c_str())) return p;
  img.format = PNG_FORMAT_RGB;
  std::vector<png_byte> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return p;
  std::set<int> colours;
  for (size_t i = 0; i + 2 < buf.size(); i += 3) {
    ++p.pixels;
    if (buf[i] < 235 || buf[i + 1] < 235 || buf[i + 2] < 235) ++p.inked;
    colours.insert((buf[i] >> 4) << 8 | (buf[i + 1] >> 4) << 4 | buf[i + 2] >> 4);
  }
  p.colours = colours.size();
  p.ok = true;
  return p;
}

std::string read(const fs::path& f) {
  std::ifstream in(f);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Requests the page made: the net log's requests that have an origin (the
// browser's own background requests have none).
std::vector<std::string> page_requests(const std::string& netlog) {
  std::vector<std::string> out;
  const std::string key = "\"initiator\":\"";
  for (size_t at = netlog.find(key); at != std::string::npos; at = netlog.find(key, at + 1)) {
    size_t end = netlog.find('"', at + key.size());
    std::string who = netlog.substr(at + key.size(), end - at - key.size());
    if (who != "not an origin") out.push_back(who);
  }
  return out;
}

// The value of the attribute `name` that a probe set in the dumped DOM.
std::string dom_attr(const std::string& dom, const std::string& name) {
  size_t at = dom.find(name + "=\"");
  if (at == std::string::npos) return std::string();
  at += name.size() + 2;
  return dom.substr(at, dom.find('"', at) - at);
}

class ReportInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = browser::find();
    if (browser_.empty()) GTEST_SKIP() << "no chromium installed";
    std::string tmpl = (fs::temp_directory_path() / "vmk-browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Opens the report and takes a screenshot; the browser's log and net log
  // are kept in log_ and netlog_.
  Picture shoot(const Report& r, const std::string& name) {
    fs::path page = dir_ / (name + ".html"), shot = dir_ / (name + ".png");
    fs::path log = dir_ / (name + ".log"), net = dir_ / (name + ".net.json");
    std::ofstream(page) << render_html(r);
    browser::run(
        browser_, page, dir_,
        "--window-size=1100,900 --screenshot=" + shot.string() + " --log-net-log=" + net.string(),
        log);
    log_ = read(log);
    netlog_ = read(net);
    return look_at(shot);
  }

  std::string browser_;
  fs::path dir_;
  std::string log_, netlog_;
};

class GraphKindInBrowser : public ReportInBrowser,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(GraphKindInBrowser, DrawsWithoutConsoleMessagesOrRequests) {
  std::shared_ptr<Graph> graph;
  for (const auto& g : fixtures::all_graphs())
    if (g->name == GetParam()) graph = g;
  ASSERT_TRUE(graph);
  // Without the graph the page inks well under 1% of its pixels (headings
  // and a BY line on white, the contents on a light grey): the graph must
  // add more than that, in many colours.
  Picture pic = shoot(report_of({graph}, false), GetParam());
  ASSERT_TRUE(pic.ok) << "no screenshot";
  EXPECT_GT(pic.inked, pic.pixels / 100) << pic.inked << " of " << pic.pixels;
  EXPECT_GT(pic.colours, 30u);
  EXPECT_EQ(log_.find("CONSOLE"), std::string::npos) << log_;
  EXPECT_FALSE(netlog_.empty());
  EXPECT_TRUE(page_requests(netlog_).empty());
}

std::vector<std::string> graph_kinds() {
  std::vector<std::string> out;
  for (const auto& g : fixtures::all_graphs()) out.push_back(g->name);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Templates, GraphKindInBrowser, ::testing::ValuesIn(graph_kinds()),
                         [](const auto& info) { return info.param; });

// At 600 pixels the page does not overflow sideways (a graph wider than the
// page scrolls in its figure), the contents are collapsed, and no text of
// any graph is shown below 9 pixels high: each
// text's font size times its graph's scale (drawn width over the width of
// its viewBox), the widest panel (three columns) included.
TEST_F(ReportInBrowser, NarrowScreenNeitherOverflowsNorShrinksGraphTextBelowNinePixels) {
  auto graphs = fixtures::all_graphs();
  for (const auto& g : fixtures::all_graphs())
    if (g->name == "ContourByLambdaPanel") {
      auto wide = std::make_shared<Graph>(*g);
      for (auto& v : wide->dynamics) {
        if (v.name == "_NROWS") v.value = Value::integ(2);
        if (v.name == "_NCOLS") v.value = Value::integ(3);
      }
      graphs.push_back(wide);
    }
  // Layout facts measured in the page by a probe appended to a copy of the
  // report (the report itself has no script).
  std::string html = render_html(report_of(graphs, true));
  const std::string probe =
      "<script>var b=document.body;"
      "b.setAttribute('data-page-width',String(document.documentElement.scrollWidth));"
      "b.setAttribute('data-view-width',String(window.innerWidth));"
      "b.setAttribute('data-toc',getComputedStyle(document.querySelector('nav.toc>ul')).display);"
      "var least=1e9,which='',n=0;"
      "document.querySelectorAll('svg.vg').forEach(function(svg){"
      "var scale=svg.getBoundingClientRect().width/svg.viewBox.baseVal.width;"
      "svg.querySelectorAll('text').forEach(function(t){++n;"
      "var px=parseFloat(getComputedStyle(t).fontSize)*scale;"
      "if(px<least){least=px;which=svg.getAttribute('aria-label')+': '+t.textContent;}});});"
      "var cut=0;document.querySelectorAll('figure.graph').forEach(function(f){"
      "var o=getComputedStyle(f).overflowX;"
      "if(f.scrollWidth>f.clientWidth&&o!='auto'&&o!='scroll')++cut;});"
      "b.setAttribute('data-cut',String(cut));"
      "b.setAttribute('data-texts',String(n));"
      "b.setAttribute('data-least-text',String(least));"
      "b.setAttribute('data-least-which',which);"
      "</script>";
  html.insert(html.rfind("</body>"), probe);
  fs::path page = dir_ / "narrow.html";
  std::ofstream(page) << html;
  std::string dom = browser::run(browser_, page, dir_, "--window-size=600,900 --dump-dom");
  auto attr = [&](const std::string& name) { return dom_attr(dom, name); };
  ASSERT_FALSE(attr("data-view-width").empty()) << "the probe did not run";
  EXPECT_LE(std::stoi(attr("data-page-width")), std::stoi(attr("data-view-width")));
  EXPECT_EQ(attr("data-toc"), "none");
  // A graph wider than the page scrolls sideways in its figure, not cut off.
  EXPECT_EQ(attr("data-cut"), "0");
  EXPECT_GT(std::stoi(attr("data-texts")), 100);
  EXPECT_GE(std::stod(attr("data-least-text")), 9.0) << attr("data-least-which");
}

// A report of more BY groups than one page holds: each group a DataSummary
// and a FitStatistics table whose Model DF runs through the groups in a
// shuffled order; every 50th group gave an error. Written as a folder.
Report folder_report(size_t groups) {
  vmtest::ReportBuilder b;
  StepDoc& step = *b.report.steps[0];
  for (size_t g = 1; g <= groups; ++g) {
    Node& dep = vmtest::add_dependent(b.by_group("site=s" + std::to_string(g)), "y");
    step.by_groups.back()->serial = static_cast<int64_t>(g);
    Node& sum = vmtest::add_node(dep, Node::Kind::Factoid);
    sum.factoid = std::make_shared<Factoid>();
    sum.factoid->name = "DataSummary";
    for (int k = 0; k < 3; ++k) sum.factoid->items.emplace_back("item", Value::integ(20));
    Node& fit = vmtest::add_node(dep, Node::Kind::Table);
    fit.table = std::make_shared<Table>();
    fit.table->name = "FitStatistics";
    fit.table->columns = {{"Parameter", "", "", kColText, 20, 0},
                          {"Value", "", "", kColNumber, 0, 0}};
    for (int r = 0; r < 7; ++r)
      fit.table->rows.push_back(
          {Value::str("statistic"),
           Value::num(r == 4 ? static_cast<double>((g * 37) % groups) + 0.5 : 1.0)});
    if (g % 50 == 0)
      step.notes.push_back({static_cast<int64_t>(g), "site=s" + std::to_string(g), 1});
  }
  step.closed = true;
  return std::move(b.report);
}

TEST_F(ReportInBrowser, FolderReportOpensAndItsOverviewSortsFiltersAndLinks) {
  const size_t groups = kFolderGroups + 10;
  const fs::path target = dir_ / "big";
  std::string where, why;
  ASSERT_TRUE(write_report(folder_report(groups), target, 1, &where, &why)) << why;
  ASSERT_EQ(where, (target / "index.html").string());
  // Index and two pages: drawn, without console messages or requests.
  for (const char* page : {"index.html", "p1.html", "p2.html"}) {
    SCOPED_TRACE(page);
    fs::path shot = dir_ / (std::string(page) + ".png"), log = dir_ / (std::string(page) + ".log"),
             net = dir_ / (std::string(page) + ".net.json");
    browser::run(
        browser_, target / page, dir_,
        "--window-size=1100,900 --screenshot=" + shot.string() + " --log-net-log=" + net.string(),
        log);
    Picture pic = look_at(shot);
    ASSERT_TRUE(pic.ok) << "no screenshot";
    EXPECT_GT(pic.inked, pic.pixels / 100);
    EXPECT_EQ(read(log).find("CONSOLE"), std::string::npos) << read(log);
    EXPECT_TRUE(page_requests(read(net)).empty());
  }
  // In the index: the exceptions come first; a click on the Model DF header
  // sorts ascending, a second descending; the filter shows the failed fits.
  const std::string probe =
      "<script>var b=document.body,t=document.querySelector('table.overview');"
      "function first(){for(var r of t.tBodies[0].rows)if(!r.hidden)return r;}"
      "function df(){return first().cells[6].textContent;}"
      "function shown(){var n=0;for(var r of t.tBodies[0].rows)n+=r.hidden?0:1;return n;}"
      "b.setAttribute('data-first',first().cells[0].textContent);"
      "b.setAttribute('data-shown',String(shown()));"
      "var h=t.tHead.rows[0].cells[6];h.click();b.setAttribute('data-up',df());"
      "h.click();b.setAttribute('data-down',df());"
      "var s=document.querySelector('select.ovfilter');s.value='failed';"
      "s.dispatchEvent(new Event('change'));b.setAttribute('data-failed',String(shown()));"
      "b.setAttribute('data-href',first().querySelector('a').getAttribute('href'));"
      "</script>";
  std::string index = read(target / "index.html");
  index.insert(index.rfind("</body>"), probe);
  std::ofstream(target / "probe.html") << index;
  std::string dom = browser::run(browser_, target / "probe.html", dir_, "--dump-dom");
  auto attr = [&](const std::string& name) { return dom_attr(dom, name); };
  ASSERT_FALSE(attr("data-first").empty()) << "the probe did not run";
  EXPECT_EQ(attr("data-first"), "s50");  // the first failed group
  EXPECT_EQ(attr("data-shown"), std::to_string(kOverviewRowsShown));
  EXPECT_EQ(attr("data-up"), "0.5");
  EXPECT_EQ(attr("data-down"), std::to_string(groups - 1) + ".5");
  EXPECT_EQ(attr("data-failed"), std::to_string(groups / 50));
  // The link of a failed group's row reaches its section, whose link goes
  // back to the row.
  const std::string href = attr("data-href");
  const size_t hash = href.find('#');
  ASSERT_NE(hash, std::string::npos) << href;
  const std::string page = read(target / href.substr(0, hash)), id = href.substr(hash + 1);
  EXPECT_NE(page.find("<section class=\"bygroup\" id=\"" + id + "\">"), std::string::npos) << id;
  const std::string back = "href=\"index.html#o-" + id + "\"";
  const size_t at = page.find("id=\"" + id + "\"");
  EXPECT_EQ(page.find(back, at), page.find("href=\"index.html#o-", at)) << back;
  EXPECT_NE(index.find("id=\"o-" + id + "\""), std::string::npos);
}

}  // namespace
