/*
 * Compares small vector kernels with directly computed sums, and checks how they treat the
 * floating-point environment. The tests expect traps for invalid operations, division by zero and
 * overflow to be on already, and verify that calls leave them on. Two SIGFPE handlers count traps:
 * one clears the exception flags and resumes, the other jumps back into the test. A scope object
 * installs a handler and puts the previous one back, and the register access in the first handler
 * is specific to x86 Linux.
 */
#include <fenv.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/kernels.h"

namespace {

constexpr int kTraps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// y + a x rounded once per operation, or once for both (the fused
// multiply-add that optimised libraries use).
::testing::AssertionResult axpy_rounded(double z, double y, double a, double x) {
  // The two forms can differ in the last bit, so the result must equal one of them exactly; no
  // tolerance is given.
  if (z == y + a * x || z == std::fma(a, x, y)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << z << " is not " << y << " + " << a << " * " << x;
}

TEST(VectorKernels, DotAndAxpyAgainstDirectSums) {
  struct Case {
    int n, incx, incy;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{1, 1, 1}, Case{2, 1, 1}, Case{2, 3, 2}, Case{7, 1, 1},
                        Case{7, 2, 3}, Case{33, 4, 1}}) {
    // 256 elements are enough for the widest case: 33 terms at stride 4 reach index 128.
    std::vector<double> x(64 * 4), y(64 * 4);
    for (size_t k = 0; k < x.size(); ++k) {
      x[k] = std::sin(0.37 * k + 1.0);
      y[k] = std::cos(0.11 * k);
    }
    long double want = 0;
    for (int k = 0; k < c.n; ++k) want += (long double)x[k * c.incx] * y[k * c.incy];
    // The added 1 keeps the tolerance above zero for the empty case.
    const double tol = 1e-14 * (c.n + 1);
    EXPECT_NEAR(vm::dot_strided(x.data(), c.incx, y.data(), c.incy, c.n), (double)want, tol);
    if (c.incy == 1) {
      EXPECT_NEAR(vm::dot_x_strided(x.data(), c.incx, y.data(), c.n), (double)want, tol);
    }
    if (c.incx == 1 && c.incy == 1) {
      EXPECT_NEAR(vm::dot_unit(x.data(), y.data(), c.n), (double)want, tol);
    }

    long double asum = 0;
    for (int k = 0; k < c.n; ++k) asum += std::fabs(x[k * c.incx]);
    EXPECT_NEAR(vm::abs_sum_strided(x.data(), c.incx, c.n), (double)asum, tol);

    std::vector<double> z = y;
    vm::axpy_strided(z.data(), c.incy, x.data(), c.incx, c.n, 0.75);
    for (int k = 0; k < c.n; ++k)
      EXPECT_TRUE(axpy_rounded(z[k * c.incy], y[k * c.incy], 0.75, x[k * c.incx]));
    if (c.incx == 1 && c.incy == 1) {
      // z must be reset, as the strided call above has already changed it.
      z = y;
      vm::axpy_unit(z.data(), x.data(), c.n, -2.5);
      for (int k = 0; k < c.n; ++k) EXPECT_TRUE(axpy_rounded(z[k], y[k], -2.5, x[k]));
    }
  }
}

TEST(VectorKernels, MaxAbsReturnsValue) {
  const double x[] = {1.0, -7.5, 3.0, 7.5, -2.0};
  EXPECT_EQ(vm::max_abs_unit(x, 5), 7.5);
  EXPECT_EQ(vm::max_abs_unit(x, 0), 0.0);
  // Stride 2 visits 1, 3 and -2, skipping both entries of size 7.5.
  EXPECT_EQ(vm::max_abs_strided(x, 2, 3), 3.0);
  EXPECT_EQ(vm::max_abs_strided(x + 1, 2, 2), 7.5);
}

TEST(VectorKernels, AxpyZeroAlphaIgnoresNonFiniteX) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double x[] = {inf, nan, -inf, 1.0};
  double y[] = {1.0, 2.0, 3.0, 4.0};
  // Multiplying through would turn 0 * inf into NaN, and with traps on would raise SIGFPE, so a
  // zero factor has to leave y alone without using x.
  vm::axpy_unit(y, x, 4, 0.0);
  vm::axpy_unit(y, x, 2, 0.0);
  vm::axpy_strided(y, 1, x, 1, 4, -0.0);
  // A NaN factor is also expected to leave y unchanged.
  vm::axpy_strided(y, 1, x, 1, 4, nan);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 2.0);
  EXPECT_EQ(y[2], 3.0);
  EXPECT_EQ(y[3], 4.0);
}

TEST(VectorKernels, DirectCasesRunInCallersEnvironment) {
  // With rounding upwards, a direct two-term dot product rounds up; the
  // library path would run with rounding to nearest.
  const double x[] = {1.0, 1e-20};
  const double y[] = {1.0, 1.0};
  fesetround(FE_UPWARD);
  const double r = vm::dot_unit(x, y, 2);
  // Rounding is restored before the assertions, so that they run in the normal mode. To nearest, 1
  // + 1e-20 is 1.0; upwards, it is the next double.
  fesetround(FE_TONEAREST);
  EXPECT_EQ(r, std::nextafter(1.0, 2.0));
  EXPECT_EQ(fegetexcept(), kTraps);
}

TEST(VectorKernels, Norm2Scaled) {
  // The squares, about 1e401, exceed the range of a double, so a plain sum of squares would
  // overflow although the norm is 5e200.
  const double big[] = {3e200, 4e200};
  EXPECT_NEAR(vm::norm2_scaled(2, 1, big), 5e200, 5e200 * 1e-15);
  const double zero[] = {0.0, 0.0, 0.0};
  EXPECT_EQ(vm::norm2_scaled(3, 1, zero), 0.0);
  const double tiny_beside[] = {1.0, 1e-30, -1e-30};
  EXPECT_EQ(vm::norm2_scaled(3, 1, tiny_beside), 1.0);
  // The opposite case: the squares underflow to zero. Stride 2 picks out 3e-200 and 4e-200.
  const double small[] = {3e-200, 0.0, 4e-200, 0.0};
  EXPECT_NEAR(vm::norm2_scaled(2, 2, small), 5e-200, 5e-200 * 1e-15);
  std::vector<double> v(50);
  long double want = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    v[k] = std::sin(1.0 + k);
    want += (long double)v[k] * v[k];
  }
  EXPECT_NEAR(vm::norm2_scaled(50, 1, v.data()), std::sqrt((double)want), 1e-14);
}

TEST(VectorKernels, CopyAndRotate) {
  double src[] = {1, 2, 3, 4, 5, 6};
  double dst[6] = {};
  vm::copy_strided(dst, 2, src, 1, 3);
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[2], 2);
  EXPECT_EQ(dst[4], 3);
  double p[] = {1, 2};
  double q[] = {3, 4};
  const double c = 0.6, s = 0.8;
  // The second vector must be updated from the old p: 0.6 * 3 - 0.8 * 1 = 1.0. Using the new p[0]
  // of 3 would give -0.6.
  vm::rotate_pair(p, 1, q, 1, 2, c, s);
  EXPECT_DOUBLE_EQ(p[0], c * 1 + s * 3);
  EXPECT_DOUBLE_EQ(q[0], c * 3 - s * 1);
  EXPECT_DOUBLE_EQ(p[1], c * 2 + s * 4);
  EXPECT_DOUBLE_EQ(q[1], c * 4 - s * 2);
}

TEST(VectorKernels, PackedSymmetricMatvec) {
  for (int n : {1, 2, 5, 9}) {
    std::vector<double> ap(n * (n + 1) / 2), dense(n * n), x(n), y(n);
    for (int j = 0; j < n; ++j) {
      x[j] = 1.0 + 0.5 * j;
      for (int i = 0; i <= j; ++i) {
        const double v = std::cos(1.0 + i + 3.0 * j);
        ap[j * (j + 1) / 2 + i] = v;
        dense[i * n + j] = dense[j * n + i] = v;
      }
    }
    vm::packed_sym_matvec(n, ap.data(), x.data(), y.data());
    for (int i = 0; i < n; ++i) {
      double want = 0;
      for (int j = 0; j < n; ++j) want += dense[i * n + j] * x[j];
      EXPECT_NEAR(y[i], want, 1e-14) << n << " " << i;
    }
    // The packed identity returns x.
    std::fill(ap.begin(), ap.end(), 0.0);
    for (int j = 0; j < n; ++j) ap[j * (j + 1) / 2 + j] = 1.0;
    // y still holds the previous product, so exact equality with x also shows that the result is
    // overwritten and not added.
    vm::packed_sym_matvec(n, ap.data(), x.data(), y.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], x[i]);
  }
}

// Floating-point guard: a library overflow surfaces as one trap.
volatile sig_atomic_t g_traps = 0;
// Global because a signal handler receives no argument through which the test could pass it.
sigjmp_buf g_jump;

void clear_and_return(int, siginfo_t*, void* context) {
  // Clear the pending exception flags in the interrupted state so that the
  // raising instruction completes on return; the trap masks stay as they are.
  g_traps = g_traps + 1;
  auto* uc = static_cast<ucontext_t*>(context);
  // Clears the six x87 exception flags together with the error summary and busy bits. Flags left
  // pending would trap again at the next waiting x87 instruction.
  uc->uc_mcontext.fpregs->swd &= static_cast<unsigned short>(~0x80bf);
  // The low six bits are the SSE exception flags; the mask bits lie above them.
  uc->uc_mcontext.fpregs->mxcsr &= ~0x3fu;
}

void jump_out(int) {
  g_traps = g_traps + 1;
  // Leaves the handler without returning to the faulting instruction, which could otherwise trap
  // again.
  siglongjmp(g_jump, 1);
}

// Restores the previous SIGFPE action on every way out of the test's scope, including an early
// return.
class SignalScope {
 public:
  explicit SignalScope(const struct sigaction& sa) { sigaction(SIGFPE, &sa, &old_); }
  ~SignalScope() { sigaction(SIGFPE, &old_, nullptr); }

 private:
  // The struct keyword is needed because sigaction is also the name of a function.
  struct sigaction old_ {};
};

TEST(FloatingPointGuard, LibraryOverflowRaisesOneTrapAndKeepsTrapsOn) {
  struct sigaction sa {};
  sa.sa_sigaction = clear_and_return;
  // Without SA_SIGINFO the handler would not be given the context that it edits.
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  SignalScope scope(sa);
  g_traps = 0;
  // Each product is 1e600, beyond the range of a double, so the sum is infinite.
  const double x[] = {1e300, 1e300, 1e300, 1e300};
  const double r = vm::dot_unit(x, x, 4);
  EXPECT_EQ(g_traps, 1);
  EXPECT_TRUE(std::isinf(r));
  EXPECT_EQ(fegetexcept(), kTraps);
  // Direct and exit cases raise nothing further.
  const double ok[] = {1.0, 2.0, 3.0};
  EXPECT_EQ(vm::dot_unit(ok, ok, 3), 14.0);
  EXPECT_EQ(vm::abs_sum_strided(ok, 1, 3), 6.0);
  EXPECT_EQ(g_traps, 1);
  // Exception flags are sticky; clearing them keeps this overflow from being seen by later tests.
  feclearexcept(FE_ALL_EXCEPT);
}

TEST(FloatingPointGuard, LibraryInvalidOperationTraps) {
  struct sigaction sa {};
  sa.sa_handler = jump_out;
  sigemptyset(&sa.sa_mask);
  SignalScope scope(sa);
  g_traps = 0;
  const double inf = std::numeric_limits<double>::infinity();
  const double x[] = {inf, 1.0, 1.0};
  const double y[] = {0.0, 1.0, 1.0};
  // Volatile because a local changed between sigsetjmp and the jump would otherwise have an
  // indeterminate value.
  volatile double r = 0.0;
  // The nonzero second argument saves the signal mask, so the jump unblocks SIGFPE again. inf * 0
  // raises the trap, and the second return, with 1, skips the call.
  if (sigsetjmp(g_jump, 1) == 0) r = vm::dot_strided(x, 1, y, 1, 3);
  (void)r;
  // The handler runs with a fresh floating-point state; restore the traps.
  feclearexcept(FE_ALL_EXCEPT);
  // Flags are cleared first, since enabling a trap with its flag still set could raise it at once.
  feenableexcept(kTraps);
  EXPECT_EQ(g_traps, 1);
}

}  // namespace
