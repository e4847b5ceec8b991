// Whole fits with one smoothing variable (the linear-time route): GCV search
// over the default interval, coefficients, fitted values and hat diagonal, on
// n uniform random points of order m (arguments n, m). Counters: maxrss_MB
// (process peak; run one case alone with --benchmark_filter for its own
// peak) and bytes_per_point (that peak over n, the benchmark's own input
// arrays included).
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

void BM_OneVariableFit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> e(0.0, 0.3);
  std::vector<double> x(n), y(n), response(n);
  vmbench::GroupArrays arrays(n);
  for (int i = 0; i < n; ++i) {
    x[i] = u(g);
    y[i] = std::sin(6.0 * x[i]) + e(g);
  }
  vmh::TestHost host("");
  auto rs_owner = std::make_unique<vm::RunState>();
  vm::RunState* rs = rs_owner.get();
  for (auto _ : state) {
    response = y;
    arrays.bind(rs, n, x.data(), response.data(), 1, m);
    host.run_step([&] {
      rs->group_pool = vm::pool_create(0, 1024, 4098);
      const int rc = vm::fit_group(rs);
      if (rc != 0) state.SkipWithError("the fit failed");
      vm::pool_destroy(rs->group_pool);
      vm::step_end(rc, 0);
    });
  }
  state.counters["maxrss_MB"] = vmbench::peak_rss_mb();
  state.counters["bytes_per_point"] = vmbench::peak_rss_mb() * 1048576.0 / n;
}

}  // namespace

BENCHMARK(BM_OneVariableFit)
    ->Args({1000, 2})
    ->Args({100000, 2})
    ->Args({1000000, 2})
    ->Args({100000, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
