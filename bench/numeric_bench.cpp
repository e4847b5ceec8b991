// Benchmarks of the decompositions that carry the cost of a fit, with the
// symmetric eigensolver of LAPACK on the same matrices as the reference for
// what the machine allows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/dsyevd_reference.h"
#include "numeric/kernel_fmm.h"
#include "numeric/kernels.h"

namespace {

std::vector<double> symmetric_matrix(int q) {
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> dist;
  std::vector<double> a(static_cast<size_t>(q) * q);
  for (int i = 0; i < q; ++i) {
    for (int j = 0; j <= i; ++j)
      a[static_cast<size_t>(i) * q + j] = a[static_cast<size_t>(j) * q + i] = dist(gen);
  }
  return a;
}

void BM_SvdLeftVectors(benchmark::State& state) {
  const int q = static_cast<int>(state.range(0));
  const std::vector<double> a0 = symmetric_matrix(q);
  std::vector<double> a(a0.size()), s(q), e(q), work(vm::svd_work_size(q, q));
  for (auto _ : state) {
    state.PauseTiming();
    a = a0;
    state.ResumeTiming();
    const int rc = vm::svd_decompose(q, q, a.data(), nullptr, s.data(), e.data(), q, work.data());
    benchmark::DoNotOptimize(rc);
  }
}

void BM_Dsyevd(benchmark::State& state) {
  const int q = static_cast<int>(state.range(0));
  vm_bench::time_dsyevd(state, symmetric_matrix(q), q);
}

// QR of an n x p matrix whose Q^T is applied to an n x n right-hand side.
void BM_QrApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  std::mt19937_64 gen(7);
  std::normal_distribution<double> dist;
  std::vector<double> x0(static_cast<size_t>(n) * p), b0(static_cast<size_t>(n) * n);
  for (double& v : x0) v = dist(gen);
  for (double& v : b0) v = dist(gen);
  std::vector<double> x(x0.size()), b(b0.size()), rdiag(p), work(n);
  for (auto _ : state) {
    state.PauseTiming();
    x = x0;
    b = b0;
    state.ResumeTiming();
    vm::qr_householder(n, p, 0, p, n, 1.110223024625157e-14, x.data(), nullptr, rdiag.data());
    const int k = vm::qr_apply_qt(3, n, p, n, p, n, x.data(), b.data(), work.data());
    benchmark::DoNotOptimize(k);
  }
}

// Products with the r^2 ln r kernel matrix of n uniform points in the plane by
// the fast multipole method (the plan made once outside the timing), for 1
// and 16 vectors at once; the direct product costs n^2 kernel values.
void BM_KernelFmmApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int nrhs = static_cast<int>(state.range(1));
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unif;
  std::vector<double> x(static_cast<size_t>(n) * 2), c(static_cast<size_t>(n) * nrhs),
      out(c.size());
  for (double& v : x) v = unif(gen);
  for (double& v : c) v = unif(gen) - 0.5;
  std::unique_ptr<vm::KernelFmm> fmm;
  if (vm::KernelFmm::create(n, 2, x.data(), {0.0198943678864869, 1.0, true}, {}, &fmm) != 0) {
    state.SkipWithError("plan failed");
    return;
  }
  for (auto _ : state) {
    fmm->apply(nrhs, c.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MB"] = static_cast<double>(fmm->bytes()) / 1e6;
}

}  // namespace

BENCHMARK(BM_KernelFmmApply)
    ->ArgsProduct({{10000, 100000}, {1, 16}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SvdLeftVectors)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Dsyevd)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_QrApply)->ArgsProduct({{250, 500, 1000, 2000}, {3, 6}})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
