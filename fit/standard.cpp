// Standard fit: the null space is factored by a Householder QR, the semi-kernel
// is projected onto its orthogonal complement and that reduced penalty is
// diagonalised once; every smoothing value then costs a few vector operations.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "fit/fit.h"
#include "fit/one_variable.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

// An eigenvalue of the reduced penalty that is negative by more than this share
// of the largest magnitude is no rounding effect: the matrix is indefinite.
constexpr double kIndefinite = 1e-8;

// From this order of the reduced penalty on, the fit keeps it as Q_B B Q_B^T
// (reflectors in place, B banded: tridiagonal up to q = 4000, see
// sym_band_width) instead of forming its eigenvectors, which need a second
// q x q array: the factored route halves the peak memory. The eigenvectors'
// computation and back-transformation (2q^3 flops, once per design) give way
// to a Cholesky factor of the rebuilt B22 + nu I and its inverse for the hat
// diagonal (2/3 q^3 flops at level-3 speed, once per dependent that wants it;
// forming the columns of Q_T instead took 4/3 q^3 at level-2 speed, and the
// whole fit at n = 4000 on two threads 4.97 and 5.88 s against 3.50 and
// 4.10 s now, alternating runs on a loaded machine). One thread, one
// dependent with the hat diagonal, before that change: the whole fit took
// 0.14 s against 0.20 s of CPU at n = 1000 and 0.98 s against 1.44 s at
// n = 2000; with many dependents that want the hat diagonal on one design
// the eigenvector route would be faster, but the memory decides at these sizes.
constexpr int kFactoredMinOrder = 1000;

// The factored route solves with B + nu I by a Cholesky factor that is safe
// when B's smallest eigenvalue lies clearly above rounding relative to its
// largest; below this share the fit takes the eigenvector route, which keeps
// only the components above rounding.
constexpr double kFactoredFloor = 1e3 * kUnitRoundoff;

// Rows of the semi-kernel formed at once while the reduced penalty is rebuilt.
constexpr int kKernelRows = 64;

// Rows of the kernel formed at a time by the coefficients' refinement.
constexpr int kRefineRows = 64;

inline Index align8(Index bytes) { return (bytes + 63) / 64 * 64; }

// The band widths that a fit may be told to take at any order
// (factored_band_kd), for its tests.
constexpr int kBandWidthTest = 8;

// Doubles of the band form of the reduced penalty of order q, with room for
// a band of kBandWidthTest.
inline Index band_doubles(Index q) {
  return q > 0 ? Index{std::max(sym_band_width(static_cast<int>(q)), kBandWidthTest) + 1} * q : 1;
}

// Doubles of the factored route's buffers for one dependent (FactoredFit)
// with band width kd.
inline Index factored_fit_doubles(int q, int kd) {
  return 2 * Index{q} + 2 * band_doubles(q) + sym_band_apply_work_size(q, kd, 1);
}

// nu/(s^2 + nu) and s^2/(s^2 + nu) without forming s^2/nu or nu/s^2, which can
// leave the double range at the ends of the search interval.
inline double shrink_factor(double s, double nu) { return s * s / (s * s + nu); }

}  // namespace

int64_t standard_workspace_bytes(int n, int p, int d) {
  const Index q = n - p;
  const Index nn = Index{n} * n;
  Index b = 0;
  b += align8(8 * Index{n});                    // sqrt_w
  b += align8(8 * Index{n} * p);                // t_qr
  b += align8(8 * Index{p});                    // rdiag_t
  b += align8(8 * nn);                          // b_matrix
  b += align8(8 * q);                           // svals
  b += align8(8 * Index{p} * n);                // hat_update
  b += align8(8 * Index{p} * (q > 0 ? q : 1));  // b12_evecs
  b += align8(8 * 2 * Index{p} * p);            // post_null and scratch
  b += align8(4 * Index{d > 0 ? d : 1});        // null_start
  b += align8(8 * band_doubles(q));             // band
  b += align8(8 * (q > 0 ? q : 1));             // band_tau
  return b;
}

int64_t standard_fit_peak_bytes(int n, int p, int d, int n_rows, int min_order) {
  const Index q = n > p ? n - p : 0;
  const Index qq = q > 0 ? q : 1;
  const bool factored = q > 0 && q >= (min_order > 0 ? min_order : kFactoredMinOrder);
  // Scratch beside the workspace, step by step; the largest counts.
  Index scratch = 0;
  if (factored) {
    // The reduction's workspace; then, per dependent, the band factors and
    // response buffers with the hat diagonal's rows of the kernel; the
    // standard errors at new points form their q x q triangle only while it
    // takes at most 64 MiB.
    const int qi = static_cast<int>(q);
    const int kd = sym_band_width(qi);
    const Index reduce = 8 * std::max<Index>({sym_band_work_size(qi, kd), q,
                                              band_extreme_work_size(qi, kd) + band_doubles(q)});
    const Index hat =
        8 * factored_fit_doubles(qi, kd) + 8 * (Index{kKernelRows} * n + 5 * Index{n} * p + q * p);
    const Index triangle = 8 * q * q <= (Index{64} << 20) ? 8 * (q * q + Index{p} * q + 65 * q) : 0;
    scratch = std::max({reduce, hat, triangle});
  } else {
    // The eigensolver's q x q copy and workspace; the standard errors' q x q
    // triangle and B12 R^T.
    scratch = std::max<Index>(8 * penalty_eigen_work_size(static_cast<int>(qq)),
                              8 * (q * q + Index{p} * q + 65 * q));
  }
  // The response buffers, and the kernel rows of the coefficients' refinement.
  const Index per_dependent = 8 * (5 * Index{n} + p + qq) + 8 * Index{kRefineRows} * n;
  const Index coefficients = 8 * (Index{p} + 3 * Index{n_rows} + 1);
  return standard_workspace_bytes(n, p, d) + coefficients + per_dependent + scratch;
}

void standard_workspace_assign(RunState* rs, void* block, int n, int p, int d) {
  const Index q = n - p;
  const Index nn = Index{n} * n;
  char* c = static_cast<char*>(block);
  auto take = [&c](Index bytes) {
    char* r = c;
    c += align8(bytes);
    return r;
  };
  rs->sqrt_w = reinterpret_cast<double*>(take(8 * Index{n}));
  rs->t_qr = reinterpret_cast<double*>(take(8 * Index{n} * p));
  rs->rdiag_t = reinterpret_cast<double*>(take(8 * Index{p}));
  rs->b_matrix = reinterpret_cast<double*>(take(8 * nn));
  rs->svals = reinterpret_cast<double*>(take(8 * q));
  rs->hat_update = reinterpret_cast<double*>(take(8 * Index{p} * n));
  rs->b12_evecs = reinterpret_cast<double*>(take(8 * Index{p} * (q > 0 ? q : 1)));
  rs->post_null = reinterpret_cast<double*>(take(8 * 2 * Index{p} * p));
  rs->null_start = reinterpret_cast<int32_t*>(take(4 * Index{d > 0 ? d : 1}));
  rs->band_kd = q > 0 ? sym_band_width(static_cast<int>(q)) : 1;
  if (rs->factored_band_kd > 0 && q > 1)
    rs->band_kd = std::min({rs->factored_band_kd, kBandWidthTest, static_cast<int>(q) - 1});
  rs->band = reinterpret_cast<double*>(take(8 * band_doubles(q)));
  rs->band_tau = reinterpret_cast<double*>(take(8 * (q > 0 ? q : 1)));
  rs->evecs = rs->b_matrix + Index{p} * n + p;
}

int64_t penalty_eigen_work_size(int q) { return sym_eigen_work_size(q); }

namespace {

// s = sqrt(lambda) for the decreasing eigenvalues of B22 in place: 0 for those
// negative only by rounding; 1 (nothing changed) when B22 is indefinite.
int singular_values_of_eigenvalues(int q, double* svals) {
  const double top = std::fmax(std::fabs(svals[0]), std::fabs(svals[q - 1]));
  if (svals[q - 1] < -kIndefinite * top) return 1;
  for (int j = 0; j < q; ++j) svals[j] = svals[j] > 0.0 ? std::sqrt(svals[j]) : 0.0;
  return 0;
}

}  // namespace

int reduced_penalty_eigen(double* b22, int ld, int q, double* svals, double* work) {
  // B22 = Q2^T K~ Q2 is positive semi-definite: the semi-kernel is conditionally
  // positive definite on the complement of the null space. For any factor
  // B22 = R^T R the squared singular values of R are the eigenvalues of B22 and
  // the left singular vectors of R^T are its eigenvectors, so the symmetric
  // eigendecomposition B22 = X diag(lambda) X^T gives evecs = X and s = sqrt(lambda)
  // directly, with the ordering and sign rule of the singular value path. No
  // factor is needed, so a singular or nearly singular B22 (close or collinear
  // points) is not refused: eigenvalues that are negative only by rounding
  // become s = 0 and stay outside the kept components of the fit.
  if (q <= 0) return 0;
  if (work == nullptr) return -1;
  if (sym_eigen(q, b22, ld, svals, work) != 0) return 2;
  return singular_values_of_eigenvalues(q, svals);
}

void form_hat_basis(const double* t_qr, int n, int p, const double* evecs, int ld_evecs,
                    double* out, double* work) {
  // Q applied to every column of diag(I_p, evecs). The reflectors are applied
  // to all columns at once, accumulating by rows so that every inner loop is
  // contiguous; each column receives exactly the arithmetic of apply_q.
  const MatrixRef o(out, n, n);
  const ConstMatrixRef ev(evecs, n - p, n - p, ld_evecs);
  const ConstMatrixRef y(t_qr, n, p);
  std::memset(out, 0, sizeof(double) * Index{n} * n);
  for (int i = 0; i < p; ++i) o(i, i) = 1.0;
  for (int r = p; r < n; ++r) {
    std::memcpy(o.row(r) + p, ev.row(r - p), sizeof(double) * Index{n - p});
  }
  const int top = p < n - 1 ? p : n - 1;
  for (int j = top; j >= 1; --j) {
    const int c = j - 1;
    const double w = y(c, c);
    if (!(std::fabs(w) > kUnitRoundoff)) continue;
    std::memset(work, 0, sizeof(double) * Index{n});
    for (int r = c; r < n; ++r) {
      const double a = y(r, c);
      if (a == 0.0) continue;
      const double* row = o.row(r);
      for (int k = 0; k < n; ++k) work[k] += a * row[k];
    }
    for (int k = 0; k < n; ++k) work[k] = -work[k] / w;
    for (int r = c; r < n; ++r) {
      const double a = y(r, c);
      if (a == 0.0) continue;
      double* row = o.row(r);
      for (int k = 0; k < n; ++k) row[k] += work[k] * a;
    }
  }
}

namespace {

// Steps 2 to 7 of the decomposition: the null-space matrix and its QR, the
// semi-kernel matrix, and B = Q^T K~ Q in b_matrix.
int form_reduced_penalty(RunState* rs) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int d = rs->d;
  const bool weighted = rs->has_replicates || rs->has_freq;

  // 2. Null-space matrix T (n x p).
  const int t_rc =
      build_null_space_matrix(rs->m_order, n, d, rs->x_work, rs->par_work, rs->n_par_const,
                              rs->n_poly, rs->t_qr, 0, rs->null_start, rs->centre);
  if (t_rc == -1) return kFitDecomposeMemory;
  if (t_rc == 1) return kFitNullColumns;
  if (t_rc == 3) return kFitOverflow;

  // 3. Semi-kernel matrix K (n x n).
  double* b = rs->b_matrix;
  if (semi_kernel_matrix(rs->m_order, n, d, rs->x_work, n, rs->x_work, b) != 0) return kFitOverflow;

  // 4. Weights: T~ = W^1/2 T, K~ = W^1/2 K W^1/2.
  const MatrixRef bm(b, n, n);
  if (weighted) {
    const double* w = rs->sqrt_w;
    const MatrixRef t(rs->t_qr, n, p);
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < p; ++j) t(k, j) *= w[k];
      double* row = bm.row(k);
      for (int j = 0; j < n; ++j) row[j] *= w[k] * w[j];
    }
  }

  // 5. T~ = QR; K~ becomes Q^T K~. The column norms (kept in the posterior
  //    matrix's space until it is formed) scale the rank test.
  double* norms = rs->post_null;
  for (int j = 0; j < p; ++j) norms[j] = norm2_scaled(n, p, rs->t_qr + j);
  qr_householder(n, p, n, p, n, rs->qr_tol, rs->t_qr, b, rs->rdiag_t);

  // 6. Rank test, relative to each column's norm so that it does not depend
  //    on the units of the variables.
  for (int j = 0; j < p; ++j) {
    if (!(std::fabs(rs->rdiag_t[j]) > 100.0 * rs->qr_tol * norms[j])) return kFitNullRank;
  }

  // 7. B = Q^T K~ Q: Q^T applied to every row (rows are contiguous vectors).
  qr_apply_qt(5, n, p, n, p, n, rs->t_qr, b, rs->hat_update);
  return 0;
}

// The factored route: B22 = Q_B B Q_B^T (reflectors over B22 beyond the band,
// B in rs->band) by the blocked band reduction, and svals[0] from B's largest
// eigenvalue. Every product the fit needs with the eigenvectors X is one with
// (B22 + nu I)^-1 = X diag(1/(s^2 + nu)) X^T = Q_B (B + nu I)^-1 Q_B^T, and
// the trace sum nu/(s_j^2 + nu) is nu tr((B + nu I)^-1). The route is taken
// when B - sigma I is positive definite for sigma = kFactoredFloor times the
// largest eigenvalue, that is when every component lies clearly above
// rounding. Returns 0; 1 when it is not (B22's diagonal is then in svals and
// its strict lower triangle untouched: restore_reduced_penalty); or a code.
int factored_penalty(RunState* rs) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int kd = rs->band_kd;
  const int64_t lwork = sym_band_work_size(q, kd);
  const Index need = std::max<Index>({lwork, q, band_extreme_work_size(q, kd) + band_doubles(q)});
  double* work = static_cast<double*>(fit_scratch(rs, 8 * need));
  if (work == nullptr) return kFitPenaltyMemory;
  double* b22 = rs->b_matrix + Index{p} * n + p;
  for (int j = 0; j < q; ++j) rs->svals[j] = b22[Index{j} * n + j];
  int rc = sym_band_reduce(q, kd, b22, n, rs->band, rs->band_tau, work, lwork);
  double top = 0.0;
  if (rc == 0) top = band_largest_eigenvalue(q, kd, rs->band, work);
  bool clear = false;
  if (rc == 0 && top > 0.0 && std::isfinite(top)) {
    double* factor = work + band_extreme_work_size(q, kd);
    clear = band_shifted_factor(q, kd, rs->band, -kFactoredFloor * top, factor) == 0;
  }
  fit_release(rs, work);
  if (rc != 0) return kFitPenaltySvd;
  if (!clear) return 1;
  rs->svals[0] = std::sqrt(top);
  return 0;
}

// B22 whole again after factored_penalty declined: its strict lower triangle
// mirrored over the reflectors, the diagonal from svals.
void restore_reduced_penalty(RunState* rs) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const MatrixRef b22(rs->b_matrix + Index{p} * n + p, q, q, n);
  for (int i = 0; i < q; ++i) {
    b22(i, i) = rs->svals[i];
    for (int j = i + 1; j < q; ++j) b22(i, j) = b22(j, i);
  }
}

}  // namespace

int decompose_standard(RunState* rs) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const bool weighted = rs->has_replicates || rs->has_freq;
  const double* freq = rs->has_freq ? rs->freq : nullptr;

  // 1. Point weights.
  if (weighted) replicate_weights(rs->replicate_flag, rs->sqrt_w, rs->n_rows, freq);

  // 2-7. B = Q^T K~ Q.
  if (const int rc = form_reduced_penalty(rs); rc != 0) return rc;

  // 8a. The factored route for large problems whose every component is kept.
  rs->factored = 0;
  const int min_order = rs->factored_min_order > 0 ? rs->factored_min_order : kFactoredMinOrder;
  if (q > 0 && q >= min_order) {
    const int f_rc = factored_penalty(rs);
    if (f_rc == 0) {
      rs->factored = 1;
      rs->n_components = q;
      rs->evecs = nullptr;
      return 0;
    }
    if (f_rc != 1) return f_rc;
    // 8b. Components at rounding level: the eigenvectors of B22 after all.
    restore_reduced_penalty(rs);
  }
  rs->evecs = rs->b_matrix + Index{p} * n + p;
  const MatrixRef bm(rs->b_matrix, n, n);
  {
    // 8. Eigen-decomposition of B22, its workspace held only for the call.
    double* eig_work = static_cast<double*>(fit_scratch(rs, 8 * penalty_eigen_work_size(q)));
    const int e_rc = reduced_penalty_eigen(bm.block(p, p, q, q).data, n, q, rs->svals,
                                           q > 0 ? eig_work : nullptr);
    fit_release(rs, eig_work);
    if (e_rc == -1) return kFitPenaltyMemory;
    if (e_rc == 1) return kFitPenaltyNotPositive;
    if (e_rc == 2) return kFitPenaltySvd;
  }

  // 9. Components, and the design-only products that every later fit reuses:
  // the rank-p update of the hat basis and B12 evecs.
  rs->n_components = q;
  const ConstMatrixRef evecs = bm.block(p, p, q, q);
  hat_basis_update(rs->t_qr, n, p, rs->evecs, n, rs->hat_update);
  const MatrixRef g1(rs->b12_evecs, p, q);
  std::memset(g1.data, 0, sizeof(double) * Index{p} * (q > 0 ? q : 1));
  for (int r = 0; r < q; ++r) {
    const double* erow = evecs.row(r);
    for (int i = 0; i < p; ++i) {
      const double bir = bm(i, p + r);
      if (bir == 0.0) continue;
      double* grow = g1.row(i);
      for (int j = 0; j < q; ++j) grow[j] += bir * erow[j];
    }
  }
  return 0;
}

int transform_response(const double* t_qr, int n, int p, const double* evecs, int ld_evecs, int l,
                       double* y, double* ss_total, double* ss_outside, double* work) {
  if (work == nullptr) return -1;
  const int q = n - p;
  const ConstMatrixRef ev(evecs, q, l, ld_evecs);
  qr_apply_qt(5, n, p, 1, p, n, t_qr, y, work);
  double sst = 0.0;
  for (int r = 0; r < q; ++r) sst += y[p + r] * y[p + r];
  for (int j = 0; j < l; ++j) work[j] = 0.0;
  for (int r = 0; r < q; ++r) {
    const double yr = y[p + r];
    const double* row = ev.row(r);
    for (int j = 0; j < l; ++j) work[j] += row[j] * yr;
  }
  double zz = 0.0;
  for (int j = 0; j < l; ++j) {
    y[p + j] = work[j];
    zz += work[j] * work[j];
  }
  *ss_total = sst;
  *ss_outside = l == q ? 0.0 : sst - zz;
  return 0;
}

namespace {

// Steps 4 to 6 of the coefficients from r = (B22 + nu I)^-1 (Q2^T y~) (q
// values, not aliasing coef).
void coefficients_from_kernel_part(const double* t_qr, const double* rdiag_t,
                                   const double* b_matrix, int n, int p, const double* r,
                                   const double* qty1, double* coef) {
  const int q = n - p;
  // 4. c~ = Q [0_p ; r].
  double* c = coef + p;
  for (int i = 0; i < p; ++i) c[i] = 0.0;
  for (int i = 0; i < q; ++i) c[p + i] = r[i];
  apply_q(n, p, p, t_qr, c);
  // 5. Q1^T y~ - B12 r.
  const ConstMatrixRef b12(b_matrix + p, p, q, n);
  for (int i = 0; i < p; ++i) {
    const double* row = b12.row(i);
    double s = 0.0;
    for (int k = 0; k < q; ++k) s += row[k] * r[k];
    coef[i] = qty1[i] - s;
  }
  // 6. d = R^-1 (...): back substitution with rdiag as the diagonal of R (the
  // same recurrence as swapping rdiag into R for tri_solve).
  tri_solve_upper(p, 1, p, 1, 1, t_qr, coef, coef, rdiag_t);
}

}  // namespace

int solve_coefficients(double* t_qr, const double* rdiag_t, const double* b_matrix, int n, int p,
                       const double* evecs, const double* svals, int l, double nu,
                       const double* qty1, double* z, double* coef, double* penalty, double* work) {
  if (work == nullptr) return -1;
  const int q = n - p;
  // 1-2. Scaled z and w = z/(s^2 + nu), w kept in the kernel slots for now.
  double pen = 0.0;
  double* w = coef + p;
  for (int j = 0; j < l; ++j) {
    const double s = svals[j];
    z[j] = z[j] * s / (s * s + nu);
    pen += z[j] * z[j];
    w[j] = z[j] / s;
  }
  *penalty = pen;
  // 3. r = evecs[:, :l] w.
  double* r = work;
  const ConstMatrixRef ev(evecs, q, l, n);
  for (int i = 0; i < q; ++i) {
    const double* row = ev.row(i);
    double s = 0.0;
    for (int j = 0; j < l; ++j) s += row[j] * w[j];
    r[i] = l > 0 ? s : 0.0;
  }
  // 4-6.
  coefficients_from_kernel_part(t_qr, rdiag_t, b_matrix, n, p, r, qty1, coef);
  return 0;
}

int fitted_from_coefficients(const double* t_qr, int n, int p, const double* evecs,
                             const double* svals, int l, const double* qty, const double* z,
                             double* out) {
  const int q = n - p;
  const ConstMatrixRef ev(evecs, q, l, n);
  for (int i = 0; i < p; ++i) out[i] = qty[i];
  for (int i = 0; i < q; ++i) {
    const double* row = ev.row(i);
    double s = 0.0;
    for (int j = 0; j < l; ++j) s += row[j] * (z[j] * svals[j]);
    out[p + i] = s;
  }
  apply_q(n, p, p, t_qr, out);
  return 0;
}

namespace {

// Element (r, c) of the Householder vectors Y of qr_householder (zero above
// the diagonal, where the factors hold R).
inline double reflector(ConstMatrixRef y, int r, int c) { return r >= c ? y(r, c) : 0.0; }

// Reflectors that apply_q applies (the others are skipped as identities).
inline int reflector_count(int n, int p) { return p < n - 1 ? p : n - 1; }

}  // namespace

void hat_basis_update(const double* t_qr, int n, int p, const double* evecs, int ld_evecs,
                      double* g) {
  // apply_q gives Q M = H_0 (H_1 (... H_{t-1} M)) for M = diag(I_p, evecs), where
  // H_c X = X - y_c (y_c^T X)/w_c. Writing g_c = y_c^T X_{c+1}/w_c for the
  // matrix X_{c+1} that H_c meets, Q M = M - sum_c y_c g_c and
  //   g_c = (y_c^T M - sum_{c' > c} (y_c^T y_c') g_c') / w_c,
  // p rows of n values in place of the n x n basis.
  const int q = n - p;
  const int top = reflector_count(n, p);
  const ConstMatrixRef t(t_qr, n, p);
  const ConstMatrixRef ev(evecs, q, q, ld_evecs);
  const MatrixRef gm(g, p, n);
  std::memset(g, 0, sizeof(double) * Index{p} * n);
  for (int c = top - 1; c >= 0; --c) {
    const double w = t(c, c);
    if (!(std::fabs(w) > kUnitRoundoff)) continue;
    double* gc = gm.row(c);
    for (int j = c; j < p; ++j) gc[j] = reflector(t, j, c);
    for (int r = 0; r < q; ++r) {
      const double y = t(p + r, c);
      if (y == 0.0) continue;
      const double* row = ev.row(r);
      for (int j = 0; j < q; ++j) gc[p + j] += y * row[j];
    }
    for (int c2 = c + 1; c2 < top; ++c2) {
      double yy = 0.0;
      for (int r = c2; r < n; ++r) yy += reflector(t, r, c) * reflector(t, r, c2);
      const double* g2 = gm.row(c2);
      for (int j = 0; j < n; ++j) gc[j] -= yy * g2[j];
    }
    for (int j = 0; j < n; ++j) gc[j] /= w;
  }
}

int hat_diagonal(const double* t_qr, const double* hat_update, const double* evecs, int n, int p,
                 const double* svals, int l, double nu, double* out, double* work) {
  // Row k of the hat basis Z = Q diag(I_p, evecs) is (Q^T e_k)_{0..p-1} followed
  // by evecs^T (Q^T e_k)_{p..}, so a_kk = sum_{j<p} Z_kj^2 + sum_{j<l}
  // s_j^2/(s_j^2 + nu) Z_k,p+j^2. The row is formed from the rank-p update
  // (hat_basis_update): O(n (p + l)) per point and nothing of order n^2 kept.
  const int top = reflector_count(n, p);
  const int width = p + l;
  const ConstMatrixRef t(t_qr, n, p);
  const ConstMatrixRef ev(evecs, n - p, l, n);
  const ConstMatrixRef g(hat_update, p, n);
  for (int k = 0; k < n; ++k) {
    double* z = work;
    std::memset(z, 0, sizeof(double) * Index{width});
    if (k < p) {
      z[k] = 1.0;
    } else {
      std::memcpy(z + p, ev.row(k - p), sizeof(double) * l);
    }
    for (int c = 0; c < top && c <= k; ++c) {
      const double y = t(k, c);
      if (y == 0.0) continue;
      const double* gc = g.row(c);
      for (int j = 0; j < width; ++j) z[j] -= y * gc[j];
    }
    double a = 0.0;
    for (int j = 0; j < p; ++j) a += z[j] * z[j];
    for (int j = 0; j < l; ++j) a += shrink_factor(svals[j], nu) * z[p + j] * z[p + j];
    out[k] = a;
  }
  return 0;
}

// Divides the first n values (weighted, one per point) by sqrt(W_k) and spreads
// them over the sorted rows of each point, walking from the last row.
void expand_to_rows(double* v, int n_rows, int n, const int32_t* flags, const double* sqrt_w,
                    bool square) {
  int k = n - 1;
  for (int row = n_rows - 1; row >= 0; --row) {
    const double w = square ? sqrt_w[k] * sqrt_w[k] : sqrt_w[k];
    v[row] = v[k] / w;
    if (flags[row] == 0) --k;
  }
}

// True when the FREQ-weighted sum of squared responses, times N, stays well
// inside the double range, so that every quadratic statistic of the fit (sums
// of squares, GCV = N RSS / T^2) is finite. Summed on a scale of max |y|.
bool responses_in_range(const double* y, int n_rows, const double* freq, double n_total) {
  double s = 0.0;
  for (int i = 0; i < n_rows; ++i) s = std::fmax(s, std::fabs(y[i]));
  if (!(s > 1.0)) return true;
  double sum = 0.0;
  for (int i = 0; i < n_rows; ++i) {
    const double r = y[i] / s;
    sum += (freq ? freq[i] : 1.0) * r * r;
  }
  return !std::isgreater(sum, DBL_MAX / 16.0 / n_total / s / s);
}

namespace {

// Buffers of the factored route for one dependent.
struct FactoredFit {
  double* u;       // q: Q2^T y~ (its Q_B^T image is kept in qty[p..])
  double* x;       // q: a solution
  double* factor;  // band: the Cholesky factor of B + nu I
  double* inv;     // band: (B + nu I)^-1 within the band
  double* work;    // lwork doubles for Q_B applied to one vector
  int64_t lwork;
};

bool factored_buffers(RunState* rs, int q, FactoredFit* ff) {
  double* block = static_cast<double*>(fit_scratch(rs, 8 * factored_fit_doubles(q, rs->band_kd)));
  if (block == nullptr) return false;
  const Index band = band_doubles(q);
  ff->lwork = sym_band_apply_work_size(q, rs->band_kd, 1);
  ff->u = block;
  ff->x = block + q;
  ff->factor = block + 2 * Index{q};
  ff->inv = ff->factor + band;
  ff->work = ff->inv + band;
  return true;
}

// Q^T y~ into qty with its q-part u kept in ff->u and replaced by Q_B^T u.
int factored_scores(RunState* rs, double* qty, double* ss_total, FactoredFit* ff, double* work) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  qr_apply_qt(5, n, p, 1, p, n, rs->t_qr, qty, work);
  double sst = 0.0;
  for (int r = 0; r < q; ++r) sst += qty[p + r] * qty[p + r];
  *ss_total = sst;
  std::memcpy(ff->u, qty + p, sizeof(double) * Index{q});
  const double* b22 = rs->b_matrix + Index{p} * n + p;
  return sym_band_apply(true, q, rs->band_kd, 1, b22, n, rs->band_tau, qty + p, q, ff->work,
                        ff->lwork);
}

// Coefficients (and, with fitted, the weighted fitted values) at nu by the
// factored route: x = (B + nu I)^-1 Q_B^T u, r = Q_B x = (B22 + nu I)^-1 u is
// the eigenvector route's evecs (z_j / (s_j^2 + nu)), the penalty
// sum z_j^2 s_j^2 / (s_j^2 + nu)^2 is x^T B x, and the fitted q-part
// evecs (z_j s_j^2 / (s_j^2 + nu)) is u - nu r. Leaves B + nu I factored in ff.
int factored_solution(RunState* rs, double nu, const double* qty, FactoredFit* ff, double* coef,
                      double* fitted, double* penalty) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int kd = rs->band_kd;
  if (band_shifted_factor(q, kd, rs->band, nu, ff->factor) != 0) return kFitPenaltySvd;
  double* x = ff->x;
  std::memcpy(x, qty + p, sizeof(double) * Index{q});
  band_shifted_solve(q, kd, ff->factor, x);
  *penalty = band_quad_form(q, kd, rs->band, x);
  const double* b22 = rs->b_matrix + Index{p} * n + p;
  if (sym_band_apply(false, q, kd, 1, b22, n, rs->band_tau, x, q, ff->work, ff->lwork) != 0)
    return kFitPenaltySvd;
  coefficients_from_kernel_part(rs->t_qr, rs->rdiag_t, rs->b_matrix, n, p, x, qty, coef);
  if (fitted) {
    for (int i = 0; i < p; ++i) fitted[i] = qty[i];
    for (int i = 0; i < q; ++i) fitted[p + i] = ff->u[i] - nu * x[i];
    apply_q(n, p, p, rs->t_qr, fitted);
  }
  return 0;
}

// The criterion's ingredients by the factored route, for the search: with
// x = (B + nu I)^-1 u~ (u~ = Q_B^T Q2^T y~ over the route's scale), RSS
// outside the floor is nu^2 |x|^2 (the eigenvector route's sum over
// (z_j nu/(s_j^2 + nu))^2) and tr(I - A) = N - q - p + nu tr((B + nu I)^-1),
// its sum over nu/(s_j^2 + nu); where that vanishes, a = tr((B + nu I)^-1)
// and b = |x|^2. For the likelihood criteria Q = nu u~^T x (RSS + nu J) and
// D = sum log(1 + s_j^2/nu) = log det((B + nu I)/nu) = 2 sum log(L_ii/sqrt(nu))
// from the factor's diagonal (each term a ratio, so that neither nu nor the
// determinant leaves the double range). Each value costs two passes of q kd^2
// over the band.
struct BandRoute {
  RunState* rs;
  FactoredFit* ff;
  const double* u;  // Q_B^T Q2^T y~
  double n_total;
  const double* scale;  // the route's scale
  double s_smallest;    // sqrt of B's smallest eigenvalue once asked, else -1
  bool have_last;
  double last_nu;
  double last_scale;
  RouteValues last;
};

int band_route_evaluate(void* ctx, double nu, RouteValues* out) {
  auto* br = static_cast<BandRoute*>(ctx);
  const double scale = *br->scale;
  // A search on a degenerate interval asks for the same value again.
  if (br->have_last && nu == br->last_nu && scale == br->last_scale) {
    *out = br->last;
    return 0;
  }
  RunState* rs = br->rs;
  const int q = rs->n_unique - rs->n_null;
  const int kd = rs->band_kd;
  FactoredFit* ff = br->ff;
  if (band_shifted_factor(q, kd, rs->band, nu, ff->factor) != 0) return 1;
  double* x = ff->x;
  for (int j = 0; j < q; ++j) x[j] = br->u[j] / scale;
  band_shifted_solve(q, kd, ff->factor, x);
  double xx = 0.0, rss = 0.0, ux = 0.0, logdet = 0.0;
  const double root = std::sqrt(nu);
  const Index ldab = kd + 1;
  for (int j = 0; j < q; ++j) {
    const double r = nu * x[j];
    rss += r * r;
    xx += x[j] * x[j];
    ux += (br->u[j] / scale) * x[j];
    logdet += std::log(ff->factor[j * ldab] / root);
  }
  const double tr = band_inverse_trace(q, kd, ff->factor, ff->inv);
  out->rss = rss;
  out->trace = br->n_total - q - rs->n_null + nu * tr;
  out->a = tr;
  out->b = xx;
  out->quad = nu * ux;
  out->logdet = 2.0 * logdet;
  if (!std::isfinite(out->rss) || !std::isfinite(out->trace) || !(tr > 0.0) ||
      !std::isfinite(out->quad) || !std::isfinite(out->logdet))
    return 1;
  br->have_last = true;
  br->last_nu = nu;
  br->last_scale = scale;
  br->last = *out;
  return 0;
}

double band_route_smallest(void* ctx) {
  auto* br = static_cast<BandRoute*>(ctx);
  if (br->s_smallest < 0.0) {
    RunState* rs = br->rs;
    const int q = rs->n_unique - rs->n_null;
    const int kd = rs->band_kd;
    double* work = static_cast<double*>(fit_scratch(rs, 8 * band_extreme_work_size(q, kd)));
    double s2 = -1.0;
    if (work && band_shifted_factor(q, kd, rs->band, 0.0, br->ff->factor) == 0)
      s2 = band_smallest_eigenvalue(q, kd, rs->band, br->ff->factor, work);
    fit_release(rs, work);
    // The route is taken only with every component above kFactoredFloor.
    const double floor = std::sqrt(kFactoredFloor) * rs->svals[0];
    br->s_smallest = s2 > 0.0 ? std::fmax(std::sqrt(s2), floor) : floor;
    br->have_last = false;
  }
  return br->s_smallest;
}

// The null space's reflectors as one block: Q = H_0 ... H_{p-1} = I - Y T Y^T
// with column c of Y the reflector u_c of t_qr (rows c .. n-1; H_c = I -
// u_c u_c^T / u_c[c], skipped where apply_q skips it) and T upper triangular
// (p x p by rows), by the recurrence of LAPACK's dlarft. y: n x p by rows.
void null_space_block(const double* t_qr, int n, int p, double* y, double* tmat, double* tau) {
  const ConstMatrixRef t(t_qr, n, p);
  const MatrixRef ym(y, n, p);
  const MatrixRef tm(tmat, p, p);
  const int top = reflector_count(n, p);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < p; ++c) ym(r, c) = r >= c ? t(r, c) : 0.0;
  }
  for (int c = 0; c < p; ++c) {
    const double w = c < top ? t(c, c) : 0.0;
    tau[c] = std::fabs(w) > kUnitRoundoff ? 1.0 / w : 0.0;
  }
  std::memset(tmat, 0, sizeof(double) * Index{p} * p);
  for (int i = 0; i < p; ++i) {
    tm(i, i) = tau[i];
    for (int a = 0; a < i; ++a) {
      // T(a, i) = -tau_i sum_b T(a, b) (u_b^T u_i), b = a .. i-1.
      double sum = 0.0;
      for (int b = a; b < i; ++b) {
        double g = 0.0;
        for (int r = i; r < n; ++r) g += ym(r, b) * ym(r, i);
        sum += tm(a, b) * g;
      }
      tm(a, i) = -tau[i] * sum;
    }
  }
}

// B22 = Q2^T K~ Q2 rebuilt into the lower triangle (diagonal included) of the
// trailing block of b_matrix, leaving its strict upper triangle (the factored
// route's reflectors) and the rows of B11 and B12 alone; nothing of order n^2
// beside it. With A_c = H_c A_{c-1} H_c (A_{-1} = K~) and a_c = A_{c-1} u_c,
// A_c = A_{c-1} - u_c w_c^T - w_c u_c^T for w_c = tau_c a_c - tau_c^2
// (u_c^T a_c) u_c / 2, so B = K~ - sum_c (u_c w_c^T + w_c u_c^T) and every
// a_c follows from K~ Y and the earlier w: two passes over the semi-kernel by
// blocks of rows, O(n^2 (d + p)). y, tau from null_space_block; wbuf: n x p.
// Returns 0, kFitOverflow (a kernel value out of range) or kFitPredictMemory.
int rebuild_reduced_penalty(RunState* rs, const double* y, const double* tau, double* wbuf) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int d = rs->d;
  const bool weighted = rs->has_replicates || rs->has_freq;
  const double* sw = rs->sqrt_w;
  double* block = static_cast<double*>(
      fit_scratch(rs, 8 * (Index{kKernelRows} * n + 2 * Index{n} * p + Index{n})));
  if (block == nullptr) return kFitPredictMemory;
  const MatrixRef kern(block, kKernelRows, n);
  const MatrixRef yw(block + Index{kKernelRows} * n, n, p);  // W^1/2 Y, then K~ Y
  const MatrixRef ky(yw.data + Index{n} * p, n, p);
  double* a = ky.data + Index{n} * p;
  const ConstMatrixRef ym(y, n, p);
  const MatrixRef w(wbuf, n, p);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < p; ++c) yw(r, c) = weighted ? sw[r] * ym(r, c) : ym(r, c);
  }
  int rc = 0;
  // Pass 1: K~ Y.
  for (int r0 = 0; r0 < n && rc == 0; r0 += kKernelRows) {
    const int nb = n - r0 < kKernelRows ? n - r0 : kKernelRows;
    if (semi_kernel_matrix(rs->m_order, nb, d, rs->x_work + Index{r0} * d, n, rs->x_work,
                           kern.data) != 0) {
      rc = kFitOverflow;
      break;
    }
    gemm_rows(false, false, nb, p, n, 1.0, kern.data, n, yw.data, p, 0.0, ky.row(r0), p);
    if (weighted) {
      for (int i = 0; i < nb; ++i) {
        for (int c = 0; c < p; ++c) ky(r0 + i, c) *= sw[r0 + i];
      }
    }
  }
  // The w_c in order.
  for (int c = 0; c < p && rc == 0; ++c) {
    for (int r = 0; r < n; ++r) a[r] = ky(r, c);
    for (int k = 0; k < c; ++k) {
      double wu = 0.0, uu = 0.0;
      for (int r = 0; r < n; ++r) {
        wu += w(r, k) * ym(r, c);
        uu += ym(r, k) * ym(r, c);
      }
      for (int r = 0; r < n; ++r) a[r] -= ym(r, k) * wu + w(r, k) * uu;
    }
    double ua = 0.0;
    for (int r = 0; r < n; ++r) ua += ym(r, c) * a[r];
    const double half = 0.5 * tau[c] * tau[c] * ua;
    for (int r = 0; r < n; ++r) w(r, c) = tau[c] * a[r] - half * ym(r, c);
  }
  // Pass 2: the lower triangle of B22, row i from column p to i.
  const MatrixRef bm(rs->b_matrix, n, n);
  for (int r0 = p; r0 < n && rc == 0; r0 += kKernelRows) {
    const int nb = n - r0 < kKernelRows ? n - r0 : kKernelRows;
    const int cols = r0 + nb;
    const MatrixRef kr(kern.data, nb, cols);
    if (semi_kernel_matrix(rs->m_order, nb, d, rs->x_work + Index{r0} * d, cols, rs->x_work,
                           kr.data) != 0) {
      rc = kFitOverflow;
      break;
    }
    for (int ii = 0; ii < nb; ++ii) {
      const int i = r0 + ii;
      const double* krow = kr.row(ii);
      double* brow = bm.row(i);
      const double wi = weighted ? sw[i] : 1.0;
      for (int j = p; j <= i; ++j) brow[j] = weighted ? krow[j] * wi * sw[j] : krow[j];
      for (int c = 0; c < p; ++c) {
        const double ui = ym(i, c), wci = w(i, c);
        for (int j = p; j <= i; ++j) brow[j] -= ui * w(j, c) + wci * ym(j, c);
      }
    }
  }
  fit_release(rs, block);
  return rc;
}

// The hat diagonal (weighted scale) at nu by the Cholesky factor of the
// rebuilt B22: A = I - nu Q2 (B22 + nu I)^-1 Q2^T, so with B22 + nu I = L L^T
// a_kk = 1 - nu |L^-1 Q2^T e_k|^2. By the block form Q2^T e_k = [e_k]_{p..} -
// Y2 c_k (c_k = T^T Y^T e_k, Y2 the last q rows of Y), and with X = L^-1,
// R = (B22 + nu I)^-1 Y2 (q x p) and G = Y2^T R (p x p):
//   |L^-1 Q2^T e_k|^2 = |X e_{k-p}|^2 - 2 c_k^T R^T e_{k-p} + c_k^T G c_k,
// the first two terms only for k >= p. The column norms of X need L^-1 (q^3/3
// after the q^3/3 of the factor, both at the speed of level-3 products) where
// forming the columns of Q_T costs 4/3 q^3. The factor overwrites the rebuilt
// triangle; the reflectors of the factored route stay, so the later fits and
// predictions of the design still have them.
int cholesky_hat_diagonal(RunState* rs, double nu, double* out) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const Index pp = Index{p} * p;
  double* block = static_cast<double*>(
      fit_scratch(rs, 8 * (2 * Index{n} * p + pp + Index{p} + Index{q} * p + pp + Index{q} + p)));
  if (block == nullptr) return kFitOverflow;
  const MatrixRef y(block, n, p);
  const MatrixRef w(y.data + Index{n} * p, n, p);
  const MatrixRef tm(w.data + Index{n} * p, p, p);
  double* tau = tm.data + pp;
  const MatrixRef r(tau + p, q, p);
  const MatrixRef g(r.data + Index{q} * p, p, p);
  double* xn = g.data + pp;
  double* ck = xn + q;
  null_space_block(rs->t_qr, n, p, y.data, tm.data, tau);
  int rc = rebuild_reduced_penalty(rs, y.data, tau, w.data);
  double* b22 = rs->b_matrix + Index{p} * n + p;
  const MatrixRef l(b22, q, q, n);
  if (rc == 0) {
    for (int j = 0; j < q; ++j) l(j, j) += nu;
    if (chol_lower_rows(q, b22, n) != 0 || tri_inverse_lower_rows(q, b22, n) != 0)
      rc = kFitPenaltySvd;
  }
  if (rc == 0) {
    // |X e_j|^2 for every j, down the columns of the lower triangle by rows.
    std::memset(xn, 0, sizeof(double) * Index{q});
    for (int i = 0; i < q; ++i) {
      const double* row = l.row(i);
      for (int j = 0; j <= i; ++j) xn[j] += row[j] * row[j];
    }
    // R = X^T X Y2, G = Y2^T R.
    std::memcpy(r.data, y.row(p), sizeof(double) * Index{q} * p);
    tri_mul_lower_rows(false, q, p, b22, n, r.data, p);
    tri_mul_lower_rows(true, q, p, b22, n, r.data, p);
    gemm_rows(true, false, p, p, q, 1.0, y.row(p), p, r.data, p, 0.0, g.data, p);
    for (int k = 0; k < n; ++k) {
      for (int b = 0; b < p; ++b) {
        double c = 0.0;
        for (int a = 0; a <= b; ++a) c += tm(a, b) * y(k, a);
        ck[b] = c;
      }
      double s = 0.0;
      for (int a = 0; a < p; ++a) {
        double ga = 0.0;
        for (int b = 0; b < p; ++b) ga += g(a, b) * ck[b];
        s += ck[a] * ga;
      }
      if (k >= p) {
        double cr = 0.0;
        for (int a = 0; a < p; ++a) cr += ck[a] * r(k - p, a);
        s += xn[k - p] - 2.0 * cr;
      }
      out[k] = 1.0 - nu * s;
    }
  }
  fit_release(rs, block);
  return rc;
}

}  // namespace

namespace {

// r := y~ - (K~ + nu I) c~ - T~ d on the weighted scale for the coefficients
// in coef (d, then c~), with K~ formed again from the points (the fit keeps
// only its projection). Returns false when the kernel block cannot be had or
// overflows.
bool bordered_residual(RunState* rs, const double* y_w, double nu, const double* coef, double* r) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int d = rs->d;
  const bool weighted = rs->has_replicates || rs->has_freq;
  double* krows = static_cast<double*>(fit_scratch(rs, 8 * Index{kRefineRows} * n));
  if (krows == nullptr) return false;
  const double* c = coef + p;
  // T~ d = Q [R d ; 0].
  for (int i = 0; i < n; ++i) r[i] = 0.0;
  const ConstMatrixRef t(rs->t_qr, n, p);
  for (int i = 0; i < p; ++i) {
    double sum = rs->rdiag_t[i] * coef[i];
    for (int j = i + 1; j < p; ++j) sum += t(i, j) * coef[j];
    r[i] = sum;
  }
  apply_q(n, p, p, rs->t_qr, r);
  bool ok = true;
  for (int i0 = 0; i0 < n && ok; i0 += kRefineRows) {
    const int rows = n - i0 < kRefineRows ? n - i0 : kRefineRows;
    const double* xi = rs->x_work + Index{i0} * d;
    if (semi_kernel_matrix(rs->m_order, rows, d, xi, n, rs->x_work, krows) != 0) {
      ok = false;
      break;
    }
    const ConstMatrixRef k(krows, rows, n);
    for (int a = 0; a < rows; ++a) {
      const int i = i0 + a;
      const double* row = k.row(a);
      double sum = 0.0;
      if (weighted) {
        for (int j = 0; j < n; ++j) sum += row[j] * (rs->sqrt_w[j] * c[j]);
        sum *= rs->sqrt_w[i];
      } else {
        for (int j = 0; j < n; ++j) sum += row[j] * c[j];
      }
      r[i] = y_w[i] - (sum + nu * c[i]) - r[i];
    }
  }
  fit_release(rs, krows);
  return ok;
}

}  // namespace

namespace {

// What the steps of one dependent's standard fit share: the design's sizes,
// the route, the pool block of the response's buffers and what each step
// leaves for the next.
struct StandardFit {
  int n;       // points
  int p;       // null-space dimension
  int q;       // n - p: order of the reduced penalty
  int n_rows;  // rows of the response
  int dep;
  double n_total;      // observations, FREQ counted
  bool weighted;       // replicates or FREQ: the fit is on the weighted scale
  bool spread;         // the points are not the observations one to one
  bool factored;       // the factored route (rs->factored)
  const double* freq;  // FREQ values, or null
  int l;               // kept components
  double* scratch;     // the pool block holding the six buffers below
  double* qty;         // n: Q^T y~ (z = qty + p)
  double* work;        // n
  double* zsave;       // max(q, 1): z while the list entries are fitted
  double* y_w;         // n: the weighted collapsed response
  double* rhs;         // n: the bordered system's residual
  double* delta;       // p + n: its correction
  double* z;           // qty + p: the eigenvector scores
  FactoredFit ff;      // the factored route's buffers (ff.u null when not held)
  double ss_unit;      // the size of the response, to which a vanishing RSS is relative
  double ss_centred;   // its centred sum of squares
  double pe;           // the pure error sum of squares of the replicates
  double sso;          // the residual sum of squares beyond the kept components
  double nu;           // the choice
  ListFitTargets targets;
  int n_list;    // list entries
  int g_points;  // plot grid points
};

// The sizes, flags and list targets of the current dependent's fit, every
// buffer still null.
StandardFit standard_fit_sizes(const RunState* rs) {
  StandardFit f{};
  f.n = rs->n_unique;
  f.p = rs->n_null;
  f.q = f.n - f.p;
  f.n_rows = rs->n_rows;
  f.dep = rs->current_dep;
  f.n_total = rs->n_total;
  f.weighted = rs->has_replicates || rs->has_freq;
  f.spread = static_cast<double>(f.n) != f.n_total;
  f.factored = rs->factored != 0;
  f.freq = rs->has_freq ? rs->freq : nullptr;
  f.ss_unit = 1.0;
  f.targets = list_fit_targets(rs, f.dep);
  f.n_list = rs->n_lambda_eval;
  f.g_points = rs->plot_grid_points;
  return f;
}

// The response's buffers from the pool, Q^T y~ published in rs->qty. Returns
// 0, or kFitOverflow when the pool is exhausted (nothing is then taken).
int take_response_buffers(RunState* rs, StandardFit* f) {
  const int n = f->n;
  const Index zq = f->q > 0 ? f->q : 1;
  f->scratch = static_cast<double*>(fit_scratch(rs, 8 * (5 * Index{n} + f->p + zq)));
  if (f->scratch == nullptr) return kFitOverflow;
  f->qty = f->scratch;
  f->work = f->scratch + n;
  f->zsave = f->scratch + 2 * Index{n};
  f->y_w = f->zsave + zq;
  f->rhs = f->y_w + n;
  f->delta = f->rhs + n;
  f->z = f->qty + f->p;
  rs->qty = f->qty;
  return 0;
}

// Gives back what take_response_buffers and keep_components took; any step
// may have failed before.
void release_response_buffers(RunState* rs, StandardFit* f) {
  if (f->factored) fit_release(rs, f->ff.u);
  f->ff.u = nullptr;
  fit_release(rs, f->scratch);
  f->scratch = nullptr;
  rs->qty = nullptr;
}

// The response in rs->fitted made ready for the transform: its size, sorted
// order, replicates collapsed onto their points (the pure error in
// rs->pure_error_ss). Returns 0, or kFitResponsesTooLarge when its quadratic
// statistics would leave the double range (the response is then untouched).
int prepare_response(RunState* rs, StandardFit* f) {
  double* y = rs->fitted;
  if (!responses_in_range(y, f->n_rows, f->freq, f->n_total)) return kFitResponsesTooLarge;
  f->ss_centred = centred_sum_of_squares(y, f->n_rows, f->freq, &f->ss_unit);
  if (rs->reordered) permute_rows(y, f->n_rows, rs->perm, 0, 1);
  f->pe = 0.0;
  if (f->weighted) {
    collapse_responses(y, f->n_rows, f->n, rs->sqrt_w, rs->replicate_flag, f->freq, &f->pe);
  }
  rs->pure_error_ss = f->pe;
  return 0;
}

// The kept components, those above rounding relative to the largest (an
// absolute cut would make the fit depend on the smoothing variables' units),
// in f->l and rs->n_kept; the factored route keeps every component by a wide
// margin and takes its buffers. Returns 0, or kFitOverflow when the pool has
// no room for them.
int keep_components(RunState* rs, StandardFit* f) {
  const int q = f->q;
  const double* s = rs->svals;
  int l = f->factored ? q : 0;
  while (l < q && s[l] * s[l] > kUnitRoundoff * s[0] * s[0]) ++l;
  f->l = l;
  rs->n_kept = l;
  if (f->factored && !factored_buffers(rs, q, &f->ff)) return kFitOverflow;
  return 0;
}

// Q^T y~ in qty with its scores z (the factored route keeps Q_B^T of the
// q-part instead), y~ kept in y_w, and in f->sso the residual sum of squares
// beyond the kept components. Returns 0 or a FitCode.
int transform_scores(RunState* rs, StandardFit* f) {
  const int n = f->n;
  const double* y = rs->fitted;
  for (int i = 0; i < n; ++i) f->qty[i] = y[i];
  for (int i = 0; i < n; ++i) f->y_w[i] = y[i];
  double sst = 0.0;
  f->sso = 0.0;
  if (f->factored) {
    if (factored_scores(rs, f->qty, &sst, &f->ff, f->work) != 0) return kFitPenaltySvd;
  } else if (transform_response(rs->t_qr, n, f->p, rs->evecs, n, f->l, f->qty, &sst, &f->sso,
                                f->work) != 0) {
    return kFitOverflow;
  }
  return 0;
}

// The smoothing parameter by the step's criterion, in f->nu, with its
// statistics stored in the run state; the factored route evaluates the
// criterion through the band. Returns 0 or a FitCode.
int choose_standard_smoothing(RunState* rs, StandardFit* f) {
  SearchContext ctx{};
  BandRoute band{rs, &f->ff, f->z, f->n_total, nullptr, -1.0, false, 0.0, 0.0, {}};
  CriterionRoute route{&band, band_route_evaluate, band_route_smallest, 0.0, 1.0, 0};
  band.scale = &route.scale;
  ctx.s = rs->svals;
  ctx.z = f->z;
  ctx.l = f->l;
  if (f->factored) {
    for (int j = 0; j < f->q; ++j) route.size = std::fmax(route.size, std::fabs(f->z[j]));
    ctx.l = 1;
    ctx.route = &route;
  }
  ctx.ev = criterion_data(f->n_total, f->p, f->sso + f->pe, f->ss_centred, f->ss_unit);
  ctx.scratch = f->work;
  search_list_targets(rs, f->dep, &ctx);
  SmoothingResult sel;
  if (const int rc = choose_smoothing(rs, &ctx, f->dep, f->n_total, &sel); rc != 0) return rc;
  if (route.failed) return kFitPenaltySvd;
  f->nu = sel.nu;
  return 0;
}

// Coefficients at nu in rs->coef from the response's transform qty (its
// scores z are overwritten on the eigenvector route), the penalty in *pen,
// and the fitted values on the points into fitted unless it is null.
// Returns 0, or kFitPenaltySvd when the band solve fails.
int solve_at(RunState* rs, StandardFit* f, double nu, const double* qty, double* fitted,
             double* pen) {
  if (f->factored) {
    if (factored_solution(rs, nu, qty, &f->ff, rs->coef, fitted, pen) != 0) return kFitPenaltySvd;
    return 0;
  }
  solve_coefficients(rs->t_qr, rs->rdiag_t, rs->b_matrix, f->n, f->p, rs->evecs, rs->svals, f->l,
                     nu, qty, f->z, rs->coef, pen, f->work);
  if (fitted) {
    fitted_from_coefficients(rs->t_qr, f->n, f->p, rs->evecs, rs->svals, f->l, qty, f->z, fitted);
  }
  return 0;
}

// Grid predictions at list entry e from its coefficients in rs->coef, and
// their standard errors where asked for; the kernel part of the coefficients
// is first taken from the weighted scale to the points'. Returns 0 or
// kFitPredictMemory.
int list_entry_grid(RunState* rs, const StandardFit& f, int e, double nu_e) {
  const int g_points = f.g_points;
  double* gsbl = f.targets.grid_se;
  const MatrixRef grid_fits(f.targets.grid, f.n_list, g_points);
  const MatrixRef grid_ses(gsbl, f.n_list, g_points);
  if (f.spread) {
    for (int k = 0; k < f.n; ++k) rs->coef[f.p + k] *= rs->sqrt_w[k];
  }
  if (gsbl && posterior_null_matrix(rs, nu_e) != 0) return kFitPredictMemory;
  if (predict_grid(rs, nu_e, grid_fits.row(e), gsbl ? grid_ses.row(e) : nullptr, g_points) ==
      kGridNoMemory)
    return kFitPredictMemory;
  return 0;
}

// The fits at the list entries of LAMBDA= or LOGNLAMBDA=: fitted values on the
// points (one row per entry, expanded and reordered later with the fit's
// own) and grid predictions with their standard errors, where asked for.
// The scores z are the same afterwards. Returns 0 or a FitCode.
int fit_list_entries(RunState* rs, StandardFit* f) {
  double* fbl = f->targets.fits;
  const bool grid = f->targets.grid && f->g_points > 0;
  if (f->n_list <= 0 || (!fbl && !f->targets.grid)) return 0;
  const MatrixRef fits(fbl, f->n_list, f->n_rows);
  for (int j = 0; j < f->l; ++j) f->zsave[j] = f->z[j];
  for (int e = 0; e < f->n_list; ++e) {
    const double nu_e = nu_of_log(rs->log_lambda_eval[e]);
    double pen = 0.0;
    if (!f->factored) {
      for (int j = 0; j < f->l; ++j) f->z[j] = f->zsave[j];
    }
    if (const int rc = solve_at(rs, f, nu_e, f->qty, fbl ? fits.row(e) : nullptr, &pen); rc != 0)
      return rc;
    if (grid) {
      if (const int rc = list_entry_grid(rs, *f, e, nu_e); rc != 0) return rc;
    }
  }
  for (int j = 0; j < f->l; ++j) f->z[j] = f->zsave[j];
  return 0;
}

// Coefficients, penalty, fitted values on the points and, where asked for,
// the hat diagonal at the choice. Returns 0 or a FitCode.
int fit_at_choice(RunState* rs, StandardFit* f) {
  const double nu = f->nu;
  if (const int rc = solve_at(rs, f, nu, f->qty, rs->fitted, &rs->penalty); rc != 0) return rc;
  if (!rs->need_hat_diag) return 0;
  if (f->factored) return cholesky_hat_diagonal(rs, nu, rs->hat_diag);
  hat_diagonal(rs->t_qr, rs->hat_update, rs->evecs, f->n, f->p, rs->svals, f->l, nu, rs->hat_diag,
               f->work);
  return 0;
}

// One step of iterative refinement on the bordered system
//   [K~ + nu I  T~] [c~]   [y~]
//   [T~^T       0 ] [d ] = [0 ]
// with the same spectral solve. The solve through the eigenvectors is
// accurate in the fitted values but not in the coefficients, whose kernel
// part is divided by s_j^2 + nu: at nu well below s_1^2 a prediction from
// them (at a data point, the kernel sum K c + T d) missed the fitted value by
// up to 1e-9 of the range at 800 points. After the step the residual is near
// rounding; the fitted values are then taken from the refined coefficients
// (y~ - nu c~) when every component is kept, so that a prediction at a design
// point returns its fitted value. The residual costs n^2 kernel values, below
// the decomposition's n^3 by far; a kernel that cannot be formed again, or a
// correction that cannot be solved for, leaves the first solution.
void refine_coefficients(RunState* rs, StandardFit* f) {
  const int n = f->n;
  const int p = f->p;
  const double nu = f->nu;
  if (!bordered_residual(rs, f->y_w, nu, rs->coef, f->rhs)) return;
  double pen = 0.0, sst_r = 0.0, sso_r = 0.0;
  bool solved = true;
  if (f->factored) {
    solved = factored_scores(rs, f->rhs, &sst_r, &f->ff, f->work) == 0 &&
             factored_solution(rs, nu, f->rhs, &f->ff, f->delta, nullptr, &pen) == 0;
  } else {
    transform_response(rs->t_qr, n, p, rs->evecs, n, f->l, f->rhs, &sst_r, &sso_r, f->work);
    solve_coefficients(rs->t_qr, rs->rdiag_t, rs->b_matrix, n, p, rs->evecs, rs->svals, f->l, nu,
                       f->rhs, f->rhs + p, f->delta, &pen, f->work);
  }
  if (!solved) return;
  for (int i = 0; i < p + n; ++i) rs->coef[i] += f->delta[i];
  // Components at rounding level are left out of the spectral fit (their
  // share of the response goes into the residual), which the identity
  // y~ - nu c~ does not know: the fitted values follow the coefficients only
  // when every component is kept.
  if (f->l == f->q) {
    for (int k = 0; k < n; ++k) rs->fitted[k] = f->y_w[k] - nu * rs->coef[p + k];
  }
}

// The factored route's buffers given back once the solutions are done.
void release_factored(RunState* rs, StandardFit* f) {
  if (!f->factored) return;
  fit_release(rs, f->ff.u);
  f->ff.u = nullptr;
}

// Coefficients, fitted values, hat diagonal and list fits from the weighted
// points back to the rows they stand for.
void points_to_rows(RunState* rs, const StandardFit& f) {
  if (!f.spread) return;
  const int n = f.n;
  const int n_rows = f.n_rows;
  for (int k = 0; k < n; ++k) rs->coef[f.p + k] *= rs->sqrt_w[k];
  expand_to_rows(rs->fitted, n_rows, n, rs->replicate_flag, rs->sqrt_w, false);
  if (rs->need_hat_diag) {
    expand_to_rows(rs->hat_diag, n_rows, n, rs->replicate_flag, rs->sqrt_w, true);
  }
  if (f.targets.fits && f.n_list > 0) {
    const MatrixRef fits(f.targets.fits, f.n_list, n_rows);
    for (int e = 0; e < f.n_list; ++e) {
      expand_to_rows(fits.row(e), n_rows, n, rs->replicate_flag, rs->sqrt_w, false);
    }
  }
}

// Grid predictions, and their standard errors where asked for, at the choice.
// Returns 0 or kFitPredictMemory.
int grid_at_choice(RunState* rs, const StandardFit& f) {
  const int dep = f.dep;
  double* gp = (rs->want_grid_fit && rs->grid_pred && rs->grid_x) ? rs->grid_pred[dep] : nullptr;
  double* gs = (gp && rs->want_grid_se && rs->grid_se) ? rs->grid_se[dep] : nullptr;
  if (gs && posterior_null_matrix(rs, f.nu) != 0) return kFitPredictMemory;
  if (gp && f.g_points > 0 && predict_grid(rs, f.nu, gp, gs, f.g_points) == kGridNoMemory)
    return kFitPredictMemory;
  return 0;
}

// Fitted values, list fits and hat diagonal from sorted back into the input
// row order.
void rows_to_input_order(RunState* rs, const StandardFit& f) {
  if (!rs->reordered) return;
  const int n_rows = f.n_rows;
  permute_rows(rs->fitted, n_rows, rs->perm, 1, 1);
  if (f.targets.fits && f.n_list > 0) {
    const MatrixRef fits(f.targets.fits, f.n_list, n_rows);
    for (int e = 0; e < f.n_list; ++e) permute_rows(fits.row(e), n_rows, rs->perm, 1, 1);
  }
  if (rs->need_hat_diag) permute_rows(rs->hat_diag, n_rows, rs->perm, 1, 1);
}

// The steps of one dependent's fit on the response buffers of f, which the
// caller gives back. Returns 0 or the FitCode of the step that failed.
int standard_steps(RunState* rs, StandardFit* f) {
  if (const int rc = prepare_response(rs, f); rc != 0) return rc;
  if (const int rc = keep_components(rs, f); rc != 0) return rc;
  if (const int rc = transform_scores(rs, f); rc != 0) return rc;
  if (const int rc = choose_standard_smoothing(rs, f); rc != 0) return rc;
  if (const int rc = fit_list_entries(rs, f); rc != 0) return rc;
  if (const int rc = fit_at_choice(rs, f); rc != 0) return rc;
  refine_coefficients(rs, f);
  release_factored(rs, f);
  points_to_rows(rs, *f);
  if (const int rc = grid_at_choice(rs, *f); rc != 0) return rc;
  rows_to_input_order(rs, *f);
  // The posterior matrices for standard errors at new points.
  if (rs->need_posterior && posterior_null_matrix(rs, f->nu) != 0) return kFitPredictMemory;
  return 0;
}

}  // namespace

int fit_standard(RunState* rs) {
  if (rs->one_variable) return fit_one_variable(rs);
  StandardFit f = standard_fit_sizes(rs);
  if (const int rc = take_response_buffers(rs, &f); rc != 0) return rc;
  const int rc = standard_steps(rs, &f);
  release_response_buffers(rs, &f);
  return rc;
}

}  // namespace vm
