// log_block for AVX2: this file alone is compiled with -mavx2 on x86-64
// (see the top-level CMakeLists.txt), so it holds nothing but the loop; the
// caller checks avx2_usable() (in an ordinary file) first.
#include "fit/kernel_log.h"

namespace vm {

#if defined(__x86_64__) && defined(__AVX2__)
void log_block_avx2(const double* __restrict in, double* __restrict out, uint64_t* below_normal) {
  uint64_t below = 0;
  for (int j = 0; j < kLogBlock; ++j) out[j] = reduced_log(in[j], &below);
  *below_normal |= below;
}

#else
void log_block_avx2(const double* __restrict in, double* __restrict out, uint64_t* below_normal) {
  log_block(in, out, below_normal);
}

#endif

}  // namespace vm
