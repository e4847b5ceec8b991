// Cholesky factor of a symmetric positive definite matrix, the inverse of that
// factor and products with it, by LAPACK and BLAS level 3 under the
// floating-point guard. Our array by rows is LAPACK's by columns transposed:
// our lower triangle is LAPACK's upper, and LAPACK's A = U^T U is our
// A = L L^T with L = U^T.
#include "numeric/fp_guard.h"
#include "numeric/kernels.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda,
             int* info);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);
}

namespace vm {

int chol_lower_rows(int q, double* a, int lda) {
  if (q <= 0) return 0;
  int info = 0;
  {
    FpGuard guard;
    dpotrf_("U", &q, a, &lda, &info);
  }
  return info;
}

int tri_inverse_lower_rows(int q, double* a, int lda) {
  if (q <= 0) return 0;
  int info = 0;
  {
    FpGuard guard;
    dtrtri_("U", "N", &q, a, &lda, &info);
  }
  return info;
}

void tri_mul_lower_rows(bool trans, int q, int nvec, const double* l, int ldl, double* b, int ldb) {
  if (q <= 0 || nvec <= 0) return;
  // By columns B is B^T (nvec x q) and L is U = L^T: L B is (B^T U)^T and
  // L^T B is (B^T U^T)^T.
  const double one = 1.0;
  FpGuard guard;
  dtrmm_("R", "U", trans ? "T" : "N", "N", &nvec, &q, &one, l, &ldl, b, &ldb);
}

}  // namespace vm
