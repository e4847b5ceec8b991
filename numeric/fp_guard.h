// Floating-point guard around calls into the BLAS and LAPACK libraries.
#pragma once
#include <fenv.h>

namespace vm {

// Runs a library call with every floating-point exception masked and the flags
// clear. Afterwards the caller's environment (with its traps) is restored and
// the most serious exception the library signalled among those in `reraise` is
// raised again (overflow before divide-by-zero before invalid), so that an
// enabled trap fires exactly as if the caller's own code had caused it.
class FpGuard {
 public:
  explicit FpGuard(int reraise = FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID) : reraise_(reraise) {
    feholdexcept(&saved_);
    if (fegetround() != FE_TONEAREST) fesetround(FE_TONEAREST);
  }
  ~FpGuard() {
    const int raised = fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID) & reraise_;
    fesetenv(&saved_);
    if (raised & FE_OVERFLOW) {
      feraiseexcept(FE_OVERFLOW);
    } else if (raised & FE_DIVBYZERO) {
      feraiseexcept(FE_DIVBYZERO);
    } else if (raised & FE_INVALID) {
      feraiseexcept(FE_INVALID);
    }
  }
  FpGuard(const FpGuard&) = delete;
  FpGuard& operator=(const FpGuard&) = delete;

 private:
  int reraise_;
  fenv_t saved_;
};

}  // namespace vm
