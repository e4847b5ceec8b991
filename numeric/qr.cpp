// Householder QR without pivoting, application of Q^T, and back substitution.
//
// The reflector updates of a by-rows matrix are done row by row: for a block
// of columns the dot products with the Householder vector are accumulated
// while walking the rows (the inner loop runs along a row), then the rank-one
// update is applied the same way. Every column sees exactly the arithmetic of
// the column-by-column scheme (sums taken over increasing row index), so the
// results do not depend on the loop order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/bits.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {
namespace {

constexpr int kBlock = 256;  // columns handled per pass (sums kept on the stack)

// For the columns cols[0..ncol) of the rows j..m-1 of a by-rows matrix X
// (leading dimension ldx): s_l = sum_r v[r]*X(r, l), X(r, l) += (s_l*gamma)*v[r],
// where v[r] = a[r*lda] (a strided Householder vector).
// With divide set the factor is s_l/gamma instead.
__attribute__((target_clones("avx512f", "avx2", "default"))) void reflect_rows(
    int j, int m, const double* a, int lda, double gamma, bool divide, double* x, int ldx,
    int ncol) {
  double s[kBlock];
  for (int c0 = 0; c0 < ncol; c0 += kBlock) {
    const int nc = std::min(kBlock, ncol - c0);
    for (int l = 0; l < nc; ++l) s[l] = 0.0;
    for (int r = j; r < m; ++r) {
      const double vr = a[Index{r} * lda];
      const double* xr = x + Index{r} * ldx + c0;
      for (int l = 0; l < nc; ++l) s[l] += vr * xr[l];
    }
    if (divide) {
      for (int l = 0; l < nc; ++l) s[l] /= gamma;
    } else {
      for (int l = 0; l < nc; ++l) s[l] *= gamma;
    }
    for (int r = j; r < m; ++r) {
      const double vr = a[Index{r} * lda];
      double* xr = x + Index{r} * ldx + c0;
      for (int l = 0; l < nc; ++l) xr[l] += s[l] * vr;
    }
  }
}

// The reflector applied to nvec contiguous vectors (vector q at x + q*ldx):
// the Householder vector is copied to work once, then one dot product and one
// update per vector, with the same arithmetic as reflect_rows.
__attribute__((target_clones("avx512f", "avx2", "default"))) void reflect_contiguous(
    int j, int m, const double* a, int lda, double negw, double* x, int ldx, int nvec,
    double* work) {
  double* v = work;
  for (int r = j; r < m; ++r) v[r] = a[Index{r} * lda];
  for (int q = 0; q < nvec; ++q) {
    double* cv = x + Index{q} * ldx;
    double s = 0.0;
    for (int r = j; r < m; ++r) s += v[r] * cv[r];
    s /= negw;
    for (int r = j; r < m; ++r) cv[r] += s * v[r];
  }
}

}  // namespace

int qr_householder(int m, int n, int nrhs, int lda, int ldb, double tol, double* a, double* b,
                   double* rdiag) {
  const MatrixRef A(a, m, n, lda);
  for (int j = 0; j < n; ++j) rdiag[j] = norm2_scaled(m, lda, &A(0, j));
  int deficient = 0;
  const int k = std::min(m, n);
  for (int j = 0; j < k; ++j) {
    rdiag[j] = 0.0;
    double* ajj = &A(j, j);
    double nu = norm2_scaled(m - j, lda, ajj);
    if (!(tol < nu)) {
      *ajj = 0.0;
      ++deficient;
      continue;
    }
    if (*ajj < 0.0) nu = -nu;
    for (int r = j; r < m; ++r) A(r, j) /= nu;
    *ajj += 1.0;
    const double beta = *ajj;
    rdiag[j] = -nu;
    const double gamma = -1.0 / beta;
    if (j + 1 < n) reflect_rows(j, m, &A(0, j), lda, gamma, false, &A(0, j + 1), lda, n - j - 1);
    if (b != nullptr && nrhs > 0) reflect_rows(j, m, &A(0, j), lda, gamma, false, b, ldb, nrhs);
  }
  return deficient;
}

int qr_apply_qt(int mode, int m, int n, int nvec, int lda, int ldc, const double* a, double* c,
                double* work) {
  if (nvec <= 0) return 0;
  const ConstMatrixRef A(a, m, n, lda);
  const int k = std::min(m, n);
  int identity = 0;
  for (int j = 0; j < k; ++j) {
    const double w = A(j, j);
    if (zero_or_nan(w)) {  // identity reflector
      ++identity;
      continue;
    }
    const double negw = -w;
    if (mode == 3) {
      // The reflector applied to columns of a by-rows matrix, row by row.
      reflect_rows(j, m, &A(0, j), lda, negw, true, c, ldc, nvec);
    } else {
      // Contiguous vectors: copy the Householder vector once, then one dot
      // product and one update per vector.
      reflect_contiguous(j, m, &A(0, j), lda, negw, c, ldc, nvec, work);
    }
  }
  return identity;  // the same count for every vector
}

int tri_solve_upper(int n, int nrhs, int ldr, int ldb, int ldx, const double* r, const double* b,
                    double* x, const double* diag) {
  if (nrhs <= 0) return 0;
  const ConstMatrixRef R(r, n, n, ldr);
  const ConstMatrixRef B(b, n, nrhs, ldb);  // right-hand side i is column i
  const MatrixRef X(x, nrhs, n, ldx);       // solution i is row i
  int zeros = 0;
  for (int i = 0; i < nrhs; ++i) {
    double* xi = X.row(i);
    for (int j = n - 1; j >= 0; --j) {
      const double* rj = R.row(j);
      double sum = 0.0;
      for (int k = n - 1; k > j; --k) sum += rj[k] * xi[k];
      const double t = B(j, i) - sum;
      const double d = diag != nullptr ? diag[j] : rj[j];
      if (!zero_or_nan(d)) {  // a NaN pivot counts as zero
        xi[j] = t / d;
      } else {
        xi[j] = 0.0;
        ++zeros;
      }
    }
  }
  return zeros / nrhs;
}

}  // namespace vm
