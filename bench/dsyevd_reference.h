// LAPACK's divide-and-conquer symmetric eigensolver timed on a given matrix:
// the reference for what the machine allows for an eigendecomposition.
#pragma once
#include <benchmark/benchmark.h>

#include <vector>

extern "C" void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                        double* w, double* work, const int* lwork, int* iwork, const int* liwork,
                        int* info);

namespace vm_bench {

// Times dsyevd (eigenvalues and vectors) on copies of the q x q matrix a0.
inline void time_dsyevd(benchmark::State& state, const std::vector<double>& a0, int q) {
  std::vector<double> a(a0), w(q);
  int lwork = -1, liwork = -1, info = 0;
  double wq = 0;
  int iq = 0;
  dsyevd_("V", "L", &q, a.data(), &q, w.data(), &wq, &lwork, &iq, &liwork, &info);
  lwork = static_cast<int>(wq);
  liwork = iq;
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  for (auto _ : state) {
    state.PauseTiming();
    a = a0;
    state.ResumeTiming();
    dsyevd_("V", "L", &q, a.data(), &q, w.data(), work.data(), &lwork, iwork.data(), &liwork,
            &info);
    benchmark::DoNotOptimize(info);
  }
}

}  // namespace vm_bench
