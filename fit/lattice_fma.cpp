// lattice_tile with AVX2 and fused multiply-add: this file alone is compiled
// with -mavx2 -mfma -ffp-contract=off on x86-64 (see the top-level
// CMakeLists.txt), so that only the fused multiply-adds written in
// kernel_log.h are fused; the caller checks fma_usable() (in an ordinary
// file) first.
#include "fit/kernel_log.h"

namespace vm {

void lattice_tile_fma(int n, const double* __restrict dx2, const double* __restrict dy2,
                      const double* __restrict c, double theta, double* __restrict sums,
                      uint64_t* below_normal) {
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
  lattice_tile_sums(n, dx2, dy2, c, theta, sums, below_normal);
#else
  lattice_tile(n, dx2, dy2, c, theta, sums, below_normal);
#endif
}

}  // namespace vm
