// The linear-algebra library's thread setting; see kernels.h.
#include "numeric/kernels.h"

#if VELMARIK_OPENBLAS
extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int num_threads);
}
#endif

namespace vm {

int linalg_threads() {
#if VELMARIK_OPENBLAS
  const int n = openblas_get_num_threads();
  // Callers can divide by the result, since zero or less becomes 1.
  return n > 0 ? n : 1;
#else
  return 1;
#endif
}

void linalg_threads_set(int n) {
#if VELMARIK_OPENBLAS
  // Zero and negative counts leave the library's setting as it was.
  if (n >= 1) openblas_set_num_threads(n);
#else
  (void)n;
#endif
}

}  // namespace vm
