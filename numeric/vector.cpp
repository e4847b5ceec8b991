// Vector kernels: BLAS level-1 calls under a floating-point guard, and the
// small kernels written out.
#include <fenv.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/bits.h"
#include "numeric/fp_guard.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

extern "C" {
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
double dasum_(const int* n, const double* x, const int* incx);
int idamax_(const int* n, const double* x, const int* incx);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
}

namespace vm {
namespace {

// The result leaves through r so that the guard's scope can close before the return and cover the
// library call alone.
double guarded_dot(int n, const double* x, int incx, const double* y, int incy) {
  double r;
  {
    FpGuard guard;
    r = ddot_(&n, x, &incx, y, &incy);
  }
  return r;
}

void guarded_axpy(int n, double alpha, const double* x, int incx, double* y, int incy) {
  FpGuard guard;
  daxpy_(&n, &alpha, x, &incx, y, &incy);
}

}  // namespace

// Lengths one and two are worked out inline, which spares short vectors the guard and the library
// call; an empty range gives zero.
double dot_unit(const double* x, const double* y, int n) {
  if (n <= 0) return 0.0;
  if (n == 1) return x[0] * y[0];
  if (n == 2) return x[0] * y[0] + x[1] * y[1];
  return guarded_dot(n, x, 1, y, 1);
}

double dot_x_strided(const double* x, int incx, const double* y, int n) {
  if (n <= 0) return 0.0;
  return guarded_dot(n, x, incx, y, 1);
}

double dot_strided(const double* x, int incx, const double* y, int incy, int n) {
  if (n <= 0) return 0.0;
  return guarded_dot(n, x, incx, y, incy);
}

double abs_sum_strided(const double* x, int incx, int n) {
  if (n <= 0) return 0.0;
  double r;
  {
    FpGuard guard;
    r = dasum_(&n, x, &incx);
  }
  return r;
}

// The early return matters because idamax answers 0 for an empty vector, which would make the
// index below -1.
double max_abs_unit(const double* x, int n) {
  if (n <= 0) return 0.0;
  int k;
  {
    FpGuard guard;
    const int one = 1;
    k = idamax_(&n, x, &one);
  }
  // idamax counts from one as Fortran does, hence the shift.
  return std::fabs(x[k - 1]);
}

void axpy_unit(double* y, const double* x, int n, double alpha) {
  // A NaN multiplier is treated like zero and leaves y as it was, so it does not spread into the
  // vector.
  if (n <= 0 || zero_or_nan(alpha)) return;
  if (n == 1) {
    y[0] += alpha * x[0];
  } else if (n == 2) {
    y[0] += alpha * x[0];
    y[1] += alpha * x[1];
  } else {
    guarded_axpy(n, alpha, x, 1, y, 1);
  }
}

void axpy_strided(double* y, int incy, const double* x, int incx, int n, double alpha) {
  if (n <= 0 || zero_or_nan(alpha)) return;
  if (n == 1) {
    y[0] += alpha * x[0];
  } else if (n == 2) {
    y[0] += alpha * x[0];
    y[incy] += alpha * x[incx];
  } else {
    guarded_axpy(n, alpha, x, incx, y, incy);
  }
}

// x[0] is read before n is looked at, so at least one element must exist. A NaN there stays as the
// result, since no comparison with it succeeds, while a later NaN is passed over.
double max_abs_strided(const double* x, int incx, int n) {
  double m = std::fabs(x[0]);
  for (int k = 1; k < n; ++k) {
    const double v = std::fabs(x[Index{k} * incx]);
    if (v > m) m = v;
  }
  return m;
}

// Dividing by the largest magnitude m before squaring keeps the squares from overflowing. For 3
// and 4, m is 4, the quotients are 0.75 and 1, the sum is 1.5625, and 4 * 1.25 gives 5.
double norm2_scaled(int n, int incx, const double* x) {
  const double m = incx == 1 ? max_abs_unit(x, n) : max_abs_strided(x, incx, n);
  if (zero_or_nan(m)) return m;
  // For m above one the cut-off is taken beside the square root, which drops less: with m = 1e6, c
  // is 1000 and an element of 1e-14 is skipped.
  const double c = m > 1.0 ? std::sqrt(m) : m;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double v = x[Index{k} * incx];
    // A NaN element leaves t at zero and so counts for nothing in the sum.
    double t = 0.0;
    // Elements negligible beside c, and quotients below half the machine
    // epsilon, add nothing (this also keeps t*t clear of underflow).
    if (!(c + std::fabs(v) == c) && !std::isnan(v)) t = v / m;
    if (1.0 + t != 1.0) sum += t * t;
  }
  return m * std::sqrt(sum);
}

void copy_strided(double* dst, int incdst, const double* src, int incsrc, int n) {
  for (int k = 0; k < n; ++k) {
    dst[Index{k} * incdst] = src[Index{k} * incsrc];
  }
}

void rotate_pair(double* p, int incp, double* q, int incq, int n, double c, double s) {
  for (int k = 0; k < n; ++k) {
    double& pk = p[Index{k} * incp];
    double& qk = q[Index{k} * incq];
    // Both old values are saved first because each new one needs both. With c = 0 and s = 1, p
    // receives q and q receives -p.
    const double a = pk;
    const double b = qk;
    pk = c * a + s * b;
    qk = c * b - s * a;
  }
}

double packed_sym_row_dot(const double* ap_col_i, int i, const double* x, int n) {
  if (n <= 0) return 0.0;
  double sum = 0.0;
  // A(j, i) for j <= i is contiguous from the start of packed column i.
  const int last = i < n - 1 ? i : n - 1;
  for (int j = 0; j <= last; ++j) sum += ap_col_i[j] * x[j];
  // A(i, j) for j > i: the position grows by j from one column to the next.
  Index pos = i;
  // With i = 1, pos starts at 1 and becomes 3 at j = 2, so counting from column 1, which begins at
  // ap[1], the element read is ap[4], that is A(1, 2).
  for (int j = i + 1; j < n; ++j) {
    pos += j;
    sum += ap_col_i[pos] * x[j];
  }
  return sum;
}

// y must not overlap x, because the whole of x is read again for each row after earlier results
// have been stored.
void packed_sym_matvec(int n, const double* ap, const double* x, double* y) {
  for (int i = 0; i < n; ++i) {
    y[i] = packed_sym_row_dot(ap + Index{i} * (i + 1) / 2, i, x, n);
  }
}

}  // namespace vm
