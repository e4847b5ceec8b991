// The thin-plate spline fit: design points, basis matrices, the standard
// decomposition and solution, smoothing-parameter selection, prediction and
// the small dense-matrix routines that only the fit uses.
//
// Storage: 0-based indices, 32-bit counts, dense matrices by rows (element
// (i, j) of a matrix with leading dimension ld at i*ld + j); MatrixView and
// the offset type Index of numeric/matrix_view.h read them so.
#pragma once
#include <cmath>
#include <cstdint>

#include "state/run_state.h"

namespace vm {

// The fit stage's entry point: fits every dependent of the current BY group
// and makes the requested predictions. Returns a return code.
int fit_group(RunState* rs);

// Clears the fit's results of the previous BY group (pointers into its
// destroyed pool) and its smoothing-value list; the driver calls it before a
// group is read.
void clear_fit_results(RunState* rs);

// Codes the fit's routines return besides 0; fit_group turns each into a
// message and a return code through one table.
enum FitCode : int {
  kFitOk = 0,
  kFitPredictMemory = 100,       // predict_points: no memory
  kFitPredictColumns = 101,      // predict_points: miscounted null-space columns
  kFitDecomposeMemory = 200,     // decompose_standard: no memory for the null space
  kFitNullColumns = 201,         // miscounted null-space columns
  kFitNullRank = 202,            // rank deficient null space
  kFitPenaltyMemory = 203,       // no memory for the reduced penalty
  kFitPenaltyNotPositive = 204,  // reduced penalty not positive definite
  kFitPenaltySvd = 205,          // its singular value decomposition failed
  kFitOverflow = 300,            // a value out of range (or, in fit_standard, no memory)
  kFitSmallSingular = 301,       // fit_standard: largest singular value too small
  kFitKeptNotPositive = 302,     // a kept singular value not positive
  kFitEmptyDfInterval = 303,     // no degrees-of-freedom search interval
  kFitResponsesTooLarge = 307,   // responses whose statistics would overflow
  kFitTooFewPoints = 401,        // reduce_design_points: too few distinct points
  kFitFreqNotPositive = 402,     // a FREQ value not above 0
  kFitFreqSumTooLarge = 403,     // N above 2147483647
  kFitPartialMemory = 1200,      // partial fit: no memory
  kFitPartialColumns = 1201,     // miscounted null-space columns
  kFitPartialRank = 1202,        // null-space or unpenalised columns rank deficient
  kFitPartialOverflow = 1203,    // a value out of range in the design or kernel
  kFitPartialPenalty = 1204,     // reduced penalty not positive semi-definite
  kFitPartialSvd = 1205,         // a singular value decomposition failed
};

// Scratch from the BY-group pool (zero-filled; null when exhausted) and its
// early return.
inline void* fit_scratch(RunState* rs, int64_t bytes) {
  if (bytes <= 0) return nullptr;
  return group_alloc(rs, static_cast<size_t>(bytes));
}
inline void fit_release(RunState* rs, void* p) {
  if (p) mem_free(rs->group_pool, p, 0, 4);
}

// ---------------------------------------------------------------------------
// Fit matrix routines
// ---------------------------------------------------------------------------

// y := alpha*op(A)*x + beta*y with A stored by rows.
//   trans  (input) 0: op(A) = A (x has n entries, y has m); 1: op(A) = A^T
//          (x has m entries, y has n).
//   m, n   (input) rows and columns of A.
//   alpha  (input) scalar.
//   a      (input) m x n by rows, leading dimension ld >= n.
//   x      (input) vector with stride incx >= 0.
//   beta   (input) scalar; beta = 0 clears y first.
//   y      (input/output) vector with stride incy >= 0.
// Returns 0, or the first failing check: -1 m < 0, -2 n < 0, -6 ld < n,
// -8 incx < 0, -11 incy < 0 (y untouched).
int mat_vec(int trans, int m, int n, double alpha, const double* a, int ld, const double* x,
            int incx, double beta, double* y, int incy);

// Cholesky factorization with complete diagonal pivoting, P^T A P = R^T R.
//   n      (input) order of A.
//   ld     (input) leading dimension, ld >= n.
//   a      (input/output) n x n by rows; the upper triangle is read. On exit
//          the factored columns hold R in the upper triangle; the columns left
//          unfactored keep their partly updated values.
//   work   (workspace) n doubles.
//   pivot  (output) n integers: pivot[k] = 1-based original index of column k.
//   rel_tol (input) the factorisation also stops when the largest remaining
//          diagonal element is not above rel_tol times the first pivot (a
//          rank-revealing stop; 0 stops only at a pivot not above 0).
// Returns 0 when all n columns were factored, else the number of columns left.
int cholesky_pivoted(int n, int ld, double* a, double* work, int* pivot, double rel_tol = 0.0);

// Triangular solve with the upper triangular R (by rows, diagonal included).
//   job  (input) 0: R x = b; 1: R^T x = b.
//   n    (input) order.   r (input) n x n, leading dimension ld >= n.
//   b    (input/output) n values; overwritten by x.
// No test for a zero diagonal. Returns 0, -2 bad job, -4 n < 0, -6 ld < n.
int tri_solve(int job, int n, const double* r, int ld, double* b);

// v := Q v for the factors of qr_householder (reflectors in reverse order).
//   m    (input) rows of the factored matrix (length of v).
//   k    (input) columns of the factored matrix.
//   ld   (input) its leading dimension.
//   a    (input) the factors.
//   v    (input/output) m values.
// A reflector whose leading element has magnitude at most 2^-53 is skipped.
int apply_q(int m, int k, int ld, const double* a, double* v);

// Quadratic forms with a symmetric matrix A in packed storage (row i of the
// lower triangle holds A(i, 0..i); the same layout as the packed upper
// triangle by columns).
//   a     (input) n(n+1)/2 values.
//   n     (input) order.
//   b     (input) n x na by rows (leading dimension na).
//   na    (input) number of columns of B; na = 1 gives the scalar x^T A x.
//   out   (output) B^T A B, its lower triangle packed by rows (na(na+1)/2).
//   work  (workspace) n doubles (na > 1 only).
void packed_quad_forms(const double* a, int n, const double* b, int na, double* out, double* work);

// Returns sum_i a[i]*b[i]/(s[i]^2 + nu), i < count.
double weighted_dot(const double* a, const double* b, const double* s, double nu, int count);

// Permutes count elements array[i*stride] in place by following the cycles of
// perm (1-based; perm[i] = source of position i). direction 0 applies the
// permutation, 1 its inverse. perm is restored on exit. count < 2 does nothing.
void permute_rows(double* array, int count, int* perm, int direction, int stride);

// Exchanges x[k*incx] and y[k*incy], k < count.
void swap_strided(int count, double* x, int incx, double* y, int incy);

// ---------------------------------------------------------------------------
// Design points, replicates and the thin-plate basis
// ---------------------------------------------------------------------------

// Sorts the rows, merges replicates, counts the null space (fields of the fit
// workspace; perm, replicate_flag and par_vary_flag must be allocated).
// Returns 0, kFitTooFewPoints, kFitFreqNotPositive or kFitFreqSumTooLarge.
int reduce_design_points(RunState* rs);

// sqrt(W_k) for every distinct point, W_k the FREQ sum (row count) of point k.
//   flags  (input) n_rows replicate flags in sorted order.
//   out    (output) one value per distinct point.
//   freq   (input) n_rows FREQ values in sorted order, or null.
void replicate_weights(const int32_t* flags, double* out, int n_rows, const double* freq);

// Collapses replicated responses: y[k] := sum(FREQ*y)/sqrt(W_k) over the rows
// of point k; *pure_error := sum over groups of sum FREQ*(y - mean)^2.
//   y      (input/output) n_rows responses in sorted order; first n_unique
//          entries hold the collapsed values on exit.
// Returns 0.
int collapse_responses(double* y, int n_rows, int n_unique, const double* sqrt_w,
                       const int32_t* flags, const double* freq, double* pure_error);

// Null-space matrix: one row per point, the n_poly monomials of degree below m
// (1, y_1..y_d, then higher degrees) of y = x - centre, followed by the
// n_parcols parametric columns; leading dimension n_poly + n_parcols.
//   par           (input) parametric values, row stride n_parcols + extra_stride.
//   start_work    (workspace) d integers.
//   centre        (input) d values, or null for y = x.
// Returns 0; 1 when the generated monomial count differs from n_poly; 3 on
// overflow; -1 when start_work is null.
int build_null_space_matrix(int m, int n_pts, int d, const double* x, const double* par,
                            int n_parcols, int n_poly, double* out, int extra_stride,
                            int* start_work, const double* centre = nullptr);

// The exponents of the n_poly monomials in the order of
// build_null_space_matrix: exps (output) n_poly x d; start_work d integers.
void monomial_exponents(int m, int d, int n_poly, int* exps, int* start_work);

// Coefficients of a polynomial in y = x - centre (coef, n_poly values, the
// monomials of exps) rewritten for the monomials of x, into out. A
// coefficient beyond about 1e299 in magnitude is left missing.
void uncentre_polynomial(int n_poly, int d, const int* exps, const double* centre,
                         const double* coef, double* out);

// How the kernel's logarithm is taken: by std::log, or by kernel_logs (within
// one unit in the last place of it, several values at once), for values that
// are only drawn.
enum class KernelLog { Exact, Fast };

// Semi-kernel matrix K_ij = E(|p_i - q_j|), n_rows x n_cols by rows.
// Returns 0, or -1 on overflow (a coordinate difference above 2^512, r^2 above
// 2^256, or a kernel value that is not representable). With KernelLog::Fast
// the entries may differ from the exact ones by about two units in their last
// place, and only where the kernel has a logarithm (d even).
int semi_kernel_matrix(int m, int n_rows, int d, const double* p, int n_cols, const double* q,
                       double* out, KernelLog log = KernelLog::Exact);

// ln x[i] for n finite values x[i] >= 0 into out (apart from x), within 1 unit
// in the last place (0.85 measured over 4e7 random arguments against a long
// double logarithm), raising no floating-point exception. ln 0 is given as -1023 ln 2, a finite
// stand-in for callers that put their own value at 0.
void kernel_logs(int n, const double* x, double* out);

// Kernel part of a fitted function in two variables at the nx x ny points of
// a lattice, p by rows of 2 with point a * ny + b at (x_a, y_b):
//   out[a * ny + b] = sum over k = 0 .. n-1 of E(|p_(a ny + b) - q_k|) c[k],
// with a fast logarithm like KernelLog::Fast (the kernel rows of
// semi_kernel_matrix and their dot product with c, in order, up to rounding:
// a few units in the last place of the largest term). work:
// lattice_work_size(nx, ny, n) doubles. Returns 0, or 1 (out
// untouched) when p is not such a lattice, the kernel is not r^2 ln r (m = 2),
// or a pair could fail the kernel's overflow tests: the caller then forms the
// kernel rows.
int64_t lattice_work_size(int nx, int ny, int n);
int semi_kernel_lattice_sums(int m, int d, int nx, int ny, const double* p, int n, const double* q,
                             const double* c, double* work, double* out);

// The same among the n points of x, lower triangle packed by rows.
int semi_kernel_packed(int m, int n, int d, const double* x, double* out);

// Copies the rows whose flag is 0 densely into out (which may equal a).
//   rows, width, stride (input) row count, values per row, input row stride.
void compact_rows(const double* a, int rows, int width, int stride, const int32_t* flags,
                  double* out);

// ---------------------------------------------------------------------------
// Standard fit
// ---------------------------------------------------------------------------

// Bytes of the decomposition workspace for n distinct points and p null-space
// columns (64-bit: the n x n matrix alone passes 2^31 bytes from n = 16,384).
int64_t standard_workspace_bytes(int n, int p, int d);

// The most memory the exact standard fit of one design holds at once, in
// bytes: its workspace, its coefficient block for n_rows rows, and the largest
// scratch any step of the decomposition, the search, the hat diagonal or the
// standard errors takes beside them. min_order is the order of the reduced
// penalty from which the fit keeps one n x n matrix (0: the default). What a
// caller compares with memory_available() before it commits to the exact fit.
int64_t standard_fit_peak_bytes(int n, int p, int d, int n_rows, int min_order);
// Points the decomposition arrays of the workspace (sqrt_w, t_qr, rdiag_t,
// b_matrix, svals, hat_update, b12_evecs, post_null, null_start) into one block
// of standard_workspace_bytes(n, p, d) bytes.
void standard_workspace_assign(RunState* rs, void* block, int n, int p, int d);

// Factors the design (arrays assigned by standard_workspace_assign); the
// eigensolver's workspace is taken from the group pool for the call only.
// Returns 0, kFitDecomposeMemory, kFitNullColumns, kFitNullRank,
// kFitPenaltyMemory, kFitPenaltyNotPositive, kFitPenaltySvd or kFitOverflow.
int decompose_standard(RunState* rs);

// Doubles of workspace that reduced_penalty_eigen needs for order q.
int64_t penalty_eigen_work_size(int q);

// Eigen-decomposition of the reduced penalty by the symmetric eigensolver.
//   b22    (input/output) q x q, leading dimension ld; upper triangle read;
//          on exit evecs (B22 = evecs diag(s^2) evecs^T).
//   svals  (output) q values s_j = sqrt(lambda_j), decreasing; eigenvalues
//          negative by no more than rounding give 0.
//   work   (workspace) penalty_eigen_work_size(q) doubles.
// Returns 0; -1 no workspace; 1 an eigenvalue negative beyond rounding;
// 2 the eigensolver failed.
int reduced_penalty_eigen(double* b22, int ld, int q, double* svals, double* work);

// Q * diag(I_p, evecs): the orthonormal basis in which the influence matrix is
// diagonal; n x n by rows.
//   work (workspace) n doubles.
void form_hat_basis(const double* t_qr, int n, int p, const double* evecs, int ld_evecs,
                    double* out, double* work);

// The same basis as a rank-p update: Q diag(I_p, evecs) = diag(I_p, evecs) - Y G
// with Y the Householder vectors of t_qr (n x p, zero above the diagonal).
//   g (output) G, p x n by rows.
void hat_basis_update(const double* t_qr, int n, int p, const double* evecs, int ld_evecs,
                      double* g);

// Fits the current dependent (response in rs->fitted). Returns 0;
// kFitOverflow no memory; kFitSmallSingular, kFitKeptNotPositive,
// kFitEmptyDfInterval search failures; kFitResponsesTooLarge responses whose
// FREQ-weighted sum of squares would overflow a statistic; kFitPenaltySvd a
// failed solve on the factored route; kFitPredictMemory no memory for the
// grid predictions or the posterior matrices.
int fit_standard(RunState* rs);

// The semi-kernel as E(r) = theta r^(2 power), times ln r when with_log.
// False when the order is too high for theta to be a normal number.
bool semi_kernel_shape(int m, int d, double* theta, double* power, bool* with_log);

// ---------------------------------------------------------------------------
// Certified route (fit/certified_fit.cpp)
// ---------------------------------------------------------------------------

// True when the fit of the current design takes the certified route: two or
// three smoothing variables and either CERTIFIED, or neither EXACT nor
// CERTIFIED and an exact fit of exact_bytes that would not fit in room bytes
// (room < 0: unknown) or of more than 56,462 points (an hour's work or more).
// why (output) the reason, for message 185.
bool certified_route_chosen(const RunState* rs, int64_t exact_bytes, int64_t room,
                            const char** why);

// Prepares the certified route for the current design (null space, weights,
// kernel products); the dependents then go through fit_certified. Returns 0,
// kFitDecomposeMemory, kFitNullColumns, kFitNullRank or kFitOverflow.
int prepare_certified(RunState* rs);
// Releases what prepare_certified holds.
void release_certified(RunState* rs);
// Message 185: the route, and why.
void report_certified_route(RunState* rs, const char* why);

// Fits the current dependent on the certified route; results as fit_standard
// (estimates inside the certified intervals where only bounds exist). Returns 0,
// kFitOverflow (no memory), kFitResponsesTooLarge, or a search failure.
int fit_certified(RunState* rs);

// Standard-error factors on the certified route of c points (null-space rows
// tstar, c x p; kernel rows kstar, c x n, overwritten) of a request of count
// points, by conjugate gradients at nu; a request of too many points gets
// none (factors -1, message 188 once). Returns 0 or kFitPredictMemory.
int certified_se_factors(RunState* rs, const double* tstar, double* kstar, int c, int count,
                         double nu, double* se);

// y := Q^T y; z = evecs[:, :l]^T y[p..] written over y[p .. p+l-1].
//   ss_total (output) sum of y[p..n-1]^2 after the rotation.
//   ss_outside (output) ss_total - sum z^2 (0 when l = q).
//   work   (workspace) max(n, l) doubles.
int transform_response(const double* t_qr, int n, int p, const double* evecs, int ld_evecs, int l,
                       double* y, double* ss_total, double* ss_outside, double* work);

// Coefficients at nu: coef[0..p) null-space part d, coef[p..p+n) kernel part
// c~ (weighted scale). z (l values) is scaled in place to z_j s_j/(s_j^2+nu).
//   t_qr   (input/output) factors; the diagonal is swapped with rdiag during the
//          triangular solve and restored.
//   qty1   (input) the first p entries of Q^T y~.
//   work   (workspace) n doubles.
int solve_coefficients(double* t_qr, const double* rdiag_t, const double* b_matrix, int n, int p,
                       const double* evecs, const double* svals, int l, double nu,
                       const double* qty1, double* z, double* coef, double* penalty, double* work);

// Weighted fitted values Q [Q1^T y~ ; evecs (z_j s_j)] after solve_coefficients.
int fitted_from_coefficients(const double* t_qr, int n, int p, const double* evecs,
                             const double* svals, int l, const double* qty, const double* z,
                             double* out);

// Influence-matrix diagonal (weighted scale) at nu from the rank-p update of
// the hat basis (hat_basis_update) and evecs (leading dimension n).
//   work (workspace) p + l doubles.
int hat_diagonal(const double* t_qr, const double* hat_update, const double* evecs, int n, int p,
                 const double* svals, int l, double nu, double* out, double* work);

// Divides the first n values (weighted, one per point) by sqrt(W_k) (by W_k
// with square) and spreads them over the sorted rows of each point.
void expand_to_rows(double* v, int n_rows, int n, const int32_t* flags, const double* sqrt_w,
                    bool square);

// True when the FREQ-weighted sum of squared responses, times N, stays well
// inside the double range, so that every quadratic statistic of the fit is
// finite.
bool responses_in_range(const double* y, int n_rows, const double* freq, double n_total);

// ---------------------------------------------------------------------------
// Smoothing-parameter selection
// ---------------------------------------------------------------------------

// The criteria that choose the smoothing value (SELECT=). With the scores
// z_j and singular values s_j of the spectral form (j < l), the residual
// floor R0, N and p:
//   Q(nu)       = RSS + nu J = R0 + sum_j z_j^2 nu/(s_j^2 + nu), the penalised
//                 sum of squares at its minimum (J the penalty c~^T K~ c~);
//   D(nu)       = sum_j log(1 + s_j^2/nu) = log det(I + B22/nu);
//   REML(nu)    = (N - p) log(Q/(N - p)) + D,
//   ML(nu)      = N log(Q/N) + D.
// Both are -2 log-likelihoods with sigma^2 profiled out (sigma^2 = Q/(N - p)
// and Q/N), of the model in which the null-space part of the fit is a fixed
// effect, the rest a Gaussian random effect of covariance (sigma^2/nu) B22 in
// the complement of the null space, and the errors N(0, sigma^2/W_k): REML
// is the likelihood of the N - p error contrasts Q2^T y~ (and the
// pure-error contrasts), ML that of the whole data at the fixed effects'
// estimate. Dropped as constant in nu: m (1 + log 2 pi) with m = N - p or N,
// log det(T~^T T~) and the weights' sum of log W_k. Components outside the l
// kept ones are exact zeros (s = 0): they add to Q through R0 and nothing to D.
// (SmoothingCriterion itself is in state/settings.h.)

// The name of a criterion as the output shows it ("GCV", "ML", "REML").
const char* criterion_name(int criterion);

// Evaluation record of the criterion.
struct CriterionEval {
  double n_total;    // N
  double p;          // null-space width
  double r0;         // residual floor
  double zero;       // an RSS not above this counts as 0 (a share of the response's size)
  double zero_unit;  // > 0: zero is given for the response divided by this power of two
  double rss;        // out: RSS of the last evaluation
  double trace;      // out: tr(I - A) of the last evaluation
  int kind;          // SmoothingCriterion (0: GCV)
  double quad;       // out (ML, REML): Q of the last evaluation
};

// The criterion's data for a search: N, the null-space width p, the residual
// floor r0, and the RSS that counts as 0, a share kRssZeroShare of the
// centred sum of squares ss_centred of the response divided by ss_unit; the
// criterion GCV and the outputs zero.
CriterionEval criterion_data(double n_total, double p, double r0, double ss_centred,
                             double ss_unit);

// The likelihood criterion from Q and D (ev->kind ML or REML); Q at or below
// 0 (a response in the null space) is taken as the smallest normal double.
double likelihood_criterion(double quad, double logdet, const CriterionEval* ev);
// Degrees of freedom of the profiled sigma^2: N - p (REML) or N (ML).
double likelihood_dof(const CriterionEval* ev);
// log(1 + s^2/nu) for s^2 >= 0 and nu > 0, without forming s^2/nu where it
// would overflow.
double log1p_ratio(double s2, double nu);

// V at x = log10(nu); leaves RSS and tr(I - A) in ev.
double gcv_criterion(double x, const double* s, const double* z, int l, CriterionEval* ev);

// sigma^2 = RSS / tr(I - A) with the floors of the fit statistics.
double sigma2_of(const CriterionEval* ev);

// A route of the fit that evaluates the criterion's ingredients itself
// instead of from a spectral form.
// What a route's evaluation gives at nu = N lambda: the RSS over the fit's
// points without the residual floor, tr(I - A), and where tr(I - A) vanishes
// with nu the limits a = tr(I - A)/nu and b = RSS/nu^2 of criterion_limit.
// For the likelihood criteria the route gives as well Q (without the floor,
// of the residuals divided by the route's scale) and D.
struct RouteValues {
  double rss;
  double trace;
  double a;
  double b;
  double quad;
  double logdet;
};
struct CriterionRoute {
  void* ctx;
  // Returns 0, or non-zero when the fit at nu failed.
  int (*evaluate)(void* ctx, double nu, RouteValues* out);
  // The smallest kept singular value of the reduced penalty, asked only
  // where the interval's lower end follows it; may be null.
  double (*smallest_singular)(void* ctx);
  double size;   // the largest magnitude of the responses the RSS is of
  double scale;  // in: a power of two that evaluate divides the residuals by
  int failed;    // out: set when an evaluation failed
};
// A criterion given whole: V at x = log10(nu), leaving RSS and tr(I - A) in ev
// (whose n_total, p, r0 and zero it reads as gcv_criterion does).
using CriterionFn = double (*)(void* user, double x, CriterionEval* ev);

// Everything a search evaluates and records.
class CertifiedPenalty;

struct SearchContext {
  const double* s;
  const double* z;  // eigenvector scores
  int l;
  CriterionRoute* route;         // a route that evaluates the criterion itself, or null
  const CertifiedPenalty* cert;  // the certified route's penalty, or null
  CriterionFn eval;              // a criterion given whole (s, z, route unused), or null
  void* user;                    // its argument
  CriterionEval ev;
  const double* list;  // log10(N lambda) values
  int n_list;
  double* crit_list;  // V at the list entries; entry 0 = V at the choice without list
  double* sigma;      // sqrt(RSS / tr(I - A)) at the list entries; may be null
  int record;
  double* trial_x;   // may be null; kTrialSearches x budget entries
  double* trial_v;   // may be null
  int trial_offset;  // trials already recorded (by an earlier search)
  double* scratch;   // l values for the response-scaled scores, or null
  double v_chosen;   // out: V at the chosen value
};

// nu = N lambda for x = log10(N lambda) with the clamps of the criterion:
// 1.7976931348623157e308 above 305, 1e-300 below -300.
double nu_of_log(double x);

// Golden-section search of V over [a, b] for *budget steps. Returns the chosen
// x; *budget becomes the number of trials.
double search_gcv(double a, double b, SearchContext* c, int* budget);

// Bisection on tr(I - A) for the target df. Returns 0 (chosen x in *chosen) or
// -1 when a equals b.
int search_df(double a, double b, SearchContext* c, double df_target, double df_tol, int* budget,
              double* chosen);

// Chooses nu. Returns 0; 1 largest singular value too small; 2 a kept singular
// value not positive; -1 empty DF interval.
struct SmoothingResult {
  double nu;
  double gcv;
  double rss;
  double trace;
  double lower, upper;    // the search interval used
  int at_end;             // the choice sits at the lower (-1) or upper (1) end of a search
  int df_missed;          // DF= beyond reach: above (1) or below (-1) the attainable range
  double df_min, df_max;  // degrees of freedom at the upper and lower ends
  double sigma;           // sqrt(RSS / tr(I - A)) with the floors of sigma2_of
  // The scan after the golden section (GCV choices over an interval).
  int moved;                // a lower minimum was found and chosen
  int ml_interior;          // ML: the golden section's end choice left for an interior minimum
  double first_x, first_v;  // the golden section's own choice and V there
  int flat;                 // V varies by at most kFlatShare over the interval
  // The likelihood criteria: the criterion and its own sigma-hat at the
  // choice (gcv then holds GCV there).
  double like;
  double like_sigma;
  // The scan after the bisection (DF= choices over an interval).
  int df_rises;               // df rises with log10(N lambda) beyond rounding
  double df_rise, df_rise_x;  // the largest rise and where it ends
};

// The scan of the search interval after a golden section: at least
// kScanPoints evaluations, evenly spaced in log10(N lambda), and at most
// kScanSpacing decades apart. Each component's share nu/(s_j^2 + nu) rises
// from 0.2 to 0.8 over 1.2 decades, and the criterion is a ratio of sums of
// such terms and their squares: a basin of it spans a decade or more, so a
// quarter-decade grid puts several points in every basin. 80 points cover
// the default interval up to s_1 = 1e6 at that spacing (about as many
// evaluations as the golden section's 52); wider intervals take one point per
// quarter decade.
constexpr int kScanPoints = 80;
constexpr double kScanSpacing = 0.25;
// A scanned value lower than the golden section's by more than this share of
// it is another minimum, not the rounding of the same one.
constexpr double kLowerShare = 1e-10;
// A criterion that varies by at most this share of its largest value over the
// scanned interval carries no information about the smoothing.
constexpr double kFlatShare = 1e-6;
// Model DF within this of the largest attainable (p + l) is interpolation.
constexpr double kInterpolationDf = 1e-3;
// The default interval's lower end follows the scale of the data where the
// fixed end would cut the criterion's minimum off: when a search ends at
// that end, it is repeated from two decades below the smallest kept squared
// singular value. The criterion is evaluated on scores rescaled by a power of
// two (c->scratch), so that its value does not depend on the response's units.
int select_smoothing(SearchContext* c, double* bounds, double df_target, double df_tol,
                     int fixed_lambda, double fixed_log_nlambda, int* budget, SmoothingResult* out);

// Warnings for a choice at an end of its search interval and for a DF= target
// beyond reach, naming the value used and the interval or attainable range.
void report_smoothing_ends(const SmoothingResult& r, double df_target);

// The NOTE that a lower minimum than the golden section's was chosen, the
// WARNING that the degrees of freedom are not monotone, and for GCV choices
// the WARNINGs that the fit interpolates (model DF within kInterpolationDf of
// the p + l that the fit can spend) or that the criterion is flat.
void report_choice_quality(const RunState* rs, const SearchContext& c, const SmoothingResult& r,
                           int dep);

// The choice of nu for dependent dep, shared by the standard and partial fits:
// records the search trials where asked, runs select_smoothing with the step's
// budget and bounds, reports a choice at an end, and stores the choice and its
// statistics in the run state. Returns 0 or the FitCode of a failed search.
int choose_smoothing(RunState* rs, SearchContext* ctx, int dep, double n_total,
                     SmoothingResult* sel);

// Points a search at the step's list of smoothing values and at where it
// records V (and sigma-hat, when asked for) at the list entries of dependent
// dep.
void search_list_targets(const RunState* rs, int dep, SearchContext* ctx);

// Where the fits at the list entries of dependent dep go, each null when not
// asked for: fitted values (n_rows a row), grid predictions and their
// standard errors (plot_grid_points a row), one row per list entry.
struct ListFitTargets {
  double* fits;
  double* grid;
  double* grid_se;
};
ListFitTargets list_fit_targets(const RunState* rs, int dep);

// The FREQ-weighted centred sum of squares of n responses (freq may be null),
// and the share of it below which a residual sum of squares counts as 0.
// With unit, the sum is of the centred responses divided by *unit, a power of
// two near their largest magnitude (so that it neither underflows nor
// overflows); without, of the responses themselves.
double centred_sum_of_squares(const double* y, int n, const double* freq, double* unit = nullptr);
constexpr double kRssZeroShare = 1.110223024625157e-16;

// ---------------------------------------------------------------------------
// Prediction and standard-error factors
// ---------------------------------------------------------------------------

// Predictions (and standard-error factors) at the request in rs->pred_*.
// Returns 0, kFitPredictMemory, kFitPredictColumns or kFitOverflow.
int predict_points(RunState* rs);

// predict_points at nu on the evaluation grid; on failure fills the outputs
// with the missing value and returns kGridNoMemory, -2 (design) or -3
// (kernel). Only the first ends the fit: a graph without its grid is drawn
// empty, but memory that ran out must be reported.
constexpr int kGridNoMemory = -1;
int predict_grid(RunState* rs, double nu, double* pred, double* se, int n_points);

// Entries above this make the quadratic forms of a standard-error factor
// overflow (their squares, scaled by up to 1/nu and summed over the design):
// such a point gets no standard error.
constexpr double kLargestSquarable = 1e140;

// The largest of big and the magnitudes of n values (a NaN is passed over).
inline double largest_magnitude(const double* v, int64_t n, double big) {
  for (int64_t i = 0; i < n; ++i) big = std::fmax(big, std::fabs(v[i]));
  return big;
}

// post_null = (T~^T (K~ + nu I)^-1 T~)^-1 (standard path). Returns 0, or
// kFitPredictMemory when the factored route's buffers cannot be had.
int posterior_null_matrix(RunState* rs, double nu);

// ---------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------

int fit_shared_rows(RunState* rs);
int fit_per_dependent(RunState* rs);
// Keeps the rows in which dependent dep is present: x_work, par_work and freq
// from the saved copies, and column dep of response compacted to its top.
int select_dependent_rows(RunState* rs, int dep);
void store_dependent_results(RunState* rs);

}  // namespace vm
