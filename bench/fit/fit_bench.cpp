// Benchmarks of the thin-plate fit on n distinct points in two variables:
//   BM_WholeFit        GCV search, coefficients, fitted values and hat diagonal
//   BM_Decomposition   the design-only part (QR, reduced penalty, eigenvectors)
//   BM_Dsyevd          LAPACK's symmetric eigensolver on a matrix of order n
//   BM_PenaltyEigen    reduced_penalty_eigen on the reduced penalty of n points
//   BM_PenaltyDsyevd   dsyevd (one thread) on that same matrix: the ratio of the
//                      two is the decomposition's distance from the hardware
//   BM_StdErrFactors   predictions at 10000 new points, with (second argument 1)
//                      and without (0) their standard-error factors
//   BM_DecompositionRoute, BM_WholeFitRoute
//                      the decomposition and the whole fit (with the hat
//                      diagonal) by the eigenvector route (second argument 0)
//                      and the factored route (1), whatever the size
//   BM_Dgemm           the product of two n x n matrices: the rate of level-3
//                      arithmetic on this machine (counter GFLOP_per_s), to
//                      hold the routes' dgemm_equiv_GFLOP_per_s against
//   BM_GridKernel      the kernel between a contour's 51 x 51 grid and 50 design
//                      points, with the exact (0) and the fast (1) logarithm
//   BM_GridPrediction  the fitted surface of one group on a contour's 51 x 51
//                      grid (predict_grid without standard errors), n points
// Counters: workspace_MB (decomposition workspace), maxrss_MB (process peak;
// for one case's own peak run that case alone with --benchmark_filter),
// peak_per_n2 (the process peak in bytes over n^2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench/dsyevd_reference.h"
#include "bench/fit/group_arrays.h"
#include "bench/peak_memory.h"
#include "fit/fit.h"
#include "numeric/kernels.h"
#include "tests/support/test_host.h"

namespace {

struct Problem {
  int n;
  std::vector<double> x, y;
  vmbench::GroupArrays arrays;
  std::unique_ptr<vm::RunState> rs = std::make_unique<vm::RunState>();

  explicit Problem(int n_points) : n(n_points), arrays(n_points) {
    std::mt19937 g(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> e(0.0, 0.1);
    for (int i = 0; i < 2 * n; ++i) x.push_back(u(g));
    for (int i = 0; i < n; ++i)
      y.push_back(std::sin(3 * x[2 * i]) * std::cos(2 * x[2 * i + 1]) + e(g));
  }
  // Group arrays as observation reading leaves them (the response is reset
  // because the fit reorders it).
  void reset() { arrays.bind(rs.get(), n, x.data(), y.data()); }
};

// The route of the decomposition: 0 the eigenvector route, 1 the factored
// route, -1 the fit's own choice by size.
void choose_route(vm::RunState* rs, int route) {
  if (route >= 0) rs->factored_min_order = route == 1 ? 1 : 2147483647;
}

void memory_counters(benchmark::State& state, int n) {
  state.counters["maxrss_MB"] = vmbench::peak_rss_mb();
  state.counters["peak_per_n2"] = vmbench::peak_rss_mb() * 1048576.0 / (double(n) * n);
}

// The whole fit on n points by the given route (choose_route).
void time_whole_fit(benchmark::State& state, int route) {
  vmh::TestHost host("");
  Problem pb(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pb.reset();
    vm::RunState* rs = pb.rs.get();
    choose_route(rs, route);
    host.run_step([&] {
      rs->group_pool = vm::pool_create(0, 1024, 4098);
      const int rc = vm::fit_group(rs);
      if (route >= 0 && rs->factored != route) state.SkipWithError("the route was not taken");
      vm::pool_destroy(rs->group_pool);
      vm::step_end(rc, 0);
    });
  }
  state.counters["workspace_MB"] = vm::standard_workspace_bytes(pb.n, 3, 2) / 1048576.0;
  // The order-q^3 arithmetic of the factored route with the hat diagonal:
  // the band (or tridiagonal) reduction 4/3 q^3, the Cholesky factor and its inverse
  // 2/3 q^3. At the rate of BM_Dgemm it would take flops / rate seconds.
  if (route == 1) {
    const double q = pb.n - 3.0;
    const double flops = (4.0 / 3.0 + 2.0 / 3.0) * q * q * q;
    state.counters["cubic_GFLOP"] = flops / 1e9;
    state.counters["dgemm_equiv_GFLOP_per_s"] =
        benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  }
  memory_counters(state, pb.n);
}

void BM_Dgemm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(static_cast<size_t>(n) * n), b(a.size()), c(a.size());
  for (double& v : a) v = u(g);
  for (double& v : b) v = u(g);
  for (auto _ : state) {
    vm::gemm_rows(false, false, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP_per_s"] = benchmark::Counter(2.0 * n * n * static_cast<double>(n) / 1e9,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WholeFit(benchmark::State& state) { time_whole_fit(state, -1); }

void BM_WholeFitRoute(benchmark::State& state) {
  time_whole_fit(state, static_cast<int>(state.range(1)));
}

// The design-only part on n points by the given route (choose_route).
void time_decomposition(benchmark::State& state, int route) {
  vmh::TestHost host("");
  Problem pb(static_cast<int>(state.range(0)));
  const int n = pb.n;
  for (auto _ : state) {
    pb.reset();
    vm::RunState* rs = pb.rs.get();
    choose_route(rs, route);
    host.run_step([&] {
      rs->group_pool = vm::pool_create(0, 1024, 4098);
      rs->n_rows = n;
      rs->x_work = static_cast<double*>(vm::group_alloc(rs, 16 * static_cast<size_t>(n)));
      rs->perm = static_cast<int32_t*>(vm::group_alloc(rs, 4 * static_cast<size_t>(n)));
      rs->replicate_flag = static_cast<int32_t*>(vm::group_alloc(rs, 4 * static_cast<size_t>(n)));
      for (int i = 0; i < 2 * n; ++i) rs->x_work[i] = pb.x[i];
      vm::reduce_design_points(rs);
      void* block = vm::group_alloc(rs, vm::standard_workspace_bytes(n, 3, 2));
      vm::standard_workspace_assign(rs, block, n, 3, 2);
      const int rc = vm::decompose_standard(rs);
      if (route >= 0 && rs->factored != route) state.SkipWithError("the route was not taken");
      vm::pool_destroy(rs->group_pool);
      vm::step_end(rc, 0);
    });
  }
  memory_counters(state, n);
}

void BM_Decomposition(benchmark::State& state) { time_decomposition(state, -1); }

void BM_DecompositionRoute(benchmark::State& state) {
  time_decomposition(state, static_cast<int>(state.range(1)));
}

void BM_Dsyevd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a0(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a0[i * n + j] = a0[j * n + i] = u(g);
  vm_bench::time_dsyevd(state, a0, n);
}

// The reduced penalty Q2^T K Q2 of n random points in the plane (m = 2), by
// rows with leading dimension q.
std::vector<double> reduced_penalty(int n) {
  const int p = 3, q = n - p;
  std::mt19937 g(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(2 * n), t(n * p), b(static_cast<size_t>(n) * n), rdiag(p), work(n);
  for (double& v : x) v = u(g);
  int start[2];
  vm::build_null_space_matrix(2, n, 2, x.data(), nullptr, 0, p, t.data(), 0, start);
  vm::semi_kernel_matrix(2, n, 2, x.data(), n, x.data(), b.data());
  vm::qr_householder(n, p, n, p, n, 1.110223024625157e-14, t.data(), b.data(), rdiag.data());
  vm::qr_apply_qt(5, n, p, n, p, n, t.data(), b.data(), work.data());
  std::vector<double> b22(static_cast<size_t>(q) * q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) b22[static_cast<size_t>(i) * q + j] = b[(p + i) * n + p + j];
  return b22;
}

void BM_PenaltyEigen(benchmark::State& state) {
  const int q = static_cast<int>(state.range(0)) - 3;
  const std::vector<double> a0 = reduced_penalty(q + 3);
  std::vector<double> a(a0.size()), s(q), work(vm::penalty_eigen_work_size(q));
  for (auto _ : state) {
    state.PauseTiming();
    a = a0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(vm::reduced_penalty_eigen(a.data(), q, q, s.data(), work.data()));
  }
}

void BM_PenaltyDsyevd(benchmark::State& state) {
  const int q = static_cast<int>(state.range(0)) - 3;
  vm_bench::time_dsyevd(state, reduced_penalty(q + 3), q);
}

void BM_StdErrFactors(benchmark::State& state) {
  vmh::TestHost host("");
  Problem pb(static_cast<int>(state.range(0)));
  const int n_new = 10000;
  const bool want_se = state.range(1) != 0;
  std::vector<double> pts(2 * n_new), pred(n_new), se(n_new);
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& v : pts) v = u(g);
  pb.reset();
  vm::RunState* rs = pb.rs.get();
  rs->any_dep_missing = 1;  // makes the fit form the posterior matrices
  double* dummy = nullptr;
  rs->notfit_x = &dummy;
  host.run_step([&] {
    rs->group_pool = vm::pool_create(0, 1024, 4098);
    const int rc = vm::fit_group(rs);
    if (rc == 0) {
      for (auto _ : state) {
        rs->pred_x = pts.data();
        rs->pred_par = nullptr;
        rs->n_pred = n_new;
        rs->pred_out = pred.data();
        rs->pred_se_out = se.data();
        rs->pred_want_se = want_se ? 1 : 0;
        benchmark::DoNotOptimize(vm::predict_points(rs));
      }
    }
    vm::pool_destroy(rs->group_pool);
    vm::step_end(rc, 0);
  });
  state.counters["maxrss_MB"] = vmbench::peak_rss_mb();
}

BENCHMARK(BM_WholeFit)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
// Run with OPENBLAS_NUM_THREADS=1 for the one-thread comparison.
BENCHMARK(BM_PenaltyEigen)->Arg(2003)->Arg(4003)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PenaltyDsyevd)->Arg(2003)->Arg(4003)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decomposition)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
// One thread (OPENBLAS_NUM_THREADS=1), one case per process for its memory.
BENCHMARK(BM_DecompositionRoute)
    ->ArgsProduct({{500, 1000, 2000, 4000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFitRoute)
    ->ArgsProduct({{500, 1000, 2000, 4000}, {0, 1}})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dgemm)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dsyevd)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// The grid of fit_group in two variables: point i * 51 + j at (x_i, y_j)
// spanning the unit square.
void BM_GridPrediction(benchmark::State& state) {
  constexpr int kSide = 51, kPoints = kSide * kSide;
  vmh::TestHost host("");
  Problem pb(static_cast<int>(state.range(0)));
  std::vector<double> grid(2 * kPoints), pred(kPoints);
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j) {
      grid[2 * (i * kSide + j)] = i / (kSide - 1.0);
      grid[2 * (i * kSide + j) + 1] = j / (kSide - 1.0);
    }
  pb.reset();
  vm::RunState* rs = pb.rs.get();
  host.run_step([&] {
    rs->group_pool = vm::pool_create(0, 1024, 4098);
    const int rc = vm::fit_group(rs);
    if (rc == 0) {
      rs->grid_x = grid.data();
      rs->grid_z = nullptr;
      for (auto _ : state)
        benchmark::DoNotOptimize(vm::predict_grid(rs, rs->n_lambda, pred.data(), nullptr, kPoints));
      rs->grid_x = nullptr;
    } else {
      state.SkipWithError("the fit failed");
    }
    vm::pool_destroy(rs->group_pool);
    vm::step_end(rc, 0);
  });
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(kPoints) * pb.n,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_GridPrediction)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdErrFactors)
    ->ArgsProduct({{250, 1000, 2000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The kernel between a contour's 51 x 51 grid and 50 random design points.
void BM_GridKernel(benchmark::State& state) {
  constexpr int kSide = 51, kRows = kSide * kSide, kPoints = 50;
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> grid(2 * kRows), x(2 * kPoints), k(static_cast<size_t>(kRows) * kPoints);
  for (int i = 0; i < kRows; ++i) {
    grid[2 * i] = (i / kSide) / (kSide - 1.0);
    grid[2 * i + 1] = (i % kSide) / (kSide - 1.0);
  }
  for (double& v : x) v = u(g);
  const vm::KernelLog how = state.range(0) ? vm::KernelLog::Fast : vm::KernelLog::Exact;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vm::semi_kernel_matrix(2, kRows, 2, grid.data(), kPoints, x.data(), k.data(), how));
    benchmark::ClobberMemory();
  }
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(kRows) * kPoints,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_GridKernel)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
