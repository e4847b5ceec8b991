// Symmetric eigendecomposition and the matrix product, handed to LAPACK and
// BLAS level 3 under the floating-point guard.
#include <fenv.h>

#include <algorithm>
#include <cstdint>

#include "numeric/bits.h"
#include "numeric/fp_guard.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

extern "C" {
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
void dgelqf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
}

namespace vm {
namespace {

// Workspace sizes that dsyevr documents as sufficient for every order q.
int64_t eigen_lwork(int q) { return 26 * int64_t{q}; }
int64_t eigen_liwork(int q) { return 10 * int64_t{q}; }

}  // namespace

int64_t sym_eigen_work_size(int q) {
  if (q <= 0) return 0;
  const int64_t ints = eigen_liwork(q) + 2 * int64_t{q};
  return int64_t{q} * q + eigen_lwork(q) + (ints + 1) / 2 + 1;
}

int sym_eigen(int q, double* a, int lda, double* w, double* work) {
  if (q <= 0) return 0;
  if (work == nullptr) return -1;
  double* z = work;
  double* dwork = z + Index{q} * q;
  int* iwork = reinterpret_cast<int*>(dwork + eigen_lwork(q));
  int* isuppz = iwork + eigen_liwork(q);
  const int lwork = static_cast<int>(eigen_lwork(q));
  const int liwork = static_cast<int>(eigen_liwork(q));
  const double zero = 0.0;
  const int none = 0;
  int found = 0;
  int info = 0;
  {
    // LAPACK reads a column-major matrix; ours by rows is its transpose, the
    // same symmetric matrix, and 'L' there is our upper triangle. The solver
    // probes IEEE infinity and NaN arithmetic on purpose, so only an overflow
    // is passed on; the results are checked for finiteness below instead.
    FpGuard guard(FE_OVERFLOW);
    dsyevr_("V", "A", "L", &q, a, &lda, &zero, &zero, &none, &none, &zero, &found, w, z, &q, isuppz,
            dwork, &lwork, iwork, &liwork, &info);
  }
  if (info != 0) return info > 0 ? info : q + 1;
  if (found != q) return q + 1;
  return store_eigenpairs_decreasing(q, z, a, lda, w);
}

int store_eigenpairs_decreasing(int q, const double* z, double* a, int lda, double* w) {
  for (int j = 0; j < q; ++j) {
    if (!finite_bits(w[j])) return q + 1;
  }
  // Decreasing order: eigenvalue j is the (q-1-j)-th ascending one, and its
  // vector (a column of z) becomes column j of a, written by tiles.
  std::reverse(w, w + q);
  constexpr int kTile = 32;
  const MatrixRef A(a, q, q, lda);
  for (int j0 = 0; j0 < q; j0 += kTile) {
    const int j1 = std::min(q, j0 + kTile);
    for (int r0 = 0; r0 < q; r0 += kTile) {
      const int r1 = std::min(q, r0 + kTile);
      for (int j = j0; j < j1; ++j) {
        const double* col = z + Index{q - 1 - j} * q;
        for (int r = r0; r < r1; ++r) A(r, j) = col[r];
      }
    }
  }
  // The clean-up, sign rule and ordering of the singular value decomposition,
  // so that the vectors come out as that path gives them.
  svd_normalize_sort(true, q, q, lda, q, a, nullptr, w, false);
  return 0;
}

void gemm_rows(bool trans_a, bool trans_b, int m, int n, int k, double alpha, const double* a,
               int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  // By rows C = op(A) op(B) is, by columns, C^T = op(B)^T op(A)^T.
  FpGuard guard;
  dgemm_(trans_b ? "T" : "N", trans_a ? "T" : "N", &n, &m, &k, &alpha, b, &ldb, a, &lda, &beta, c,
         &ldc);
}

int64_t qr_rows_work_size(int q) { return q <= 0 ? 0 : 65 * int64_t{q}; }

int qr_rows(int q, double* a, int lda, double* work) {
  if (q <= 0) return 0;
  if (work == nullptr) return -1;
  // Read by columns the array holds A^T, and an LQ factorisation A^T = L Q'
  // is A = Q'^T L^T: R = L^T, whose rows are the columns of L, i.e. the
  // upper triangle of our array.
  const int lwork = 64 * q;
  int info = 0;
  {
    FpGuard guard;
    dgelqf_(&q, &q, a, &lda, work, work + q, &lwork, &info);
  }
  return info == 0 ? 0 : q + 1;
}

void tri_mul_right_upper_t_rows(int m, int n, const double* r, int ldr, double* b, int ldb) {
  if (m <= 0 || n <= 0) return;
  // B R^T by rows is, by columns, R B^T with R^T the lower triangle there.
  const double one = 1.0;
  FpGuard guard;
  dtrmm_("L", "L", "T", "N", &n, &m, &one, r, &ldr, b, &ldb);
}

}  // namespace vm
