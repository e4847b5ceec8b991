// Tridiagonal reduction of a symmetric matrix Q_T^T A Q_T = T by LAPACK, the
// application of Q_T to blocks of vectors, the eigenvalues of T, and shifted
// solves (T + nu I) x = b by a pivot recurrence. Together they let a fit use
// (A + nu I)^-1 = Q_T (T + nu I)^-1 Q_T^T without ever holding the eigenvectors
// of A: the reflectors stay in the array that held A.
#include <fenv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/bits.h"
#include "numeric/fp_guard.h"
#include "numeric/kernels.h"

extern "C" {
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info);
void dormtr_(const char* side, const char* uplo, const char* trans, const int* m, const int* n,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info);
void dsterf_(const int* n, double* d, double* e, int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info);
void dstemr_(const char* jobz, const char* range, const int* n, double* d, double* e,
             const double* vl, const double* vu, const int* il, const int* iu, int* m, double* w,
             double* z, const int* ldz, const int* nzc, int* isuppz, int* tryrac, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info);
}

namespace vm {

// By rows our array is, by columns, its transpose: the same symmetric matrix,
// and LAPACK's lower triangle 'L' is our upper triangle (the triangle that
// sym_eigen reads as well). The reflectors are kept there.

int64_t sym_tridiag_work_size(int q) {
  if (q <= 0) return 0;
  int info = 0, lwork = -1, lda = q;
  double best = 0.0, dummy = 0.0;
  {
    FpGuard guard;
    dsytrd_("L", &q, &dummy, &lda, &dummy, &dummy, &dummy, &best, &lwork, &info);
  }
  const int64_t want = static_cast<int64_t>(best);
  return std::max<int64_t>(want, q);
}

int sym_tridiag_reduce(int q, double* a, int lda, double* d, double* e, double* tau, double* work,
                       int64_t lwork) {
  if (q <= 0) return 0;
  if (work == nullptr || lwork < q || lda < q) return -1;
  const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
  int info = 0;
  {
    FpGuard guard;
    dsytrd_("L", &q, a, &lda, d, e, tau, work, &lw, &info);
  }
  if (info != 0) return q + 1;
  for (int i = 0; i < q; ++i) {
    if (!finite_bits(d[i]) || (i + 1 < q && !finite_bits(e[i]))) return q + 1;
  }
  return 0;
}

int64_t sym_tridiag_apply_work_size(int q, int nvec) {
  if (q <= 0 || nvec <= 0) return 1;
  int info = 0, lwork = -1, lda = q, ldc = q;
  double best = 0.0, dummy = 0.0;
  {
    FpGuard guard;
    dormtr_("L", "L", "T", &q, &nvec, &dummy, &lda, &dummy, &dummy, &ldc, &best, &lwork, &info);
  }
  // The size the query reports leaves out the block reflector's triangular
  // factor that the blocked application also keeps in the workspace (64 x 65
  // at most), and with less than both the library applies the reflectors one
  // by one at level-2 speed.
  const int64_t blocked = int64_t{nvec} * 64 + 65 * 64;
  return std::max<int64_t>(static_cast<int64_t>(best), blocked);
}

int sym_tridiag_apply(bool trans, int q, int nvec, const double* a, int lda, const double* tau,
                      double* c, int ldc, double* work, int64_t lwork) {
  if (q <= 0 || nvec <= 0) return 0;
  if (work == nullptr || lwork < nvec || lda < q || ldc < q) return -1;
  const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
  int info = 0;
  {
    FpGuard guard;
    dormtr_("L", "L", trans ? "T" : "N", &q, &nvec, a, &lda, tau, c, &ldc, work, &lw, &info);
  }
  return info == 0 ? 0 : q + 1;
}

int sym_tridiag_columns(int q, int j0, int nvec, const double* a, int lda, const double* tau,
                        double* c, int ldc, double* work, int64_t lwork) {
  if (q <= 0 || nvec <= 0) return 0;
  if (work == nullptr || lwork < nvec || lda < q || ldc < q || j0 < 0 || j0 + nvec > q) return -1;
  for (int j = 0; j < nvec; ++j) {
    double* cj = c + int64_t{j} * ldc;
    std::memset(cj, 0, sizeof(double) * static_cast<size_t>(q));
    cj[j0 + j] = 1.0;
  }
  // Q_T = H_0 H_1 ... H_{q-2}, and H_i leaves e_j alone for i >= j: column j
  // is H_0 ... H_{j-1} e_j, so the block needs the first j0 + nvec - 1
  // reflectors only. They act on rows 1 .. q-1 (row 0 of Q_T is e_0^T).
  const int m = q - 1;
  const int k = std::min(j0 + nvec - 1, m);
  if (m <= 0 || k <= 0) return 0;
  const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
  int info = 0;
  {
    FpGuard guard;
    dormqr_("L", "N", &m, &nvec, &k, a + 1, &lda, tau, c + 1, &ldc, work, &lw, &info);
  }
  return info == 0 ? 0 : q + 1;
}

int tridiag_eigenvalues(int q, const double* d, const double* e, double* w, double* work) {
  if (q <= 0) return 0;
  if (work == nullptr) return -1;
  std::memcpy(w, d, sizeof(double) * static_cast<size_t>(q));
  if (q > 1) std::memcpy(work, e, sizeof(double) * static_cast<size_t>(q - 1));
  int info = 0;
  {
    // The QL/QR iteration scales by powers of the machine constants and may
    // underflow on the way; only an overflow is passed on.
    FpGuard guard(FE_OVERFLOW);
    dsterf_(&q, w, work, &info);
  }
  if (info != 0) return q + 1;
  for (int j = 0; j < q; ++j) {
    if (!finite_bits(w[j])) return q + 1;
  }
  std::reverse(w, w + q);  // decreasing
  return 0;
}

int tridiag_shifted_factor(int q, const double* d, const double* e, double nu, double* piv,
                           double* mult) {
  // T + nu I = L D L^T with L unit lower bidiagonal (multipliers mult) and D
  // the pivots: the recurrence of Gaussian elimination without pivoting, which
  // for a positive definite tridiagonal matrix is backward stable with a
  // componentwise small error (no square of an off-diagonal element is formed).
  for (int i = 0; i < q; ++i) {
    double pv = d[i] + nu;
    if (i > 0) pv -= mult[i - 1] * e[i - 1];
    if (!(pv > 0.0)) return i + 1;
    piv[i] = pv;
    if (i + 1 < q) mult[i] = e[i] / pv;
  }
  return 0;
}

void tridiag_shifted_solve(int q, const double* piv, const double* mult, double* b) {
  for (int i = 1; i < q; ++i) b[i] -= mult[i - 1] * b[i - 1];
  for (int i = 0; i < q; ++i) b[i] /= piv[i];
  for (int i = q - 2; i >= 0; --i) b[i] -= mult[i] * b[i + 1];
}

double tridiag_quad_form(int q, const double* d, const double* e, const double* x) {
  double s = 0.0;
  for (int i = 0; i < q; ++i) s += d[i] * x[i] * x[i];
  double t = 0.0;
  for (int i = 0; i + 1 < q; ++i) t += e[i] * x[i] * x[i + 1];
  return s + 2.0 * t;
}

int64_t tridiag_eigenvectors_work_size(int q) {
  if (q <= 0) return 0;
  // z, copies of d and e, dstemr's 18q doubles and 12q integers, dormtr's.
  return int64_t{q} * q + 2 * int64_t{q} + 18 * int64_t{q} + 6 * int64_t{q} + 1 +
         sym_tridiag_apply_work_size(q, q);
}

int tridiag_eigenvectors(int q, double* a, int lda, const double* tau, const double* d,
                         const double* e, double* w, double* work) {
  if (q <= 0) return 0;
  if (work == nullptr || lda < q) return -1;
  double* z = work;
  double* dc = z + int64_t{q} * q;
  double* ec = dc + q;
  double* dwork = ec + q;
  int* iwork = reinterpret_cast<int*>(dwork + 18 * int64_t{q});
  int* isuppz = iwork + 10 * int64_t{q};
  double* awork = dwork + 18 * int64_t{q} + 6 * int64_t{q} + 1;
  std::memcpy(dc, d, sizeof(double) * static_cast<size_t>(q));
  if (q > 1) std::memcpy(ec, e, sizeof(double) * static_cast<size_t>(q - 1));
  ec[q - 1] = 0.0;
  const double zero = 0.0;
  const int none = 0, lwork = 18 * q, liwork = 10 * q;
  int found = 0, tryrac = 1, info = 0;
  {
    // As in sym_eigen: the solver probes IEEE infinity and NaN arithmetic on
    // purpose, so only an overflow is passed on.
    FpGuard guard(FE_OVERFLOW);
    dstemr_("V", "A", &q, dc, ec, &zero, &zero, &none, &none, &found, w, z, &q, &q, isuppz, &tryrac,
            dwork, &lwork, iwork, &liwork, &info);
  }
  if (info != 0) return info > 0 ? info : q + 1;
  if (found != q) return q + 1;
  if (sym_tridiag_apply(false, q, q, a, lda, tau, z, q, awork, sym_tridiag_apply_work_size(q, q)) !=
      0)
    return q + 1;
  return store_eigenpairs_decreasing(q, z, a, lda, w);
}

}  // namespace vm
