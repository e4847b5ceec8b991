// Drawing the graphs of one BY group of a large BY run: a step on 50
// observations of two smoothing variables with PLOTS=ALL is run once, outside
// the timing, and its recorded graph calls are drawn again and again.
//   BM_DrawGroup    every graph of the group. Counters: KB_per_group (the
//                   SVG text), us_per_group.
//   BM_DrawGraph/k  the k-th graph of the group alone (its template in the
//                   label), to see where the time goes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/steps.h"
#include "runtime/document/document.h"
#include "runtime/graphs/graphs.h"
#include "tests/support/statement_text.h"
#include "tests/support/test_host.h"

namespace {

namespace fs = std::filesystem;

void collect(const vmh::ods::Node& n, std::vector<std::shared_ptr<vmh::ods::Graph>>* out) {
  if (n.kind == vmh::ods::Node::Kind::Graph && n.graph) out->push_back(n.graph);
  for (const auto& c : n.children) collect(*c, out);
}

// The graph calls of one group, recorded once per process.
const std::vector<std::shared_ptr<vmh::ods::Graph>>& group_graphs() {
  static const std::vector<std::shared_ptr<vmh::ods::Graph>> graphs = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("vm_draw_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      std::ofstream out(dir / "grp.csv");
      out << "x1,x2,y\n";
      std::mt19937 g(20261215);
      std::uniform_real_distribution<double> u(0.0, 1.0);
      std::normal_distribution<double> e(0.0, 0.1);
      char line[96];
      for (int i = 0; i < 50; ++i) {
        const double x1 = u(g), x2 = u(g);
        std::snprintf(line, sizeof line, "%.6f,%.6f,%.6f\n", x1, x2,
                      std::sin(3 * x1) + std::cos(2 * x2) + e(g));
        out << line;
      }
    }
    std::vector<std::shared_ptr<vmh::ods::Graph>> out;
    {
      vmh::TestHost host;
      vmh::ods::report_clear();
      host.state().libraries["WORK"] = dir;
      host.state().step_statements =
          vmtest::statements("velmarik data=grp plots=all;\n model y = (x1 x2);\n");
      host.state().step_keyword = "VELMARIK";
      host.state().graphics = true;
      const vm::StepTable steps = vm::default_steps();
      if (host.run_step([&steps] { vm::run_step(steps, nullptr); }) == 0)
        for (const auto& step : vmh::ods::report().steps)
          for (const auto& by : step->by_groups) collect(by->root, &out);
      vmh::ods::report_clear();
    }
    fs::remove_all(dir);
    return out;
  }();
  return graphs;
}

void BM_DrawGroup(benchmark::State& state) {
  const auto& graphs = group_graphs();
  if (graphs.empty()) {
    state.SkipWithError("the step drew no graphs");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state)
    for (const auto& g : graphs) {
      std::string svg = vmh::graphs::render(*g);
      bytes += svg.size();
      benchmark::DoNotOptimize(svg.data());
    }
  const double n = static_cast<double>(state.iterations());
  state.counters["KB_per_group"] = static_cast<double>(bytes) / 1024.0 / n;
  state.counters["us_per_group"] =
      benchmark::Counter(n * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DrawGraph(benchmark::State& state) {
  const auto& graphs = group_graphs();
  const size_t k = static_cast<size_t>(state.range(0));
  if (k >= graphs.size()) {
    state.SkipWithError("no such graph in the group");
    return;
  }
  const vmh::ods::Graph& g = *graphs[k];
  state.SetLabel(g.template_path.substr(g.template_path.rfind('.') + 1));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = vmh::graphs::render(g);
    bytes += svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["KB"] =
      static_cast<double>(bytes) / 1024.0 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DrawGroup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawGraph)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
