// Dense vector and matrix kernels, decompositions and probability functions.
//
// Storage conventions shared by every kernel of this header:
//   * Indices are 0-based; counts, strides and leading dimensions are 32-bit
//     signed integers.
//   * A vector is a pointer to its first element, a positive stride and a count.
//   * A dense matrix is stored by rows: element (i, j) lies at a[i*ld + j].
//     A column is a vector with stride ld, a row a vector with stride 1.
//     Inside the kernels such a matrix is read through MatrixView and its
//     offsets are formed in Index (numeric/matrix_view.h).
//   * A symmetric matrix of order n in packed storage keeps its upper triangle
//     column by column: element (i, j), i <= j, lies at ap[j*(j+1)/2 + i].
//
// No kernel allocates memory or calls a host service; scratch space is always
// supplied by the caller. Kernels report problems through their return values.
//
// Floating point: the module runs with traps for invalid operation, division by
// zero and overflow enabled. The kernels marked [BLAS] hand their work to the
// BLAS level-1 library; each such call runs with all traps masked and
// flags cleared, and afterwards the caller's floating-point environment is
// restored and the first of overflow, divide-by-zero, invalid (in that order of
// precedence) that the library signalled is raised as a real floating-point
// exception (SIGFPE when the trap is enabled). The direct cases (n <= 0, n = 1,
// n = 2 where stated) never touch the floating-point environment.
#ifndef VELMARIK_NUMERIC_KERNELS_H
#define VELMARIK_NUMERIC_KERNELS_H

#include <cstdint>

namespace vm {

// 2^-53: half the spacing of doubles just above 1 (the unit roundoff).
constexpr double kUnitRoundoff = 1.110223024625157e-16;

// ---------------------------------------------------------------------------
// Vector kernels
// ---------------------------------------------------------------------------

// [BLAS ddot] Returns sum_{k<n} x[k]*y[k].
//   x, y  (input) arrays of at least n elements, stride 1.
//   n     (input) count; n <= 0 returns 0. n = 1 and n = 2 are computed
//         directly (x[0]*y[0], x[0]*y[0] + x[1]*y[1]) without the library.
double dot_unit(const double* x, const double* y, int n);

// [BLAS ddot] Returns sum_{k<n} x[k*incx]*y[k].
//   x     (input) vector of n elements with stride incx (incx >= 1).
//   y     (input) vector of n elements, stride 1.
//   n     (input) count; n <= 0 returns 0.
double dot_x_strided(const double* x, int incx, const double* y, int n);

// [BLAS ddot] Returns sum_{k<n} x[k*incx]*y[k*incy].
//   x, incx  (input) vector of n elements with stride incx >= 1.
//   y, incy  (input) vector of n elements with stride incy >= 1.
//   n        (input) count; n <= 0 returns 0.
double dot_strided(const double* x, int incx, const double* y, int incy, int n);

// [BLAS dasum] Returns sum_{k<n} |x[k*incx]|; 0 when n <= 0.
double abs_sum_strided(const double* x, int incx, int n);

// [BLAS idamax] Returns the largest |x[k]|, k < n (the value, not the index);
// 0 when n <= 0.
double max_abs_unit(const double* x, int n);

// [BLAS daxpy] y[k] += alpha*x[k] for k < n (both stride 1).
//   y     (input/output) n elements.
//   x     (input) n elements.
//   n     (input) count; nothing happens when n <= 0.
//   alpha (input) nothing happens when alpha == 0 or alpha is NaN. n = 1 and
//         n = 2 are computed directly.
void axpy_unit(double* y, const double* x, int n, double alpha);

// [BLAS daxpy] y[k*incy] += alpha*x[k*incx] for k < n. Same early exits and
// direct cases as axpy_unit (n = 2: y[0] += alpha*x[0], y[incy] += alpha*x[incx]).
void axpy_strided(double* y, int incy, const double* x, int incx, int n, double alpha);

// Returns the largest |x[k*incx]|, k < n. Requires n >= 1 (x[0] is always read).
double max_abs_strided(const double* x, int incx, int n);

// Euclidean norm of the n-vector x with stride incx, computed without overflow
// by scaling with its largest magnitude m. Returns m itself when m is 0 or NaN.
// Elements that are negligible beside the largest contribute nothing.
double norm2_scaled(int n, int incx, const double* x);

// dst[k*incdst] = src[k*incsrc] for k < n; nothing when n <= 0.
void copy_strided(double* dst, int incdst, const double* src, int incsrc, int n);

// Plane rotation: for k < n, with a = p[k*incp], b = q[k*incq]:
//   p[k*incp] = c*a + s*b,  q[k*incq] = c*b - s*a.
void rotate_pair(double* p, int incp, double* q, int incq, int n, double c, double s);

// Returns sum_{j<n} A(i, j)*x[j] for the symmetric matrix A in packed storage.
//   ap_col_i (input) pointer to the start of packed column i (ap + i*(i+1)/2).
//   i        (input) row index, 0 <= i.
//   x        (input) n elements.
//   n        (input) order of A; n <= 0 returns 0.
double packed_sym_row_dot(const double* ap_col_i, int i, const double* x, int n);

// y = A*x for the symmetric matrix A of order n in packed storage.
//   ap (input) n*(n+1)/2 elements.  x (input) n elements.  y (output) n elements,
//   must not overlap x.
void packed_sym_matvec(int n, const double* ap, const double* x, double* y);

// ---------------------------------------------------------------------------
// Householder QR and triangular solve
// ---------------------------------------------------------------------------

// Householder QR factorization without pivoting, A = Q*R, with an absolute
// tolerance for numerically deficient columns.
//   m, n   (input) rows and columns of A, m >= 0, n >= 0.
//   nrhs   (input) number of columns of B (ignored when b is null).
//   lda    (input) leading dimension of A, lda >= max(1, n).
//   ldb    (input) leading dimension of B, ldb >= max(1, nrhs).
//   tol    (input) column j (j < min(m, n)) is transformed only when the norm
//          of its rows j..m-1 exceeds tol; otherwise it is deficient.
//   a      (input/output) m x n by rows. On exit, for j < min(m, n): rows
//          j..m-1 of column j hold the Householder vector v_j, its leading
//          element A(j, j) = 1 + a_jj/nu_j (H_j = I - v v^T / v[0]); A(j, j) = 0
//          marks a deficient column (H_j = I, entries below unchanged). The
//          strict upper triangle holds R without its diagonal.
//   b      (input/output) optional m x nrhs by rows; on exit Q^T B. May be null.
//   rdiag  (output) n values: rdiag[j] = R(j, j) = -nu_j for a transformed
//          column, 0 for a deficient one; for j >= min(m, n) the Euclidean norm
//          of column j on entry.
// Returns the number of deficient columns.
int qr_householder(int m, int n, int nrhs, int lda, int ldb, double tol, double* a, double* b,
                   double* rdiag);

// Applies Q^T of a factorization by qr_householder to nvec m-vectors.
//   mode   (input) 3: vector k is column k of a by-rows matrix, element r at
//          c[r*ldc + k]; 5: vector k is contiguous, element r at c[k*ldc + r].
//   m, n   (input) dimensions of the factored matrix.
//   nvec   (input) number of vectors; nvec <= 0 does nothing and returns 0.
//   lda    (input) leading dimension of a.
//   ldc    (input) leading dimension of c (see mode).
//   a      (input) the factored matrix from qr_householder.
//   c      (input/output) the vectors; overwritten by Q^T times each.
//   work   (workspace) at least m doubles.
// Returns the number of identity reflectors met, divided by nvec.
int qr_apply_qt(int mode, int m, int n, int nvec, int lda, int ldc, const double* a, double* c,
                double* work);

// Back substitution with an upper triangular R for nrhs right-hand sides.
//   n      (input) order of R.
//   nrhs   (input) number of right-hand sides; nrhs <= 0 returns 0.
//   ldr    (input) leading dimension of R.
//   ldb    (input) leading dimension of B: right-hand side i is column i,
//          element j at b[j*ldb + i].
//   ldx    (input) leading dimension of X: solution i is contiguous, element j
//          at x[i*ldx + j].
//   r      (input) n x n by rows; the strict upper triangle is read, and the
//          diagonal too when diag is null.
//   b      (input) right-hand sides. May be the same array as x when nrhs = 1
//          and ldb = ldx = 1.
//   x      (output) the solutions. A zero (or NaN) pivot gives a zero component.
//   diag   (input) optional n values replacing the diagonal of R (pass rdiag of
//          qr_householder). May be null.
// Returns the number of zero pivots met, divided by nrhs.
int tri_solve_upper(int n, int nrhs, int ldr, int ldb, int ldx, const double* r, const double* b,
                    double* x, const double* diag);

// ---------------------------------------------------------------------------
// Probability functions
// ---------------------------------------------------------------------------

// Standard normal quantile Phi^{-1}(p). p == 0 or NaN gives -37.64030867301701,
// p == 1 gives 7.941345326170997; p < 1e-16 uses normal_quantile_tail.
double normal_quantile(double p);

// Phi^{-1}(p) for 0 < p < 1e-16 by Newton iteration on ln Phi; returns the floor
// value -sqrt(-2 ln 2.225073858507202e-306) when the iteration fails.
double normal_quantile_tail(double p);

// Logarithms of the two normal tails and of the density at x.
//   lower   (output) ln Phi(x).  upper (output) ln(1 - Phi(x)).
//   logdens (output) ln phi(x).
// Returns 0, or 1 when the Mills' ratio continued fraction failed (lower and
// upper are then not written).
int log_normal_tails(double x, double* lower, double* upper, double* logdens);

// Mills' ratio r = (1 - Phi(x))/phi(x). Returns 0, or 1 when the continued
// fraction (used for x >= 5) failed to converge.
int mills_ratio(double x, double* r);

// Laplace's continued fraction for Mills' ratio, x >= 5. Returns 0 when it
// converged, 1 otherwise (r then holds the 101st convergent).
int mills_ratio_cf(double x, double* r);

// Standard normal distribution function Phi(x).
double normal_cdf(double x);

// Complementary error function and error function (rational Chebyshev
// approximations).
double erfc_cody(double x);
double erf_cody(double x);

// ln(1 + x), accurate for small |x|.
double log1p_accurate(double x);

// ---------------------------------------------------------------------------
// Singular value decomposition A = U diag(s) V^T (Golub-Reinsch)
// ---------------------------------------------------------------------------

// Number of doubles of workspace that svd_decompose, svd_bidiagonalize and
// svd_diagonalize need for an m x n matrix (column sums of the reflector
// updates, and the recorded plane rotations with their tile).
int svd_work_size(int m, int n);

// Singular value decomposition of the m x n matrix A (m >= 1, n >= 1).
//   m, n  (input) dimensions of A.
//   a     (input/output) m x n by rows, leading dimension lda. When U is wanted
//         (v != a) its first min(m, n) columns become the left singular
//         vectors on exit; otherwise A is destroyed (or holds V, see v).
//   v     (output) optional n x n matrix of right singular vectors (column j
//         belongs to s[j]), leading dimension n. v == a stores V over A's
//         array with leading dimension lda (A must then have room for n rows)
//         and no U is formed; v == nullptr forms U in A and no V.
//   s     (output) n singular values, in decreasing order on success.
//   e     (workspace) n values (the superdiagonal).
//   lda   (input) leading dimension of A, lda >= n.
//   work  (workspace) svd_work_size(m, n) doubles.
// Returns 0 on success; 1 when a superdiagonal element above the final
// threshold remained; -(k+1) when singular value k did not converge in 50
// sweeps or met a zero rotation. On a non-zero result s, U and V are left in
// their intermediate, unsorted state.
int svd_decompose(int m, int n, double* a, double* v, double* s, double* e, int lda, double* work);

// Householder reduction to upper bidiagonal form, accumulating the right
// transformations in V (when v is not null) and the left ones in place of A
// (when want_u).
//   want_u  (input) form U in A's first min(m, n) columns.
//   m, n    (input) dimensions of A.
//   lda     (input) leading dimension of A.  ldv (input) leading dimension of V.
//   a       (input/output) the matrix; on exit U (want_u) or scratch.
//   v       (output) optional n x n; may equal a (then ldv must equal lda and
//           want_u must be false).
//   s       (output) n diagonal elements of the bidiagonal form.
//   e       (output) n superdiagonal elements, e[0] = 0 (e[i] couples i-1, i).
//   work    (workspace) svd_work_size(m, n) doubles.
// Returns the bidiagonal norm max_i |s[i]| + |e[i]|.
double svd_bidiagonalize(bool want_u, int m, int n, int lda, int ldv, double* a, double* v,
                         double* s, double* e, double* work);

// Implicitly shifted QR iteration on the bidiagonal form from
// svd_bidiagonalize; rotations are accumulated into U (in A, when want_u) and
// V (when v is not null). Arguments as for svd_bidiagonalize; bnorm (input) is
// its result. On exit s holds the non-negative singular values (unsorted).
// Returns as svd_decompose.
int svd_diagonalize(bool want_u, int m, int n, int lda, int ldv, double* a, double* v, double* s,
                    double* e, double bnorm, double* work);

// Final clean-up: sets singular vector entries of magnitude at most
// n*1.110223024625157e-14 to exact zeros, fixes the sign of each pair of
// singular vectors and sorts s in decreasing order with its vectors.
//   want_u (input) U is held in u's first min(m, n) columns (m rows, ld lda).
//   u      (input/output) the left vectors (the A array of svd_decompose).
//   v      (input/output) optional n x n right vectors with leading dimension ldv.
//   s      (input/output) n singular values.
//   zero_small (input) false keeps the small entries (the sign rule still
//          passes them over): vectors that a solve divides by small
//          eigenvalues need every digit.
void svd_normalize_sort(bool want_u, int m, int n, int lda, int ldv, double* u, double* v,
                        double* s, bool zero_small = true);

// ---------------------------------------------------------------------------
// Symmetric eigendecomposition and matrix product (LAPACK and BLAS level 3)
// ---------------------------------------------------------------------------

// Doubles of workspace that sym_eigen needs for order q (about q*q + 33q).
int64_t sym_eigen_work_size(int q);

// Eigendecomposition A = X diag(w) X^T of the symmetric q x q matrix A by
// LAPACK's dsyevr (relatively robust representations).
//   q     (input) order; q <= 0 does nothing and returns 0.
//   a     (input/output) q x q by rows, leading dimension lda; the upper
//         triangle is read. On exit column j holds the unit eigenvector of
//         w[j], with the sign rule of svd_normalize_sort (its small entries
//         are kept: the fit divides these vectors' scores by eigenvalues down
//         to rounding, and zeroing entries up to q*1.1e-14 cost the
//         coefficients up to 1e-7 of the response's range at q = 800).
//   w     (output) q eigenvalues in decreasing order.
//   work  (workspace) sym_eigen_work_size(q) doubles.
// Returns 0; -1 without workspace; a positive value when the solver failed or
// gave a value that is not finite.
int sym_eigen(int q, double* a, int lda, double* w, double* work);

// Band reduction Q_B^T A Q_B = B of a symmetric q x q matrix A by LAPACK's
// blocked first stage (dsytrd_sy2sb): B has kd off-diagonals on each side and
// Q_B is kept as reflectors in A's array beyond the band. B is kept in band
// storage: (kd + 1) x q, column j at band + j*(kd + 1), band[j*(kd + 1) + i] =
// B(j + i, j) for i = 0 .. kd (zero past the last row).

// The largest band width that the band routines take.
constexpr int kBandWidthMax = 512;

// The band width kd that a fit reduces a matrix of order q to.
int sym_band_width(int q);

// Doubles of workspace that sym_band_reduce needs (the library's optimal size).
int64_t sym_band_work_size(int q, int kd);

//   kd    (input) band width, 1 <= kd < q (any kd when q = 1).
//   a     (input/output) q x q by rows, leading dimension lda; the upper
//         triangle is read and on exit holds the reflectors of Q_B beyond the
//         band (the strict lower triangle is not touched).
//   band  (output) B in band storage.
//   tau   (output) q - kd reflector factors.
//   work  (workspace) lwork >= q doubles (sym_band_work_size for speed).
// Returns 0; -1 bad arguments or no workspace; q + 1 when the library failed
// or B is not finite.
int sym_band_reduce(int q, int kd, double* a, int lda, double* band, double* tau, double* work,
                    int64_t lwork);

// Doubles of workspace that sym_band_apply and sym_band_columns need for
// nvec vectors.
int64_t sym_band_apply_work_size(int q, int kd, int nvec);

// C := Q_B C (trans false) or Q_B^T C (trans true) for nvec q-vectors, vector
// k contiguous at c + k*ldc (ldc >= q); a, lda, tau from sym_band_reduce.
// Returns 0; -1 bad arguments or no workspace; q + 1 when the library failed.
int sym_band_apply(bool trans, int q, int kd, int nvec, const double* a, int lda, const double* tau,
                   double* c, int ldc, double* work, int64_t lwork);

// Columns j0 .. j0 + nvec - 1 of Q_B into nvec contiguous q-vectors (column
// j0 + j at c + j*ldc, ldc >= q), with only the reflectors that reach them.
// Returns 0; -1 bad arguments or no workspace; q + 1 when the library failed.
int sym_band_columns(int q, int kd, int j0, int nvec, const double* a, int lda, const double* tau,
                     double* c, int ldc, double* work, int64_t lwork);

// B + nu I = L L^T (LAPACK dpbtrf) for B in band storage: L, lower band,
// into factor (band storage of the same size). Returns 0, or i > 0 when the
// leading minor of order i is not positive definite.
int band_shifted_factor(int q, int kd, const double* band, double nu, double* factor);

// b := (L L^T)^-1 b for the factor of band_shifted_factor (LAPACK dpbtrs).
void band_shifted_solve(int q, int kd, const double* factor, double* b);

// B := L^-1 B for the factor of band_shifted_factor and the q x ncols matrix
// B by rows (leading dimension ldb): row j combines the kd rows above it.
void band_lower_solve_rows(int q, int kd, const double* factor, int ncols, double* b, int ldb);

// tr((L L^T)^-1) for the factor of band_shifted_factor, by the recurrence
// for the inverse within the band (q kd^2 multiply-adds).
//   z  (workspace) (kd + 1) q doubles; on exit the inverse within the band,
//      in band storage.
// Returns the trace; -1 when kd > kBandWidthMax.
double band_inverse_trace(int q, int kd, const double* factor, double* z);

// y := B x and x^T B x for B in band storage.
void band_multiply(int q, int kd, const double* band, const double* x, double* y);
double band_quad_form(int q, int kd, const double* band, const double* x);

// Doubles of workspace that band_largest_eigenvalue and
// band_smallest_eigenvalue need.
int64_t band_extreme_work_size(int q, int kd);

// The largest eigenvalue of B (band storage) by Lanczos with full
// reorthogonalisation (a few steps of q kd work for an eigenvalue apart from
// the next), to a few units of rounding of its size; where the iteration does
// not settle, from every eigenvalue by LAPACK dsbev. Returns it, or -1 when
// the library failed.
double band_largest_eigenvalue(int q, int kd, const double* band, double* work);

// The smallest eigenvalue of the positive definite B (band) from its factor
// (band_shifted_factor at nu = 0): the inverse's largest by the same
// iteration, or from every eigenvalue. Returns it, or -1 when the library
// failed.
double band_smallest_eigenvalue(int q, int kd, const double* band, const double* factor,
                                double* work);

// The ascending eigenpairs of a library solver (w, and vector j contiguous
// at z + j*q) stored as sym_eigen leaves them: w decreasing, column j of a
// (by rows, leading dimension lda) the vector of w[j], with the clean-up and
// sign rule of svd_normalize_sort. Returns 0, or q + 1 for a value that is
// not finite.
int store_eigenpairs_decreasing(int q, const double* z, double* a, int lda, double* w);

// C = alpha op(A) op(B) + beta C for matrices by rows (BLAS dgemm): op(A) is
// m x k, op(B) k x n, C m x n; op is the transpose when trans_* is set.
// Nothing happens when m or n is at most 0.
void gemm_rows(bool trans_a, bool trans_b, int m, int n, int k, double alpha, const double* a,
               int lda, const double* b, int ldb, double beta, double* c, int ldc);

// Doubles of workspace that qr_rows needs for order q.
int64_t qr_rows_work_size(int q);

// Householder QR factorisation A = Q R of a q x q matrix (LAPACK dgelqf on its
// transpose).
//   a     (input/output) q x q by rows, leading dimension lda; on exit the
//         upper triangle holds R (the rest holds the reflectors).
//   work  (workspace) qr_rows_work_size(q) doubles.
// Returns 0; -1 without workspace; q + 1 when the library refused.
int qr_rows(int q, double* a, int lda, double* work);

// A = L L^T for the symmetric positive definite q x q matrix A (LAPACK dpotrf).
//   a  (input/output) q x q by rows, leading dimension lda >= q; the lower
//      triangle (diagonal included) is read and on exit holds L; the strict
//      upper triangle is not touched.
// Returns 0, or i > 0 when the leading minor of order i is not positive
// definite (the lower triangle then holds a partial factor).
int chol_lower_rows(int q, double* a, int lda);

// L := L^-1 in place for the q x q lower triangle L of a (by rows, leading
// dimension lda >= q; the strict upper triangle is not touched), by LAPACK
// dtrtri. Returns 0, or i > 0 when L(i-1, i-1) is exactly zero.
int tri_inverse_lower_rows(int q, double* a, int lda);

// B := L B (trans false) or L^T B (trans true) in place, for the q x nvec
// matrix B (by rows, leading dimension ldb >= nvec) and the q x q lower
// triangle L of l (by rows, leading dimension ldl >= q), by BLAS dtrmm.
void tri_mul_lower_rows(bool trans, int q, int nvec, const double* l, int ldl, double* b, int ldb);

// B := B R^T in place for the m x n matrix B (by rows, leading dimension ldb),
// R the n x n upper triangle of r (by rows, leading dimension ldr), by BLAS
// dtrmm. Nothing happens when m or n is at most 0.
void tri_mul_right_upper_t_rows(int m, int n, const double* r, int ldr, double* b, int ldb);

// ---------------------------------------------------------------------------
// Packed symmetric indefinite factorization (Bunch-Kaufman) and inverse
// ---------------------------------------------------------------------------

// Factorization A = U D U^T of a symmetric matrix in packed storage with
// diagonal pivoting (1x1 and 2x2 blocks).
//   n     (input) order of A, n >= 0.
//   tol   (input) a pivot position whose diagonal magnitude and largest column
//         magnitude are both at most tol is singular and left uneliminated.
//   ap    (input/output) n*(n+1)/2 packed upper triangle; on exit D and the
//         multipliers of U.
//   kpvt  (output) n pivot codes: k (1x1, no interchange), r < k (1x1,
//         interchange with r), -k on both k-1 and k (2x2, no interchange),
//         -(r+1) on both (2x2, k-1 interchanged with r); k (and k-1) for a
//         singular position.
// Returns the number of singular positions.
int sym_packed_factor(int n, double tol, double* ap, int* kpvt);

// Inverse of A from sym_packed_factor, in place.
//   n     (input) order.
//   ap    (input/output) the factorization; on exit the packed upper triangle
//         of A^{-1}. An exactly zero 1x1 pivot (a singular position) gives a
//         zero row and column in the result instead of a division by zero.
//   kpvt  (input) pivot codes from sym_packed_factor.
//   work  (workspace) n doubles.
void sym_packed_invert(int n, double* ap, const int* kpvt, double* work);

// ---------------------------------------------------------------------------
// Library threads
// ---------------------------------------------------------------------------

// Threads the linear-algebra library may use for one call (1 for a library
// without threads of its own), and setting them (n >= 1; ignored by such a
// library). The setting is the process's: callers set it while no call runs.
int linalg_threads();
void linalg_threads_set(int n);

}  // namespace vm

#endif  // VELMARIK_NUMERIC_KERNELS_H
