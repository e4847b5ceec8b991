// The partial fit beside the standard fit on the same number of rows: n rows
// in two smoothing variables and one parametric variable, GCV search,
// coefficients, fitted values and hat diagonal.
//   BM_PartialFit         n/2 points each observed twice, the parametric
//                         variable different within every pair (partial path)
//   BM_StandardFitPairs   the same rows with the parametric variable equal
//                         within each pair (standard path on n/2 points)
//   BM_StandardFitRows    n distinct points (standard path on n points)
// Counter: maxrss_MB (process peak).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench/fit/group_arrays.h"
#include "bench/peak_memory.h"
#include "fit/fit.h"
#include "tests/support/test_host.h"

namespace {

enum class Layout { kPairsVarying, kPairsConstant, kDistinct };

struct Problem {
  int n;
  std::vector<double> x, par, y;
  vmbench::GroupArrays arrays;
  std::unique_ptr<vm::RunState> rs = std::make_unique<vm::RunState>();

  Problem(int rows, Layout layout) : n(rows), arrays(rows) {
    std::mt19937 g(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> e(0.0, 0.1);
    for (int i = 0; i < n; ++i) {
      const bool repeat = layout != Layout::kDistinct && i % 2 == 1;
      const double x0 = repeat ? x[2 * (i - 1)] : u(g);
      const double x1 = repeat ? x[2 * (i - 1) + 1] : u(g);
      x.push_back(x0);
      x.push_back(x1);
      par.push_back(layout == Layout::kPairsConstant && repeat ? par[i - 1] : u(g));
      y.push_back(std::sin(3 * x0) * std::cos(2 * x1) + 0.5 * par[i] + e(g));
    }
  }
  // Group arrays as observation reading leaves them (the fit reorders the
  // response and the parametric values, so both are restored).
  void reset(std::vector<double>& y_work, std::vector<double>& par_work) {
    y_work = y;
    par_work = par;
    vm::RunState* r = rs.get();
    arrays.bind(r, n, x.data(), y_work.data());
    r->n_par = 1;
    r->par_work = par_work.data();
  }
};

void run_fits(benchmark::State& state, Layout layout) {
  vmh::TestHost host("");
  Problem pb(static_cast<int>(state.range(0)), layout);
  std::vector<double> y_work, par_work;
  int rc = 0;
  for (auto _ : state) {
    pb.reset(y_work, par_work);
    vm::RunState* rs = pb.rs.get();
    host.run_step([&] {
      rs->group_pool = vm::pool_create(0, 1024, 4098);
      rc = vm::fit_group(rs);
      vm::pool_destroy(rs->group_pool);
      vm::step_end(rc, 0);
    });
  }
  if (rc != 0) state.SkipWithError("the fit failed");
  state.counters["maxrss_MB"] = vmbench::peak_rss_mb();
}

void BM_PartialFit(benchmark::State& state) { run_fits(state, Layout::kPairsVarying); }
void BM_StandardFitPairs(benchmark::State& state) { run_fits(state, Layout::kPairsConstant); }
void BM_StandardFitRows(benchmark::State& state) { run_fits(state, Layout::kDistinct); }

BENCHMARK(BM_PartialFit)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardFitPairs)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardFitRows)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
