// Prediction at new points and standard-error factors (the posterior variance
// of the fitted function divided by sigma^2) for the standard path.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "fit/fit.h"
#include "fit/one_variable.h"
#include "fit/partial.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

// The prediction code for a failed build_null_space_matrix (-1: no memory,
// 1: too few columns, else overflow).
int null_space_failure(int t_rc) {
  return t_rc == -1 ? kFitPredictMemory : t_rc == 1 ? kFitPredictColumns : kFitOverflow;
}

// Points per block: large enough for the matrix product with the eigenvectors
// to run at level-3 speed, small enough for a few blocks of n values to fit.
constexpr int kChunk = 256;

// The factor (t^T G t - 2 t^T w - k~^T u) / nu of one point from its null-space
// row t, e1 - B12 F (overwritten with w = R^-1 (e1 - B12 F)) and k~^T u.
double se_factor_from(const RunState* rs, const double* t, double* w, double kuk, double nu,
                      double* gv) {
  const int p = rs->n_null;
  tri_solve_upper(p, 1, p, 1, 1, rs->t_qr, w, w, rs->rdiag_t);
  const ConstMatrixRef g(rs->post_null, p, p);
  double tgt = 0.0;
  for (int a = 0; a < p; ++a) {
    const double* grow = g.row(a);
    double sum = 0.0;
    for (int b = 0; b < p; ++b) sum += grow[b] * t[b];
    gv[a] = sum;
    tgt += t[a] * sum;
  }
  double tw = 0.0;
  for (int a = 0; a < p; ++a) tw += t[a] * w[a];
  return (tgt - 2.0 * tw - kuk) / nu;
}

// With many points the standard-error factors use a triangular factor instead
// of the eigenvectors. Per point they need, over all q components,
//   k~^T u = L^T D^-1 L  and  B12 F = G1 D^-1 L,  L = evecs^T e2, D = diag(s^2 + nu),
// i.e. e2^T M e2 and B12 M e2 for M = evecs D^-1 evecs^T. M = A^T A for
// A = D^-1/2 evecs^T, so the R of a Householder QR factorisation of A gives
// M = R^T R without forming M, and with y = R e2
//   k~^T u = |y|^2,  B12 F = (R B21)^T y:
// one triangular product per point, q^2/2 multiply-adds in place of q^2 for
// the product with evecs, and the library's triangular product runs at the
// speed of its general one. Forming R costs about q^3, paid back from about q
// points on. The QR is backward stable with an error of about u |A|^2 = u / nu
// in M; that exceeds the eigenvector route's only when nu is small against
// s^2, where both are dominated by the conditioning of the fit (against a
// dense long-double solve the two routes' relative errors stay within a factor
// of ten of each other from nu = 1e-2 down to 1e-10).
constexpr int kFactorPointsPerComponent = 2;
// With the factored decomposition, A and its R cost about 8/3 q^3 (the columns
// of Q_B, then the QR), while each point by the factored route itself costs
// 2q^2 (Q_B^T applied to it) against q^2 by the triangle: paid back from about
// 2.7q points, and the triangle's q x q array is held only from 4q on.
constexpr int kFactorPointsPerComponentBand = 4;
// The factored decomposition exists to keep a large fit to one n x n array, so
// there the triangle's q x q array is built only while it stays this small
// (q up to 2896); beyond, every point goes through Q_B (twice the multiply-adds
// of the triangle at very many points, no second array).
constexpr Index kFactorBytesBand = Index{64} << 20;

struct CovarianceFactor {
  double* r = nullptr;   // q x q by rows, R in the upper triangle
  double* wt = nullptr;  // p x q by rows, B12 R^T
};

// Doubles of the band form of the reduced penalty.
inline Index band_size(const RunState* rs) {
  return Index{rs->band_kd + 1} * (rs->n_unique - rs->n_null);
}

// The factored route's A = L^-1 Q_B^T for B + nu I = L L^T, so that
// A^T A = Q_B (B + nu I)^-1 Q_B^T = M as well. Row j of Q_B^T is column j of
// Q_B, formed by blocks of rows with only the reflectors that reach them;
// L^-1 then combines each row with the kd rows above it.
// work: sym_band_apply_work_size(q, kd, kChunk) + the band's doubles. False
// when the library or the factorisation fails.
bool band_covariance_rows(const RunState* rs, double nu, MatrixRef a, double* work, int64_t lwork) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int kd = rs->band_kd;
  double* factor = work + lwork;
  if (band_shifted_factor(q, kd, rs->band, nu, factor) != 0) return false;
  const double* b22 = rs->b_matrix + Index{p} * n + p;
  for (int j0 = 0; j0 < q; j0 += kChunk) {
    const int nb = q - j0 < kChunk ? q - j0 : kChunk;
    if (sym_band_columns(q, kd, j0, nb, b22, n, rs->band_tau, a.row(j0), q, work, lwork) != 0)
      return false;
  }
  band_lower_solve_rows(q, kd, factor, q, a.data, q);
  return true;
}

// Returns 0; kFitPredictMemory when its array cannot be had (the step then
// ends out of memory: the host fails any step whose allocation failed, so
// another route would only hide the cause); 1 when the factor cannot be
// formed, and the points take the route without it.
int form_covariance_factor(RunState* rs, double nu, CovarianceFactor* pf) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int64_t lwork = rs->factored ? sym_band_apply_work_size(q, rs->band_kd, kChunk) : 0;
  const int64_t work_doubles = rs->factored
                                   ? std::max<int64_t>(lwork + band_size(rs), qr_rows_work_size(q))
                                   : qr_rows_work_size(q);
  const Index doubles = Index{q} * q + Index{p} * q + work_doubles;
  double* block = static_cast<double*>(fit_scratch(rs, 8 * doubles));
  if (block == nullptr) return kFitPredictMemory;
  const MatrixRef a(block, q, q);
  const MatrixRef wt(block + Index{q} * q, p, q);
  double* work = wt.data + Index{p} * q;
  if (rs->factored) {
    if (!band_covariance_rows(rs, nu, a, work, lwork)) {
      fit_release(rs, block);
      return 1;
    }
  } else {
    const ConstMatrixRef evecs(rs->evecs, q, q, n);
    // Row j of A is column j of evecs over sqrt(s_j^2 + nu), copied by tiles.
    constexpr int kTile = 32;
    for (int r0 = 0; r0 < q; r0 += kTile) {
      const int r1 = r0 + kTile < q ? r0 + kTile : q;
      for (int j0 = 0; j0 < q; j0 += kTile) {
        const int j1 = j0 + kTile < q ? j0 + kTile : q;
        for (int r = r0; r < r1; ++r) {
          for (int j = j0; j < j1; ++j) a(j, r) = evecs(r, j);
        }
      }
    }
    for (int j = 0; j < q; ++j) {
      const double sj = rs->svals[j];
      const double scale = 1.0 / std::sqrt(sj * sj + nu);
      double* row = a.row(j);
      for (int k = 0; k < q; ++k) row[k] *= scale;
    }
  }
  if (qr_rows(q, a.data, q, work) != 0) {
    fit_release(rs, block);
    return 1;
  }
  const ConstMatrixRef b12(rs->b_matrix + p, p, q, n);
  for (int i = 0; i < p; ++i) std::memcpy(wt.row(i), b12.row(i), sizeof(double) * Index{q});
  tri_mul_right_upper_t_rows(p, q, a.data, q, wt.data, q);
  pf->r = a.data;
  pf->wt = wt.data;
  return 0;
}

// Standard-error factors of a block of c points through the triangular factor.
// e holds Q^T k~ of each point (by rows of n); its last q values are replaced.
// b12f has room for c x p values.
void factored_se_block(const RunState* rs, const CovarianceFactor& pf, const double* tstar,
                       double* e, int c, double nu, double* b12f, double* tmp, double* gv,
                       double* se) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const ConstMatrixRef t(tstar, c, p);
  const MatrixRef ev(e, c, n);
  const MatrixRef b12f_rows(b12f, c, p);
  // A point so far from the data that the squares would overflow has no
  // standard error (a negative factor says so to the writers); its row is
  // cleared so that the product does not meet it.
  for (int i = 0; i < c; ++i) {
    const double* ti = t.row(i);
    double* ei = ev.row(i);
    int out = 0;  // a flag per entry, so that the loops vectorise
    for (int k = 0; k < n; ++k) out |= !(std::fabs(ei[k]) <= kLargestSquarable);
    for (int a = 0; a < p; ++a) out |= !(std::fabs(ti[a]) <= kLargestSquarable);
    se[i] = out ? -1.0 : 0.0;
    if (out) std::memset(ei + p, 0, sizeof(double) * Index{q});
  }
  tri_mul_right_upper_t_rows(c, q, pf.r, q, e + p, n);
  // (B12 F)^T of every point in one product: c x p values.
  gemm_rows(false, true, c, p, q, 1.0, e + p, n, pf.wt, q, 0.0, b12f, p);
  for (int i = 0; i < c; ++i) {
    if (se[i] < 0.0) continue;
    const double* ei = ev.row(i);
    const double* yi = ei + p;
    // |y|^2 in four partial sums, which the compiler may keep in vector lanes.
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    int j = 0;
    for (; j + 4 <= q; j += 4) {
      for (int k = 0; k < 4; ++k) part[k] += yi[j + k] * yi[j + k];
    }
    for (; j < q; ++j) part[0] += yi[j] * yi[j];
    const double kuk = (part[0] + part[1]) + (part[2] + part[3]);
    for (int a = 0; a < p; ++a) tmp[a] = ei[a] - b12f_rows(i, a);
    se[i] = se_factor_from(rs, t.row(i), tmp, kuk, nu, gv);
  }
}

// The factored route of the decomposition (no eigenvectors): with
// M = (B22 + nu I)^-1 = Q_B (B + nu I)^-1 Q_B^T, a point's k~^T u = e2^T M e2 is
// w^T (B + nu I)^-1 w for w = Q_B^T e2, and B12 M e2 = F^T (B + nu I)^-1 w for
// F = Q_B^T B21 (p vectors, formed once per call).
struct BandSolve {
  double* f = nullptr;       // p x q by rows: row a = Q_B^T (row a of B12)
  double* factor = nullptr;  // the Cholesky factor of B + nu I, band storage
  double* x = nullptr;       // q values
  double* work = nullptr;    // Q_B applied to up to kChunk vectors
  int64_t lwork = 0;
};

// Takes the buffers from the group pool, forms F and factors B + nu I; false
// (nothing kept) without memory or when the library or the factorisation
// fails.
bool form_band_solve(RunState* rs, double nu, BandSolve* ts) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int kd = rs->band_kd;
  const int64_t lwork = sym_band_apply_work_size(q, kd, kChunk > p ? kChunk : p);
  double* block =
      static_cast<double*>(fit_scratch(rs, 8 * (Index{p + 1} * q + band_size(rs) + lwork)));
  if (block == nullptr) return false;
  ts->f = block;
  ts->factor = block + Index{p} * q;
  ts->x = ts->factor + band_size(rs);
  ts->work = ts->x + q;
  ts->lwork = lwork;
  const MatrixRef f(ts->f, p, q);
  const ConstMatrixRef b12(rs->b_matrix + p, p, q, n);
  for (int a = 0; a < p; ++a) std::memcpy(f.row(a), b12.row(a), sizeof(double) * Index{q});
  const double* b22 = rs->b_matrix + Index{p} * n + p;
  if (sym_band_apply(true, q, kd, p, b22, n, rs->band_tau, f.data, q, ts->work, lwork) != 0 ||
      band_shifted_factor(q, kd, rs->band, nu, ts->factor) != 0) {
    fit_release(rs, block);
    ts->f = nullptr;
    return false;
  }
  return true;
}

// Standard-error factors of a block of c points by the factored route. e holds
// Q^T k~ of each point (by rows of n); its last q values are replaced by w.
int band_se_block(const RunState* rs, const BandSolve& ts, const double* tstar, double* e, int c,
                  double nu, double* tmp, double* gv, double* se) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const double* b22 = rs->b_matrix + Index{p} * n + p;
  if (sym_band_apply(true, q, rs->band_kd, c, b22, n, rs->band_tau, e + p, n, ts.work, ts.lwork) !=
      0)
    return kFitOverflow;
  const ConstMatrixRef t(tstar, c, p);
  const ConstMatrixRef ev(e, c, n);
  const ConstMatrixRef f(ts.f, p, q);
  for (int i = 0; i < c; ++i) {
    const double* ti = t.row(i);
    const double* ei = ev.row(i);
    const double* wi = ei + p;
    // A point so far from the data that the squares below would overflow
    // has no standard error (a negative factor says so to the writers).
    if (!(largest_magnitude(ti, p, largest_magnitude(ei, n, 0.0)) <= kLargestSquarable)) {
      se[i] = -1.0;
      continue;
    }
    std::memcpy(ts.x, wi, sizeof(double) * Index{q});
    band_shifted_solve(q, rs->band_kd, ts.factor, ts.x);
    double kuk = 0.0;
    for (int j = 0; j < q; ++j) kuk += wi[j] * ts.x[j];
    for (int a = 0; a < p; ++a) {
      const double* fa = f.row(a);
      double sum = 0.0;
      for (int j = 0; j < q; ++j) sum += fa[j] * ts.x[j];
      tmp[a] = ei[a] - sum;
    }
    se[i] = se_factor_from(rs, ti, tmp, kuk, nu, gv);
  }
  return 0;
}

// Scratch of the standard-error steps for one block of points.
struct SeWork {
  double* e;      // c x n: Q^T k~ of each point
  double* tmp;    // p values
  double* gv;     // p values
  double* fq;     // q values
  double* lv;     // c x q
  double* qwork;  // n values
};

// Standard-error factors of a block of c points from their null-space rows
// tstar and kernel rows kstar (weighted in place), by the route the caller
// prepared: the covariance factor, the band solve, or the eigenvectors.
int block_se_factors(RunState* rs, const double* tstar, double* kstar, int c, double nu,
                     const CovarianceFactor* factored, const BandSolve* banded, const SeWork& w,
                     double* se) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const bool weighted = rs->has_replicates || rs->has_freq;
  if (rs->n_par_vary > 0)
    return partial_se_factors(rs->partial, rs, tstar, kstar, c, se) != 0 ? kFitPredictMemory : 0;
  double* e = w.e;
  double* tmp = w.tmp;
  double* gv = w.gv;
  double* fq = w.fq;
  double* lv = w.lv;
  const ConstMatrixRef t(tstar, c, p);
  const MatrixRef k_rows(kstar, c, n);
  // 4. Standard-error factors.
  if (weighted) {
    for (int i = 0; i < c; ++i) {
      double* ki = k_rows.row(i);
      for (int k = 0; k < n; ++k) ki[k] *= rs->sqrt_w[k];
    }
  }
  // e_i = Q^T k~_i for every point of the block, then L_i = evecs^T (e_i)_{p..}
  // for all of them in one matrix product.
  std::memcpy(e, kstar, sizeof(double) * Index{c} * n);
  qr_apply_qt(5, n, p, c, p, n, rs->t_qr, e, w.qwork);
  if (banded) return band_se_block(rs, *banded, tstar, e, c, nu, tmp, gv, se);
  if (factored) {
    factored_se_block(rs, *factored, tstar, e, c, nu, lv, tmp, gv, se);
    return 0;
  }
  gemm_rows(false, false, c, q, q, 1.0, e + p, n, rs->evecs, n, 0.0, lv, q);
  const ConstMatrixRef ev(e, c, n);
  const ConstMatrixRef l_rows(lv, c, q);
  const ConstMatrixRef g1_rows(rs->b12_evecs, p, q);
  for (int i = 0; i < c; ++i) {
    const double* ti = t.row(i);
    const double* ei = ev.row(i);
    const double* li = l_rows.row(i);
    // A point so far from the data that the squares below would overflow
    // has no standard error (a negative factor says so to the writers).
    double big = largest_magnitude(ei, p, 0.0);
    big = largest_magnitude(ti, p, largest_magnitude(li, q, big));
    if (!(big <= kLargestSquarable)) {
      se[i] = -1.0;
      continue;
    }
    // k~^T u = sum over all q components of L_j^2/(s_j^2 + nu).
    const double kuk = weighted_dot(li, li, rs->svals, nu, q);
    // F = evecs diag(1/(s^2+nu)) L, and B12 F = (B12 evecs) diag(1/(s^2+nu)) L.
    for (int j = 0; j < q; ++j) fq[j] = li[j] / (rs->svals[j] * rs->svals[j] + nu);
    for (int a = 0; a < p; ++a) {
      const double* g1 = g1_rows.row(a);
      double sum = 0.0;
      for (int j = 0; j < q; ++j) sum += g1[j] * fq[j];
      tmp[a] = ei[a] - sum;
    }
    se[i] = se_factor_from(rs, ti, tmp, kuk, nu, gv);
  }
  return 0;
}

// The null-space and kernel rows of c points one point at a time, for a block
// in which some point overflows: such a point gets the flag 1 (its rows are
// not used). Returns the number flagged, or minus a null-space code other than
// overflow.
int point_rows(RunState* rs, const double* x, const double* par, int c, KernelLog log,
               int32_t* start, double* tstar, double* kstar, uint8_t* flags) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int d = rs->d;
  const int n_parcols = rs->n_par_const + rs->n_par_vary;
  int count = 0;
  for (int i = 0; i < c; ++i) {
    const double* xi = x + Index{i} * d;
    const double* pi = par ? par + Index{i} * n_parcols : nullptr;
    double* ti = tstar + Index{i} * p;
    double* ki = kstar + Index{i} * n;
    const int t_rc = build_null_space_matrix(rs->m_order, 1, d, xi, pi, n_parcols, rs->n_poly, ti,
                                             0, start, rs->centre);
    if (t_rc != 0 && t_rc != 3) return -t_rc;
    bool bad = t_rc == 3 || semi_kernel_matrix(rs->m_order, 1, d, xi, n, rs->x_work, ki, log) != 0;
    if (!bad) {
      // The sum of kernel values times coefficients must stay finite too.
      const double big_c = largest_magnitude(rs->coef, Index{p} + n, 0.0);
      const double big = largest_magnitude(ti, p, largest_magnitude(ki, n, 0.0));
      bad = !(big <= DBL_MAX / 4.0 / (n + p) / std::fmax(big_c, 1.0));
    }
    flags[i] = bad ? 1 : 0;
    count += bad ? 1 : 0;
  }
  return count;
}

// The partial fit orders its parametric columns constant first: the c rows
// of `src` so ordered into `dst`.
void order_par_columns(const RunState* rs, const double* src, int c, int n_parcols, double* dst) {
  const ConstMatrixRef src_rows(src, c, n_parcols);
  const MatrixRef dst_rows(dst, c, n_parcols);
  for (int i = 0; i < c; ++i) {
    const double* from = src_rows.row(i);
    double* to = dst_rows.row(i);
    int o = 0;
    for (int k = 0; k < n_parcols; ++k)
      if (!rs->par_vary_flag[k]) to[o++] = from[k];
    for (int k = 0; k < n_parcols; ++k)
      if (rs->par_vary_flag[k]) to[o++] = from[k];
  }
}

// The null-space rows (tstar) and the semi-kernel rows between the points and
// the design points (kstar) of a block of c points. A point so far away that
// a monomial or a kernel value overflows has no usable prediction: the block
// is then formed point by point and such points flagged (*unusable of
// them). Returns 0, or the prediction code of a null-space failure other than
// overflow.
int block_rows(RunState* rs, const double* xc, const double* pc, int c, KernelLog log,
               int32_t* start, double* tstar, double* kstar, uint8_t* flags, int* unusable) {
  const int n_parcols = rs->n_par_const + rs->n_par_vary;
  const int t_rc = build_null_space_matrix(rs->m_order, c, rs->d, xc, pc, n_parcols, rs->n_poly,
                                           tstar, 0, start, rs->centre);
  if (t_rc != 0 && t_rc != 3) return null_space_failure(t_rc);
  const bool in_range = t_rc == 0 && semi_kernel_matrix(rs->m_order, c, rs->d, xc, rs->n_unique,
                                                        rs->x_work, kstar, log) == 0;
  *unusable = in_range ? 0 : point_rows(rs, xc, pc, c, log, start, tstar, kstar, flags);
  return *unusable < 0 ? null_space_failure(-*unusable) : 0;
}

// The predictions of a block of c points from its rows; a flagged point's
// is missing (flags are read only when some are set).
void block_predictions(const RunState* rs, const double* tstar, const double* kstar, int c,
                       const uint8_t* flags, bool any_flagged, double* pred) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const double* coef = rs->coef;
  const ConstMatrixRef t(tstar, c, p);
  const ConstMatrixRef k_rows(kstar, c, n);
  for (int i = 0; i < c; ++i) {
    if (any_flagged && flags[i]) {
      pred[i] = host_missing();
      continue;
    }
    const double* ti = t.row(i);
    const double* ki = k_rows.row(i);
    double f = 0.0;
    for (int j = 0; j < p; ++j) f += ti[j] * coef[j];
    double g = 0.0;
    for (int k = 0; k < n; ++k) g += ki[k] * coef[p + k];
    pred[i] = f + g;
  }
}

// The working memory of predict_core: the rows of a block of up to `chunk`
// points, the standard errors' work when they are asked for, and the
// reordered parametric columns of a partial fit.
struct PredictWork {
  RunState* rs;
  double* block = nullptr;
  int32_t* start = nullptr;
  double* tstar = nullptr;
  double* kstar = nullptr;
  double* par_ordered = nullptr;  // null unless the fit is partial
  SeWork se{};

  PredictWork(RunState* r, Index chunk, bool with_se, bool partial) : rs(r) {
    const int n = rs->n_unique, p = rs->n_null, q = n - p, d = rs->d;
    const int n_parcols = rs->n_par_const + rs->n_par_vary;
    const Index doubles = chunk * p + chunk * n +
                          (with_se ? chunk * n + chunk * q + 2 * Index{p} + q + n : 0) +
                          (partial ? chunk * n_parcols : 0);
    block = static_cast<double*>(fit_scratch(rs, 8 * doubles));
    start = static_cast<int32_t*>(fit_scratch(rs, 4 * Index{d > 0 ? d : 1}));
    if (!ok()) return;
    tstar = block;
    kstar = tstar + chunk * p;
    double* e = kstar + chunk * n;
    double* tmp = e + chunk * n;     // p values
    double* gv = tmp + p;            // p values
    double* fq = gv + p;             // q values
    double* lv = fq + q;             // chunk x q: evecs^T (Q^T k~_i)_{p..}, or B12 F by points
    double* qwork = lv + chunk * q;  // n values
    se = SeWork{e, tmp, gv, fq, lv, qwork};
    if (partial) par_ordered = block + doubles - chunk * n_parcols;
  }
  PredictWork(const PredictWork&) = delete;
  PredictWork& operator=(const PredictWork&) = delete;
  ~PredictWork() {
    fit_release(rs, start);
    fit_release(rs, block);
  }
  bool ok() const { return block != nullptr && start != nullptr; }
};

// How the standard errors of many points are formed: through the covariance
// factor, the band solve or (neither) the eigenvectors.
struct SeRoute {
  RunState* rs;
  CovarianceFactor pf;
  BandSolve ts;
  bool factored = false;
  bool banded = false;

  explicit SeRoute(RunState* r) : rs(r) {}
  SeRoute(const SeRoute&) = delete;
  SeRoute& operator=(const SeRoute&) = delete;
  ~SeRoute() {
    if (factored) fit_release(rs, pf.r);
    if (banded) fit_release(rs, ts.f);
  }
  // Prepares the route for `count` points; false when memory runs out.
  bool prepare(int count, bool partial, double nu) {
    const int q = rs->n_unique - rs->n_null;
    const int per_component =
        rs->factored ? kFactorPointsPerComponentBand : kFactorPointsPerComponent;
    const bool factor_fits = !rs->factored || 8 * Index{q} * q <= kFactorBytesBand;
    const int factor_rc = !partial && !rs->certified && q > 0 && q >= rs->n_null &&
                                  count >= per_component * Index{q} && factor_fits
                              ? form_covariance_factor(rs, nu, &pf)
                              : 1;
    if (factor_rc == kFitPredictMemory) return false;
    factored = factor_rc == 0;
    if (!partial && !rs->certified && q > 0 && rs->factored && !factored) {
      if (!form_band_solve(rs, nu, &ts)) return false;
      banded = true;
    }
    return true;
  }
};

// The standard-error factors of a block of c points (of count) by the
// prepared route. The steps read every row of the block: a flagged point's
// rows (`flags`, null when none is) are zeroed and its factor set to none
// after.
int block_standard_errors(RunState* rs, const PredictWork& w, const SeRoute& route, int c,
                          int count, double nu, const uint8_t* flags, double* se) {
  const int n = rs->n_unique, p = rs->n_null;
  for (int i = 0; flags && i < c; ++i) {
    if (!flags[i]) continue;
    std::memset(MatrixRef(w.tstar, c, p).row(i), 0, sizeof(double) * Index{p});
    std::memset(MatrixRef(w.kstar, c, n).row(i), 0, sizeof(double) * Index{n});
  }
  const int rc = rs->certified ? certified_se_factors(rs, w.tstar, w.kstar, c, count, nu, se)
                               : block_se_factors(rs, w.tstar, w.kstar, c, nu,
                                                  route.factored ? &route.pf : nullptr,
                                                  route.banded ? &route.ts : nullptr, w.se, se);
  for (int i = 0; flags && i < c; ++i)
    if (flags[i]) se[i] = -1.0;
  return rc;
}

// Predictions and (optionally) standard-error factors for count points, the
// kernel's logarithm taken as `log` says.
// Returns 0, kFitPredictMemory, kFitPredictColumns or kFitOverflow.
int predict_core(RunState* rs, const double* x, const double* par, int count, double* pred,
                 double* se, double nu, KernelLog log) {
  const int d = rs->d;
  const int n_parcols = rs->n_par_const + rs->n_par_vary;
  if (count <= 0) return 0;

  const bool partial = rs->n_par_vary > 0;
  const Index chunk = count < kChunk ? count : kChunk;
  PredictWork w(rs, chunk, se != nullptr, partial);
  if (!w.ok()) return kFitPredictMemory;
  SeRoute route(rs);
  if (se && !route.prepare(count, partial, nu)) return kFitPredictMemory;

  uint8_t unusable_flags[kChunk];
  int rc = 0;
  for (int first = 0; first < count && rc == 0; first += static_cast<int>(chunk)) {
    const int c = count - first < chunk ? count - first : static_cast<int>(chunk);
    const double* xc = ConstMatrixRef(x, count, d).row(first);
    const double* pc = par ? ConstMatrixRef(par, count, n_parcols).row(first) : nullptr;
    if (pc && w.par_ordered) {
      order_par_columns(rs, pc, c, n_parcols, w.par_ordered);
      pc = w.par_ordered;
    }
    int unusable = 0;
    rc = block_rows(rs, xc, pc, c, log, w.start, w.tstar, w.kstar, unusable_flags, &unusable);
    if (rc != 0) break;
    rs->n_pred_unusable += unusable;
    block_predictions(rs, w.tstar, w.kstar, c, unusable_flags, unusable > 0, pred + first);
    if (se)
      rc = block_standard_errors(rs, w, route, c, count, nu,
                                 unusable > 0 ? unusable_flags : nullptr, se + first);
  }
  return rc;
}

// Predictions without standard errors on a square lattice of grid points in
// two variables (the contour's grid), the kernel part by
// semi_kernel_lattice_sums: the values of predict_core with the fast
// logarithm up to rounding, without the kernel rows. Returns 0, kFitPredictMemory,
// kFitPredictColumns, kFitOverflow, or 1 when the route does not apply
// (nothing written: the caller takes predict_core).
int predict_lattice(RunState* rs, const double* x, int count, double* pred) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int d = rs->d;
  const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(count))));
  if (d != 2 || count <= 0 || side * side != count || rs->n_par_const + rs->n_par_vary != 0)
    return 1;
  const Index chunk = count < kChunk ? count : kChunk;
  const Index doubles = lattice_work_size(side, side, n) + chunk * p;
  double* block = static_cast<double*>(fit_scratch(rs, 8 * doubles));
  int32_t* start = static_cast<int32_t*>(fit_scratch(rs, 4 * Index{d}));
  if (block == nullptr || start == nullptr) {
    fit_release(rs, block);
    fit_release(rs, start);
    return kFitPredictMemory;
  }
  double* tstar = block + lattice_work_size(side, side, n);
  const double* coef = rs->coef;
  int rc =
      semi_kernel_lattice_sums(rs->m_order, d, side, side, x, n, rs->x_work, coef + p, block, pred);
  // pred holds the kernel sums; the null-space part goes in front of them.
  for (int first = 0; first < count && rc == 0; first += static_cast<int>(chunk)) {
    const int c = count - first < chunk ? count - first : static_cast<int>(chunk);
    const double* xc = ConstMatrixRef(x, count, d).row(first);
    const int t_rc = build_null_space_matrix(rs->m_order, c, d, xc, nullptr, 0, rs->n_poly, tstar,
                                             0, start, rs->centre);
    if (t_rc != 0) {
      rc = null_space_failure(t_rc);
      break;
    }
    const ConstMatrixRef t(tstar, c, p);
    for (int i = 0; i < c; ++i) {
      const double* ti = t.row(i);
      double f = 0.0;
      for (int j = 0; j < p; ++j) f += ti[j] * coef[j];
      pred[first + i] = f + pred[first + i];
    }
  }
  fit_release(rs, start);
  fit_release(rs, block);
  return rc;
}

}  // namespace

int posterior_null_matrix(RunState* rs, double nu) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const MatrixRef h(rs->post_null, p, p);
  double* xt = h.data + Index{p} * p;
  const ConstMatrixRef g1(rs->b12_evecs, p, q);
  const ConstMatrixRef bm(rs->b_matrix, p, n);
  // H = B11 + nu I - B12 (B22 + nu I)^-1 B21: over all q components
  // G1 diag(1/(s^2 + nu)) G1^T, or by the factored route F^T (B + nu I)^-1 F.
  BandSolve ts;
  if (rs->factored && q > 0 && !form_band_solve(rs, nu, &ts)) return kFitPredictMemory;
  const ConstMatrixRef f(ts.f, p, q);
  for (int a = 0; a < p; ++a) {
    if (ts.f) {
      std::memcpy(ts.x, f.row(a), sizeof(double) * Index{q});
      band_shifted_solve(q, rs->band_kd, ts.factor, ts.x);
    }
    for (int b = 0; b <= a; ++b) {
      double v = bm(a, b);
      if (ts.f) {
        const double* fb = f.row(b);
        double sum = 0.0;
        for (int j = 0; j < q; ++j) sum += fb[j] * ts.x[j];
        v -= sum;
      } else {
        v -= weighted_dot(g1.row(a), g1.row(b), rs->svals, nu, q);
      }
      if (a == b) v += nu;
      h(a, b) = v;
      h(b, a) = v;
    }
  }
  fit_release(rs, ts.f);
  // post_null = R^-1 H R^-T by two triangular solves.
  tri_solve_upper(p, p, p, p, p, rs->t_qr, h.data, xt, rs->rdiag_t);
  tri_solve_upper(p, p, p, p, p, rs->t_qr, xt, h.data, rs->rdiag_t);
  return 0;
}

int predict_points(RunState* rs) {
  const bool want_se = rs->pred_want_se && rs->pred_se_out && rs->need_posterior &&
                       (rs->n_par_vary == 0 || rs->partial != nullptr);
  if (rs->one_variable)
    return predict_one_variable(rs, rs->pred_x, rs->pred_par, rs->n_pred, rs->pred_out,
                                want_se ? rs->pred_se_out : nullptr, rs->n_lambda);
  return predict_core(rs, rs->pred_x, rs->pred_par, rs->n_pred, rs->pred_out,
                      want_se ? rs->pred_se_out : nullptr, rs->n_lambda, KernelLog::Exact);
}

int predict_grid(RunState* rs, double nu, double* pred, double* se, int n_points) {
  const bool use_se = se != nullptr && rs->n_par_vary == 0;
  // The grid's values are only drawn: the fast logarithm serves them. The
  // contour's lattice without standard errors takes predict_lattice, a faster
  // route to the same values up to rounding.
  int rc = 1;
  if (rs->one_variable) {
    rc =
        predict_one_variable(rs, rs->grid_x, rs->grid_z, n_points, pred, use_se ? se : nullptr, nu);
  } else if (!use_se) {
    rc = predict_lattice(rs, rs->grid_x, n_points, pred);
  }
  if (rc == 1) {
    rs->n_pred_unusable = 0;
    rc = predict_core(rs, rs->grid_x, rs->grid_z, n_points, pred, use_se ? se : nullptr, nu,
                      KernelLog::Fast);
    // A grid with a point whose kernel overflows is drawn empty.
    if (rc == 0 && rs->n_pred_unusable > 0) rc = kFitOverflow;
    rs->n_pred_unusable = 0;
  }
  if (rc == 0) return 0;
  const double missing = host_missing();
  for (int i = 0; i < n_points; ++i) pred[i] = missing;
  if (rc == kFitPredictMemory) {
    if (use_se) {
      for (int i = 0; i < n_points; ++i) se[i] = missing;
    }
    return kGridNoMemory;
  }
  return rc == kFitPredictColumns ? -2 : -3;
}

}  // namespace vm
