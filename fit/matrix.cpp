// Small dense-matrix routines used only by the fit.
#include <cmath>
#include <utility>

#include "fit/fit.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

// Computes y = alpha op(A) x + beta y for an m x n matrix stored by rows. Only trans == 1 selects
// the transpose; any other value means A itself. A negative return means a rejected size or
// stride, with y untouched.
int mat_vec(int trans, int m, int n, double alpha, const double* a, int ld, const double* x,
            int incx, double beta, double* y, int incy) {
  if (m < 0) return -1;
  if (n < 0) return -2;
  if (ld < n) return -6;
  if (incx < 0) return -8;
  if (incy < 0) return -11;
  if (m == 0 || n == 0 || (alpha == 0.0 && beta == 1.0)) return 0;
  const ConstMatrixRef A(a, m, n, ld);
  const int leny = trans == 1 ? n : m;
  if (beta != 1.0) {
    // A zero beta stores zeros instead of multiplying, so y may hold uninitialised values or NaN
    // on entry.
    for (int i = 0; i < leny; ++i) y[i * incy] = beta == 0.0 ? 0.0 : beta * y[i * incy];
  }
  if (alpha == 0.0) return 0;
  if (trans == 1) {
    for (int i = 0; i < m; ++i) {
      const double xi = x[i * incx];
      if (xi == 0.0) continue;
      const double t = xi * alpha;
      const double* row = A.row(i);
      for (int j = 0; j < n; ++j) y[j * incy] += row[j] * t;
    }
  } else {
    for (int i = 0; i < m; ++i) {
      const double* row = A.row(i);
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += row[j] * x[j * incx];
      y[i * incy] += s * alpha;
    }
  }
  return 0;
}

// Symmetric interchange of rows/columns k and j (k < j) of the upper triangle.
static void sym_swap_upper(MatrixRef a, int k, int j) {
  std::swap(a(k, k), a(j, j));
  for (int i = 0; i < k; ++i) std::swap(a(i, k), a(i, j));
  // Between k and j the interchange crosses the diagonal, so part of row k trades with part of
  // column j. With k = 0, j = 2 and four rows, a(0,1) trades with a(1,2), and a(0,2) stays in
  // place.
  for (int i = k + 1; i < j; ++i) std::swap(a(k, i), a(i, j));
  for (int i = j + 1; i < a.rows; ++i) std::swap(a(k, i), a(j, i));
}

// Factors the symmetric matrix, with its rows and columns reordered, as R^T R, reading and
// overwriting only the upper triangle. pivot[k] is the 1-based original index of the column now at
// k. The return value is the number of columns left unfactored, so the rank found is n minus it.
int cholesky_pivoted(int n, int ld, double* a, double* work, int* pivot, double rel_tol) {
  const MatrixRef A(a, n, n, ld);
  for (int k = 0; k < n; ++k) pivot[k] = k + 1;
  double floor = 0.0;
  for (int k = 0; k < n; ++k) {
    int best = k;
    double big = A(k, k);
    for (int i = k + 1; i < n; ++i) {
      if (A(i, i) > big) {
        big = A(i, i);
        best = i;
      }
    }
    // The negated comparison also stops on a NaN diagonal. For the first pivot floor is still 0,
    // so it only has to be positive; later ones must exceed rel_tol times that first pivot.
    if (!(big > floor)) return n - k;
    if (k == 0) floor = rel_tol * big;
    if (best != k) {
      sym_swap_upper(A, k, best);
      std::swap(pivot[k], pivot[best]);
    }
    const double rkk = std::sqrt(A(k, k));
    A(k, k) = rkk;
    double* rowk = A.row(k);
    for (int l = k + 1; l < n; ++l) {
      rowk[l] /= rkk;
      work[l] = rowk[l];
    }
    // A(i, l) -= R(k, i) R(k, l) for k < i <= l, walked by rows so that the
    // inner loop is contiguous (the same updates, independent of order).
    for (int i = k + 1; i < n; ++i) {
      const double rki = work[i];
      if (rki == 0.0) continue;
      double* rowi = A.row(i);
      for (int l = i; l < n; ++l) rowi[l] -= rki * work[l];
    }
  }
  return 0;
}

// Overwrites b with the solution of R x = b (job 0, from the last row up) or R^T x = b (job 1,
// from the first row down). The diagonal of R must be nonzero, as it is divided by without a test.
int tri_solve(int job, int n, const double* r, int ld, double* b) {
  if (job != 0 && job != 1) return -2;
  if (n < 0) return -4;
  if (ld < n) return -6;
  const ConstMatrixRef R(r, n, n, ld);
  if (job == 0) {
    for (int i = n - 1; i >= 0; --i) {
      const double* row = R.row(i);
      double s = b[i];
      for (int k = i + 1; k < n; ++k) s -= row[k] * b[k];
      b[i] = s / row[i];
    }
  } else {
    for (int i = 0; i < n; ++i) {
      if (b[i] == 0.0) continue;
      const double* row = R.row(i);
      const double xi = b[i] / row[i];
      b[i] = xi;
      for (int j = i + 1; j < n; ++j) b[j] -= row[j] * xi;
    }
  }
  return 0;
}

// Multiplies v by Q, taking the reflectors in reverse order. Column c of a holds its reflector
// from the diagonal down, so the diagonal of R has to be kept elsewhere by the caller.
int apply_q(int m, int k, int ld, const double* a, double* v) {
  const ConstMatrixRef A(a, m, k, ld);
  const int top = k < m - 1 ? k : m - 1;
  for (int j = top; j >= 1; --j) {
    const int c = j - 1;
    const double w = A(c, c);
    // A negligible leading element marks a reflector that is the identity; dividing by it would be
    // meaningless.
    if (!(std::fabs(w) > kUnitRoundoff)) continue;
    double s = 0.0;
    for (int r = c; r < m; ++r) s += A(r, c) * v[r];
    const double t = -s / w;
    for (int r = c; r < m; ++r) v[r] += t * A(r, c);
  }
  return 0;
}

// Forms B^T A B for a packed symmetric A and writes its lower triangle by rows, na (na + 1) / 2
// values. work needs n elements, but is not touched when na is 1, so it may then be null.
void packed_quad_forms(const double* a, int n, const double* b, int na, double* out, double* work) {
  if (na == 1) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      // Row i of the packed triangle starts after i (i + 1) / 2 elements: row 2 starts at 3 and
      // ends with its diagonal at 5.
      const double* row = a + Index{i} * (i + 1) / 2;
      double off = 0.0;
      for (int j = 0; j < i; ++j) off += row[j] * b[j];
      sum += b[i] * (row[i] * b[i] + 2.0 * off);
    }
    out[0] = sum;
    return;
  }
  const ConstMatrixRef B(b, n, na);
  Index pos = 0;
  for (int k = 0; k < na; ++k) {
    // work = A * B[:, k]
    for (int i = 0; i < n; ++i) work[i] = 0.0;
    for (int i = 0; i < n; ++i) {
      const double* row = a + Index{i} * (i + 1) / 2;
      const double bi = B(i, k);
      double s = 0.0;
      for (int j = 0; j < i; ++j) {
        s += row[j] * B(j, k);
        work[j] += row[j] * bi;
      }
      work[i] += s + row[i] * bi;
    }
    for (int l = 0; l <= k; ++l) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += B(i, l) * work[i];
      out[pos++] = s;
    }
  }
}

double weighted_dot(const double* a, const double* b, const double* s, double nu, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += a[i] * b[i] / (s[i] * s[i] + nu);
  return sum;
}

// Reorders every stride-th element in place by following the cycles of the 1-based perm. For perm
// {2, 3, 1} and {a, b, c}, direction 0 gives {b, c, a} and any other direction {c, a, b}. perm is
// negated to mark unplaced positions and has its own values again on return.
void permute_rows(double* array, int count, int* perm, int direction, int stride) {
  if (count < 2) return;
  for (int i = 0; i < count; ++i) perm[i] = -perm[i];
  if (direction == 0) {
    // Position i takes the element of position perm[i].
    for (int start = 0; start < count; ++start) {
      if (perm[start] > 0) continue;
      int i = start;
      const double held = array[Index{i} * stride];
      perm[i] = -perm[i];
      int src = perm[i] - 1;
      while (src != start) {
        array[Index{i} * stride] = array[Index{src} * stride];
        i = src;
        perm[i] = -perm[i];
        src = perm[i] - 1;
      }
      array[Index{i} * stride] = held;
    }
  } else {
    // Position perm[i] takes the element of position i.
    for (int start = 0; start < count; ++start) {
      if (perm[start] > 0) continue;
      perm[start] = -perm[start];
      int dst = perm[start] - 1;
      double carry = array[Index{start} * stride];
      while (dst != start) {
        std::swap(carry, array[Index{dst} * stride]);
        perm[dst] = -perm[dst];
        dst = perm[dst] - 1;
      }
      array[Index{start} * stride] = carry;
    }
  }
}

void swap_strided(int count, double* x, int incx, double* y, int incy) {
  for (int k = 0; k < count; ++k) std::swap(x[k * incx], y[k * incy]);
}

}  // namespace vm
