// The cost of the smoothing search by criterion: whole fits chosen by GCV,
// ML or REML (argument 2: 0, 1, 2) on the one-variable route (n uniform
// points, argument 0; argument 1 = 1) and on the eigenvector route (n points
// in the unit square, argument 1 = 2). The search, scan and list are the
// same for every criterion; a likelihood adds its logarithms per
// evaluation, and on the one-variable route a reduction and a backward
// sweep for the determinant and the penalty.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench/fit/group_arrays.h"
#include "fit/fit.h"
#include "tests/support/test_host.h"

namespace {

void BM_FitByCriterion(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int d = static_cast<int>(state.range(1));
  const int criterion = static_cast<int>(state.range(2));
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> e(0.0, 0.3);
  std::vector<double> x(static_cast<size_t>(n) * d), y(n), response(n);
  vmbench::GroupArrays arrays(n);
  for (int i = 0; i < n; ++i) {
    double f = 0.0;
    for (int k = 0; k < d; ++k) {
      x[static_cast<size_t>(i) * d + k] = u(g);
      f += std::sin(6.0 * x[static_cast<size_t>(i) * d + k]);
    }
    y[i] = f + e(g);
  }
  vmh::TestHost host("");
  auto rs_owner = std::make_unique<vm::RunState>();
  vm::RunState* rs = rs_owner.get();
  for (auto _ : state) {
    response = y;
    arrays.bind(rs, n, x.data(), response.data(), d, 2);
    rs->out_need_stderr = 0;
    rs->criterion = static_cast<uint8_t>(criterion);
    host.run_step([&] {
      rs->group_pool = vm::pool_create(0, 1024, 4098);
      const int rc = vm::fit_group(rs);
      if (rc != 0) state.SkipWithError("the fit failed");
      vm::pool_destroy(rs->group_pool);
      vm::step_end(rc, 0);
    });
  }
}

}  // namespace

BENCHMARK(BM_FitByCriterion)
    ->ArgsProduct({{10000}, {1}, {0, 1, 2}})
    ->ArgsProduct({{100000}, {1}, {0, 2}})
    ->ArgsProduct({{800}, {2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
