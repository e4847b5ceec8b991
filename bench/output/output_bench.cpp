// The graphics pass beside the fit: one step on n observations of one
// smoothing variable with a 7-entry LOGNLAMBDA= list, run through the host.
//   BM_StepAllGraphs   PLOTS=ALL with graphics on
//   BM_StepNoGraphs    the same step with graphics off
// Counters: fit_s (the fit of the group), output_s (the tables and the
// graphics pass), output_share (output_s over the step's time).
//   BM_ReportSections  the HTML report of n BY groups, each with every graph
//                      template drawn from the recorded calls, rendered as
//                      the groups end and dropped after, on t threads (second
//                      argument). Counters: KB_per_group (report bytes),
//                      us_per_group (the caller's time in the renderer: with
//                      helper threads, the drawing they do while the caller
//                      goes on is not in it), cpu_us_per_group (the process's
//                      CPU time, all threads), peak_MB.
//   BM_GraphDataRows   a grid table of n rows of three numbers filled in
//                      place as the output service fills it, then dropped:
//                      items_per_second counts cells.
//   BM_GraphDataDelivery the same grid delivered through the output service
//                      as graph data, BY group after BY group, each section
//                      dropped after: items_per_second counts cells.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>

#include "bench/peak_memory.h"
#include "driver/steps.h"
#include "fit/fit.h"
#include "output/output_steps.h"
#include "runtime/report/render.h"
#include "runtime/report/report.h"
#include "runtime/report/service.h"
#include "tests/runtime/ods/graph_fixtures.h"
#include "tests/support/statement_text.h"
#include "tests/support/test_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double g_fit_s = 0.0;
double g_output_s = 0.0;

int timed_fit(vm::RunState* rs) {
  const auto t0 = Clock::now();
  const int rc = vm::fit_group(rs);
  g_fit_s += std::chrono::duration<double>(Clock::now() - t0).count();
  return rc;
}

int timed_output(vm::RunState* rs) {
  const auto t0 = Clock::now();
  const int rc = vm::ods_output_by_group(rs);
  g_output_s += std::chrono::duration<double>(Clock::now() - t0).count();
  return rc;
}

fs::path data_folder(int n) {
  fs::path dir = fs::temp_directory_path() / ("vm_output_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream out(dir / "curve.csv");
  out << "x,y\n";
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  std::normal_distribution<double> e(0.0, 0.3);
  out.precision(6);
  out << std::fixed;
  for (int i = 0; i < n; ++i) {
    const double x = u(g);
    out << x << "," << std::sin(x) + e(g) << "\n";
  }
  return dir;
}

void run_steps(benchmark::State& state, bool graphics) {
  const int n = static_cast<int>(state.range(0));
  const fs::path dir = data_folder(n);
  vmh::TestHost host;
  vm::StepTable steps = vm::default_steps();
  steps.fit_group = timed_fit;
  steps.ods_output_by_group = timed_output;
  const std::string program = std::string("velmarik data=curve plots=") +
                              (graphics ? "all" : "none") +
                              ";\n model y = (x) / lognlambda=(-3 -2 -1 0 1 2 3);\n";
  g_fit_s = g_output_s = 0.0;
  double total_s = 0.0;
  for (auto _ : state) {
    vmh::ods::report_clear();
    host.state().libraries["WORK"] = dir;
    host.state().step_statements = vmtest::statements(program);
    host.state().step_keyword = "VELMARIK";
    host.state().graphics = graphics;
    const auto t0 = Clock::now();
    const int rc = host.run_step([&steps] { vm::run_step(steps, nullptr); });
    total_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      for (const auto& line : host.log()) std::fprintf(stderr, "%s\n", line.c_str());
      state.SkipWithError("the step failed");
      break;
    }
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["fit_s"] = g_fit_s / it;
  state.counters["output_s"] = g_output_s / it;
  state.counters["output_share"] = total_s > 0 ? g_output_s / total_s : 0.0;
  fs::remove_all(dir);
}

void BM_StepAllGraphs(benchmark::State& state) { run_steps(state, true); }
void BM_StepNoGraphs(benchmark::State& state) { run_steps(state, false); }

void BM_ReportSections(benchmark::State& state) {
  using namespace vmh::ods;
  const int groups = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  size_t bytes = 0;
  double seconds = 0.0;
  const std::clock_t cpu0 = std::clock();
  for (auto _ : state) {
    Report report;
    report.steps.push_back(std::make_unique<StepDoc>());
    StepDoc& step = *report.steps.back();
    step.number = 1;
    step.procedure = "VELMARIK";
    struct Count : HtmlOut {
      size_t* bytes;
      explicit Count(size_t* b) : bytes(b) {}
      void step_open(const StepDoc&, const std::string&, const std::string&, std::string&& lead,
                     std::string&&) override {
        *bytes += lead.size();
      }
      void group(const StepDoc&, size_t, const std::string&, std::string&&,
                 std::vector<std::string>&& body) override {
        for (const auto& p : body) *bytes += p.size();
      }
      void step_close(const StepDoc&) override {}
    } count(&bytes);
    HtmlStream html(&count, threads);
    for (int g = 0; g < groups; ++g) {
      // The section's document is made outside the timing: only rendering counts.
      auto by = std::make_unique<ByGroup>();
      by->by_line = "g=" + std::to_string(g + 1);
      for (auto& graph : fixtures::all_graphs()) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::Graph;
        node->graph = graph;
        by->root.children.push_back(std::move(node));
      }
      step.by_groups.push_back(std::move(by));
      const auto t0 = Clock::now();
      html.advance(report, false,
                   [&step](const StepDoc&, size_t b) { drop_section(*step.by_groups[b]); });
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    step.closed = true;
    const auto t0 = Clock::now();
    html.advance(report, true);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations()) * groups;
  state.counters["KB_per_group"] = static_cast<double>(bytes) / 1024.0 / n;
  state.counters["us_per_group"] = 1e6 * seconds / n;
  state.counters["cpu_us_per_group"] =
      1e6 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC / n;
  state.counters["peak_MB"] = vmbench::peak_rss_mb();
}

void BM_GraphDataRows(benchmark::State& state) {
  using vmh::ods::Value;
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    vmh::ods::Rows rows;
    for (size_t i = 0; i < n; ++i) {
      std::span<Value> r = rows.add_row(3);
      for (size_t j = 0; j < 3; ++j) {
        r[j].kind = Value::Kind::Number;
        r[j].number = static_cast<double>(i + j);
      }
    }
    benchmark::DoNotOptimize(rows[n / 2][1].number);
    rows.release();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * 3));
}

// The same grid delivered through the output service as the module delivers
// it, one BY group after another: title line 1 (a new section), a data object
// of three numeric columns with bound cells bound as graph data, its rows
// added one call each, a graph reading it; the section before is dropped as
// the report does once it is written, and the step's objects are freed after
// `kGroups` groups.
void BM_GraphDataDelivery(benchmark::State& state) {
  using vm::Attr;
  constexpr int kGroups = 20;
  const size_t n = static_cast<size_t>(state.range(0));
  // A run keeps a large heap: memory freed at its top is not given back to
  // the system and taken again from one group to the next, which would time
  // the kernel's page faults and whether this loop's blocks sit at the top.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  vmh::TestHost host;
  vm::Object* root = nullptr;
  vm::ods_manager_get(&root, 0);
  double cell[3] = {0.0, 0.0, 0.0};
  auto text = [](const char* s) { return vm::ods_string_make(s, -1); };
  for (auto _ : state) {
    vmh::ods::report_clear();
    Attr mk[3] = {Attr::str(143, "ods", 3), Attr::str(146, "manager", 7), Attr::object_out(144)};
    vm::obj_call(root, 147, 3, mk);
    auto* m = static_cast<vm::Object*>(mk[2].ptr_value());
    for (int g = 0; g < kGroups; ++g) {
      Attr title[2] = {Attr::i32(440, 1), Attr::hstr(577, text("Fit"))};
      vm::obj_call(m, 439, 2, title);
      Attr dk[4] = {Attr::str(143, "ods", 3), Attr::str(146, "data", 4), Attr::object_out(144),
                    Attr::hstr(138, text("Grid"))};
      vm::obj_call(m, 147, 4, dk);
      auto* data = static_cast<vm::Object*>(dk[2].ptr_value());
      const char* names[3] = {"X", "Y", "Pred"};
      for (int j = 0; j < 3; ++j) {
        Attr c[3] = {Attr::hstr(138, text(names[j])), Attr::i32(103, 5),
                     Attr::ptr(285, vm::kAttrCell, &cell[j])};
        vm::obj_call(data, 338, 3, c);
      }
      vm::obj_call(data, 298, 0, nullptr);
      uint64_t slot = 0;
      Attr b[5] = {Attr::object_out(0), Attr::ptr(504, vm::kAttrObject, data),
                   Attr::hstr(339, text("Stat.Velmarik.Graphics.Contour")),
                   Attr::ptr(784, vm::kAttrRefSlot, &slot), Attr::small(2640, 1)};
      vm::obj_call(m, 422, 5, b);
      for (size_t i = 0; i < n; ++i) {
        cell[0] = static_cast<double>(i / 51);
        cell[1] = static_cast<double>(i % 51);
        cell[2] = cell[0] * cell[1];
        vm::obj_call(data, 329, 0, nullptr);
      }
      vm::obj_call(data, 299, 0, nullptr);
      Attr graph[5] = {Attr::hstr(138, text("Contour")),
                       Attr::hstr(339, text("Stat.Velmarik.Graphics.Contour")),
                       Attr::list(2829, vm::kAttrRefList, 1, &slot),
                       Attr::hstr(311, text("_DEPNAME")), Attr::hstr(287, text("y"))};
      vm::obj_call(m, 2826, 5, graph);
      auto& sections = vmh::ods::current_step().by_groups;
      if (sections.size() > 1) vmh::ods::drop_section(*sections[sections.size() - 2]);
    }
    vmh::ods::release_step_objects();
  }
  vmh::ods::report_clear();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGroups *
                          static_cast<int64_t>(n) * 3);
}

BENCHMARK(BM_StepAllGraphs)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportSections)
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepNoGraphs)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphDataRows)->Arg(2601)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphDataDelivery)->Arg(2601)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
