// Partial fit when parametric variables vary inside replicate groups.
#include "fit/partial.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

// Components whose squared singular value falls below this share of the
// largest one carry no information beyond rounding.
constexpr double kKeepShare = 1.110223024625157e-13;

// A count of zero still requests one element, so callers can read null as a failed allocation even
// for arrays that may be empty, such as those sized by hc or l.
template <class T>
T* take(RunState* rs, Index count) {
  return static_cast<T*>(fit_scratch(rs, Index{sizeof(T)} * (count > 0 ? count : 1)));
}

// Share of a component that survives the penalty: 1 at nu = 0 and falling towards 0 as nu grows.
// For s = 3 and nu = 1 it is 9 / 10.
inline double shrink(double s, double nu) { return s * s / (s * s + nu); }

// Euclidean norms of the ncol columns of a by-rows matrix.
void column_norms(const double* a, int rows, int ncol, int ld, double* out) {
  for (int j = 0; j < ncol; ++j) out[j] = norm2_scaled(rows, ld, a + j);
}

// True when every diagonal element of R is a clear share of its column norm.
bool full_rank(const double* rdiag, const double* norms, int ncol, double tol) {
  for (int j = 0; j < ncol; ++j) {
    // The strict comparison, written as a negation, rejects a zero column (0 > 0 is false) and a
    // NaN as well.
    if (!(std::fabs(rdiag[j]) > tol * norms[j])) return false;
  }
  return true;
}

}  // namespace

// Sets the dimensions and builds the two index levels that the later steps share: distinct points,
// and expanded rows in which an input row appears once per unit of frequency. It has to run before
// decompose_partial, which reads point_of, pts and par_exp.
int prepare_partial_fit(PartialWorkspace* pw, RunState* rs) {
  const int n_rows = rs->n_rows;
  const int d = rs->d;
  const int n_par = rs->n_par_const + rs->n_par_vary;
  const int n = rs->n_unique;
  const auto n_exp = static_cast<Index>(rs->n_total);
  pw->n_exp = static_cast<int32_t>(n_exp);
  pw->n_pts = n;
  pw->h = rs->n_poly + rs->n_par_const;
  pw->f = rs->n_par_vary;
  pw->p = rs->n_null;
  pw->post_nu = 0.0;

  // Distinct point of every sorted row, then of every input row.
  int32_t* group_sorted = take<int32_t>(rs, n_rows);
  int32_t* point_row = take<int32_t>(rs, n_rows);
  pw->point_of = take<int32_t>(rs, n_exp);
  pw->first_exp = take<int32_t>(rs, n_rows);
  pw->pts = take<double>(rs, Index{n} * d);
  pw->par_exp = take<double>(rs, n_exp * (n_par > 0 ? n_par : 1));
  int32_t* col_order = take<int32_t>(rs, n_par > 0 ? n_par : 1);
  if (!group_sorted || !point_row || !pw->point_of || !pw->first_exp || !pw->pts || !pw->par_exp ||
      !col_order) {
    return kFitPartialMemory;
  }
  int g = -1;
  for (int s = 0; s < n_rows; ++s) {
    // A zero flag opens a new point; the g < 0 test makes the first row open point 0 whatever its
    // flag. Flags 0, 1, 0 give groups 0, 0, 1.
    if (rs->replicate_flag[s] == 0 || g < 0) ++g;
    group_sorted[s] = g;
  }
  const MatrixRef pts(pw->pts, n, d);
  const ConstMatrixRef x_rows(rs->x_work, n_rows, d);
  for (int s = 0; s < n_rows; ++s) {
    // perm is 1-based and leads from the sorted position to the input row. When a group has
    // several rows, the coordinates of its last sorted row are the ones that remain in pts.
    const int r = rs->perm[s] - 1;
    point_row[r] = group_sorted[s];
    std::memcpy(pts.row(group_sorted[s]), x_rows.row(r), sizeof(double) * d);
  }
  // Parametric columns: constant within groups first, then varying.
  int o = 0;
  // Flags {1, 0, 1} give the order {1, 0, 2}. decompose_partial relies on the constant columns
  // coming first: it takes them by index from 0 and the varying ones from n_par_const on.
  for (int k = 0; k < n_par; ++k)
    if (!rs->par_vary_flag[k]) col_order[o++] = k;
  for (int k = 0; k < n_par; ++k)
    if (rs->par_vary_flag[k]) col_order[o++] = k;
  // Rows repeated FREQ times (integer part).
  const ConstMatrixRef par_rows(rs->par_work, n_rows, n_par);
  const MatrixRef par_exp(pw->par_exp, pw->n_exp, n_par);
  Index e = 0;
  for (int r = 0; r < n_rows; ++r) {
    const Index reps = rs->has_freq ? static_cast<Index>(rs->freq[r]) : 1;
    pw->first_exp[r] = static_cast<int32_t>(e);
    const double* src = par_rows.row(r);
    // The arrays are sized from n_total, not from the sum of the truncated frequencies, so the e <
    // n_exp test is what keeps the writes inside them.
    for (Index c = 0; c < reps && e < n_exp; ++c, ++e) {
      pw->point_of[e] = point_row[r];
      double* dst = par_exp.row(e);
      for (int k = 0; k < n_par; ++k) dst[k] = src[col_order[k]];
    }
  }
  fit_release(rs, col_order);
  fit_release(rs, point_row);
  fit_release(rs, group_sorted);
  return 0;
}

int64_t partial_fit_peak_bytes(const PartialWorkspace* pw, const RunState* rs) {
  const Index n = pw->n_pts;
  const Index h = pw->h > 0 ? pw->h : 1;
  const Index p = pw->p;
  const Index q = n - pw->h > 0 ? n - pw->h : 1;
  const Index n_exp = pw->n_exp;
  const Index v = p + q;
  const Index nd = n_exp > v ? n_exp : v;
  // The decomposition: B and the hat basis (n x n each), the eigensolver's
  // workspace, the null-space rows, the design and its singular value
  // decomposition with the basis of the influence matrix.
  const Index eig = std::max<Index>(penalty_eigen_work_size(static_cast<int>(q)), n_exp + n);
  Index doubles = 2 * n * n + eig + n_exp * p + 3 * n * h + n * (rs->n_par_const + 1) + 2 * n;
  doubles += nd * v + q * q + 2 * q + svd_work_size(static_cast<int>(nd - p), static_cast<int>(q));
  doubles += v * nd;
  // Per dependent, and the posterior matrices: (K + nu I)^-1 over the
  // expanded rows, packed, with the kernel among the points.
  doubles += 3 * n_exp + 4 * q + h + 2 * nd;
  if (rs->need_posterior) doubles += n_exp * (n_exp + 1) / 2 + n * n + 2 * n_exp + p * p;
  return 8 * doubles;
}

// Reduces the problem to a form in which a fit at any nu costs only sums over components. Kernel
// and null space are handled on the distinct points, then carried to the expanded rows, where the
// varying columns join the unpenalised part. Nothing here uses the response or nu. fit_partial
// needs the factors left in pw.
int decompose_partial(PartialWorkspace* pw, RunState* rs) {
  const int n = pw->n_pts;
  const int h = pw->h;
  const int p = pw->p;
  const int f = pw->f;
  const int q = n - h;
  const int d = rs->d;
  const Index n_exp = pw->n_exp;
  const int n_par = rs->n_par_const + f;
  const double tol = rs->qr_tol;

  int32_t* start = take<int32_t>(rs, d > 0 ? d : 1);
  double* t_pts = take<double>(rs, Index{n} * (h > 0 ? h : 1));
  double* par_u = take<double>(rs, Index{n} * (rs->n_par_const > 0 ? rs->n_par_const : 1));
  pw->t_u_qr = take<double>(rs, Index{n} * h);
  pw->t_u_rdiag = take<double>(rs, h);
  pw->b_matrix = take<double>(rs, Index{n} * n);
  pw->svals = take<double>(rs, q);
  pw->hat_basis = take<double>(rs, Index{n} * n);
  pw->t_exp = take<double>(rs, n_exp * p);
  double* norms = take<double>(rs, p + n);
  const Index eig_work = penalty_eigen_work_size(q);
  double* work = take<double>(rs, eig_work > n_exp + n ? eig_work : n_exp + n);
  if (!start || !t_pts || !par_u || !pw->t_u_qr || !pw->t_u_rdiag || !pw->b_matrix || !pw->svals ||
      !pw->hat_basis || !pw->t_exp || !norms || !work) {
    return kFitPartialMemory;
  }

  // 1. Null-space matrix at the points (constant parametric values of the
  //    first row of each point), and at every expanded row with all p columns.
  const ConstMatrixRef par_exp(pw->par_exp, pw->n_exp, n_par);
  const MatrixRef par_at(par_u, n, rs->n_par_const);
  for (Index e = 0; e < n_exp; ++e) {
    const int k = pw->point_of[e];
    for (int c = 0; c < rs->n_par_const; ++c) par_at(k, c) = par_exp(e, c);
  }
  const int t_rc = build_null_space_matrix(rs->m_order, n, d, pw->pts, par_u, rs->n_par_const,
                                           rs->n_poly, t_pts, 0, start, rs->centre);
  if (t_rc == -1) return kFitPartialMemory;
  if (t_rc == 1) return kFitPartialColumns;
  if (t_rc == 3) return kFitPartialOverflow;
  const MatrixRef t_exp(pw->t_exp, pw->n_exp, p);
  const ConstMatrixRef t_at(t_pts, n, h);
  for (Index e = 0; e < n_exp; ++e) {
    double* row = t_exp.row(e);
    std::memcpy(row, t_at.row(pw->point_of[e]), sizeof(double) * h);
    for (int c = 0; c < f; ++c) row[h + c] = par_exp(e, rs->n_par_const + c);
  }

  // 2. Kernel among the points; T = QR with K as right-hand sides.
  double* b = pw->b_matrix;
  if (semi_kernel_matrix(rs->m_order, n, d, pw->pts, n, pw->pts, b) != 0)
    return kFitPartialOverflow;
  std::memcpy(pw->t_u_qr, t_pts, sizeof(double) * static_cast<size_t>(n) * h);
  // The norms must be taken before the factorisation overwrites the columns, since full_rank
  // compares the diagonal of R with the original lengths.
  column_norms(pw->t_u_qr, n, h, h, norms);
  qr_householder(n, h, n, h, n, tol, pw->t_u_qr, b, pw->t_u_rdiag);
  if (!full_rank(pw->t_u_rdiag, norms, h, 100.0 * tol)) return kFitPartialRank;

  // 3. B = Q^T K Q and the eigen-decomposition of its trailing block.
  qr_apply_qt(5, n, h, n, h, n, pw->t_u_qr, b, work);
  // The eigenvectors replace the trailing q x q block in place, with row stride n. The first h
  // rows of b keep their values right of column h; solve_partial later reads both parts from this
  // one array.
  double* evecs = &MatrixRef(b, n, n)(h, h);
  const int e_rc = reduced_penalty_eigen(evecs, n, q, pw->svals, work);
  if (e_rc == -1) return kFitPartialMemory;
  if (e_rc == 1) return kFitPartialPenalty;
  if (e_rc == 2) return kFitPartialSvd;
  // The squares are what is compared, so the cut-off of about 1.1e-13 is a ratio of about 3.3e-7
  // between the values themselves. Counting stops at the first small value, which relies on
  // descending order. Dropping the rest keeps solve_partial from dividing by values near zero.
  int l = 0;
  while (l < q && pw->svals[l] * pw->svals[l] > kKeepShare * pw->svals[0] * pw->svals[0]) ++l;
  pw->l = l;
  form_hat_basis(pw->t_u_qr, n, h, evecs, n, pw->hat_basis, work);

  // 4. Design: the unpenalised columns T_exp, then (Q2 E)_k s_j per row.
  const int v = p + l;
  // At least v rows are needed so that the block below the first p rows has no fewer rows than its
  // l columns. With n_exp = 5, p = 3 and l = 4 the design gets 7 rows.
  const Index nd = n_exp > v ? n_exp : v;
  pw->v = v;
  pw->n_design = static_cast<int32_t>(nd);
  pw->design = take<double>(rs, nd * v);
  pw->unpen_rdiag = take<double>(rs, p);
  pw->svals_p = take<double>(rs, l);
  pw->right_vecs = take<double>(rs, Index{l} * l);
  double* e_sv = take<double>(rs, l);
  double* svd_work = take<double>(rs, svd_work_size(pw->n_design - p, l > 0 ? l : 1));
  if (!pw->design || !pw->unpen_rdiag || !pw->svals_p || !pw->right_vecs || !e_sv || !svd_work) {
    return kFitPartialMemory;
  }
  const MatrixRef design(pw->design, pw->n_design, v);
  const ConstMatrixRef hat_basis(pw->hat_basis, n, n);
  for (Index e = 0; e < n_exp; ++e) {
    double* row = design.row(e);
    std::memcpy(row, t_exp.row(e), sizeof(double) * p);
    // Expanded rows of the same point share their penalised entries; they can differ only in the
    // varying parametric columns. Scaling by svals makes the penalty the plain sum of squares of
    // the coefficients.
    const double* z = &hat_basis(pw->point_of[e], h);
    for (int j = 0; j < l; ++j) row[p + j] = z[j] * pw->svals[j];
  }

  // 5. QR of the unpenalised columns, applied to the penalised ones.
  column_norms(pw->design, pw->n_exp, p, v, norms);
  // The penalised columns lie in the same array and are passed as right-hand sides, so they are
  // rotated along. Their first p rows then link the two sets of coefficients (C1 in
  // solve_partial), and only the rows below go on to the SVD.
  qr_householder(pw->n_design, p, l, v, v, tol, pw->design, pw->design + p, pw->unpen_rdiag);
  if (!full_rank(pw->unpen_rdiag, norms, p, 100.0 * tol)) return kFitPartialRank;

  // 6. SVD of the penalised block below the unpenalised rows.
  int hc = 0;
  if (l > 0) {
    double* pen = &design(p, p);
    // The left vectors overwrite the block in place, with row stride v. The rows above it must
    // survive for solve_partial, and the reflectors in the first p columns for apply_q.
    if (svd_decompose(pw->n_design - p, l, pen, pw->right_vecs, pw->svals_p, e_sv, v, svd_work) !=
        0) {
      return kFitPartialSvd;
    }
    const double top = pw->svals_p[0] * pw->svals_p[0];
    while (hc < l && pw->svals_p[hc] * pw->svals_p[hc] > kKeepShare * top) ++hc;
  }
  pw->hc = hc;
  rs->n_components = hc;

  // 7. The basis in which the influence matrix is diagonal, one vector per
  //    column: Q_u e_j for j < p, Q_u [0; U_j] for the kept components.
  pw->zbasis = take<double>(rs, (p + Index{hc}) * nd);
  if (!pw->zbasis) return kFitPartialMemory;
  const MatrixRef zbasis(pw->zbasis, p + hc, pw->n_design);
  for (int j = 0; j < p + hc; ++j) {
    double* z = zbasis.row(j);
    if (j < p) {
      // Only this entry of the unit vector is written, and below only the entries from p on, so
      // the result depends on fit_scratch handing out zeroed memory.
      z[j] = 1.0;
    } else {
      for (Index r = p; r < nd; ++r) z[r] = design(r, j);
    }
    apply_q(pw->n_design, p, v, pw->design, z);
  }
  fit_release(rs, svd_work);
  fit_release(rs, e_sv);
  fit_release(rs, work);
  fit_release(rs, norms);
  fit_release(rs, par_u);
  fit_release(rs, t_pts);
  fit_release(rs, start);
  return 0;
}

namespace {

// Coefficients at nu from the transformed response qty (first p entries) and
// the component scores z (hc values): a, beta, then c on the distinct points.
// Returns the penalty |g|^2.
double solve_partial(PartialWorkspace* pw, const double* qty, const double* z, double nu,
                     double* coef, double* work) {
  const int n = pw->n_pts;
  const int h = pw->h;
  const int p = pw->p;
  const int l = pw->l;
  const int v = pw->v;
  const int q = n - h;
  // work is cut into w (l elements, hc used), g (l), theta (q) and bt (h), so it must hold 2 l + q
  // + h values.
  double* w = work;        // hc
  double* g = w + l;       // l: penalised coefficients
  double* theta = g + l;   // q
  double* bt = theta + q;  // h
  double pen = 0.0;
  for (int j = 0; j < pw->hc; ++j) {
    const double s = pw->svals_p[j];
    // For z = 2, s = 3 and nu = 1 this gives 0.6, which adds 0.36 to the penalty. Multiplied by s
    // it is 1.8, the same as the shrunken score 0.9 * 2 used by fitted_partial.
    w[j] = z[j] * s / (s * s + nu);
    pen += w[j] * w[j];
  }
  const ConstMatrixRef right_vecs(pw->right_vecs, l, l);
  for (int r = 0; r < l; ++r) {
    const double* vr = right_vecs.row(r);
    double sum = 0.0;
    for (int j = 0; j < pw->hc; ++j) sum += vr[j] * w[j];
    g[r] = sum;
  }
  // Unpenalised coefficients: R_u^-1 (qty_1 - C1 g).
  const ConstMatrixRef design(pw->design, pw->n_design, v);
  for (int r = 0; r < p; ++r) {
    const double* row = &design(r, p);
    double sum = 0.0;
    for (int j = 0; j < l; ++j) sum += row[j] * g[j];
    coef[r] = qty[r] - sum;
  }
  // The diagonal of R_u is passed separately, because its place in design is taken by the
  // reflectors.
  tri_solve_upper(p, 1, v, 1, 1, pw->design, coef, coef, pw->unpen_rdiag);
  // theta = E diag(1/s) g; a -= R_T^-1 B12 theta; c = Q [0; theta].
  const ConstMatrixRef b(pw->b_matrix, n, n);
  // g is rescaled in place, so this must come after the unpenalised coefficients have used it.
  for (int j = 0; j < l; ++j) g[j] /= pw->svals[j];
  for (int r = 0; r < q; ++r) {
    const double* er = &b(h + r, h);  // row r of the eigenvectors
    double sum = 0.0;
    for (int j = 0; j < l; ++j) sum += er[j] * g[j];
    theta[r] = sum;
  }
  for (int r = 0; r < h; ++r) {
    const double* row = &b(r, h);
    double sum = 0.0;
    for (int k = 0; k < q; ++k) sum += row[k] * theta[k];
    bt[r] = sum;
  }
  tri_solve_upper(h, 1, h, 1, 1, pw->t_u_qr, bt, bt, pw->t_u_rdiag);
  // K c also has a part in the span of T at the points, which the design leaves out; it is taken
  // off here. Only the first h coefficients change, because the varying columns are not part of T
  // at the points.
  for (int r = 0; r < h; ++r) coef[r] -= bt[r];
  double* c = coef + p;
  // Zeros in the first h places before Q is applied make c orthogonal to the columns of T at the
  // points.
  for (int k = 0; k < h; ++k) c[k] = 0.0;
  for (int k = 0; k < q; ++k) c[h + k] = theta[k];
  apply_q(n, h, h, pw->t_u_qr, c);
  return pen;
}

// Fitted values of the expanded rows at nu.
void fitted_partial(const PartialWorkspace* pw, const double* qty, const double* z, double nu,
                    double* out) {
  const ConstMatrixRef zbasis(pw->zbasis, pw->p + pw->hc, pw->n_design);
  const Index n_exp = pw->n_exp;
  for (Index i = 0; i < n_exp; ++i) out[i] = 0.0;
  for (int j = 0; j < pw->p + pw->hc; ++j) {
    // The first p basis vectors are unpenalised and enter in full at every nu; only the component
    // scores are shrunk.
    const double coef = j < pw->p ? qty[j] : shrink(pw->svals_p[j - pw->p], nu) * z[j - pw->p];
    const double* zb = zbasis.row(j);
    for (Index i = 0; i < n_exp; ++i) out[i] += coef * zb[i];
  }
}

// Influence-matrix diagonal of the expanded rows at nu.
void hat_partial(const PartialWorkspace* pw, double nu, double* out) {
  const ConstMatrixRef zbasis(pw->zbasis, pw->p + pw->hc, pw->n_design);
  const Index n_exp = pw->n_exp;
  for (Index i = 0; i < n_exp; ++i) out[i] = 0.0;
  for (int j = 0; j < pw->p + pw->hc; ++j) {
    const double w = j < pw->p ? 1.0 : shrink(pw->svals_p[j - pw->p], nu);
    const double* zb = zbasis.row(j);
    for (Index i = 0; i < n_exp; ++i) out[i] += w * zb[i] * zb[i];
  }
}

// (K + nu I)^-1 over the expanded rows and (T^T (K + nu I)^-1 T)^-1, packed.
int partial_posterior(PartialWorkspace* pw, RunState* rs, double nu) {
  const Index n_exp = pw->n_exp;
  const int n = pw->n_pts;
  const int p = pw->p;
  // The arrays are taken on the first call and reused by later ones. Their contents are rebuilt
  // each time, because nu can differ between dependents.
  if (!pw->post_kernel_inv) {
    pw->post_kernel_inv = take<double>(rs, n_exp * (n_exp + 1) / 2);
    pw->post_null = take<double>(rs, Index{p} * (p + 1) / 2);
    if (!pw->post_kernel_inv || !pw->post_null) return kFitPredictMemory;
  }
  double* kpts = take<double>(rs, Index{n} * n);
  double* work = take<double>(rs, n_exp > p ? n_exp : p);
  int32_t* kpvt = take<int32_t>(rs, n_exp);
  if (!kpts || !work || !kpvt) {
    fit_release(rs, kpvt);
    fit_release(rs, work);
    fit_release(rs, kpts);
    return kFitPredictMemory;
  }
  semi_kernel_matrix(rs->m_order, n, rs->d, pw->pts, n, pw->pts, kpts);
  double* ap = pw->post_kernel_inv;
  const ConstMatrixRef k_pts(kpts, n, n);
  Index pos = 0;
  for (Index j = 0; j < n_exp; ++j) {
    const double* kj = k_pts.row(pw->point_of[j]);
    // nu goes on the diagonal only. Two expanded rows of the same point have equal kernel values,
    // yet their off-diagonal element gets no nu, which is what sets them apart as separate
    // observations.
    for (Index i = 0; i <= j; ++i) ap[pos++] = kj[pw->point_of[i]] + (i == j ? nu : 0.0);
  }
  sym_packed_factor(pw->n_exp, rs->qr_tol, ap, kpvt);
  sym_packed_invert(pw->n_exp, ap, kpvt, work);
  // ap must already hold the inverse here. post_null first receives T^T M^-1 T, with M = K + nu I,
  // and is then inverted in its own storage.
  packed_quad_forms(ap, pw->n_exp, pw->t_exp, p, pw->post_null, work);
  sym_packed_factor(p, rs->qr_tol, pw->post_null, kpvt);
  sym_packed_invert(p, pw->post_null, kpvt, work);
  pw->post_nu = nu;
  fit_release(rs, kpvt);
  fit_release(rs, work);
  fit_release(rs, kpts);
  return 0;
}

}  // namespace

int fit_partial(PartialWorkspace* pw, RunState* rs) {
  const Index n_exp = pw->n_exp;
  const int p = pw->p;
  const int hc = pw->hc;
  const Index nd = pw->n_design;
  const int dep = rs->current_dep;
  const double n_total = rs->n_total;
  const int q = pw->n_pts - pw->h;

  double* qty = take<double>(rs, nd);
  double* z = take<double>(rs, hc);
  double* zsave = take<double>(rs, hc);
  double* work = take<double>(rs, 2 * Index{pw->l} + q + pw->h + nd);
  if (!qty || !z || !zsave || !work) return kFitOverflow;

  // 1. Q_u^T y and the component scores.
  for (Index i = 0; i < n_exp; ++i) qty[i] = pw->y[i];
  qr_apply_qt(5, pw->n_design, p, 1, pw->v, pw->n_design, pw->design, qty, work);
  double ss = 0.0;
  for (Index i = p; i < nd; ++i) ss += qty[i] * qty[i];
  const ConstMatrixRef design(pw->design, pw->n_design, pw->v);
  double zz = 0.0;
  for (int j = 0; j < hc; ++j) {
    double sum = 0.0;
    for (Index r = p; r < nd; ++r) sum += design(r, p + j) * qty[r];
    z[j] = sum;
    zz += sum * sum;
  }
  rs->pure_error_ss = 0.0;

  // 2. Smoothing parameter.
  SearchContext ctx{};
  ctx.s = pw->svals_p;
  ctx.z = z;
  ctx.l = hc;
  double ss_unit = 0.0;
  const double ss_centred = centred_sum_of_squares(pw->y, pw->n_exp, nullptr, &ss_unit);
  ctx.ev = criterion_data(n_total, p, ss - zz, ss_centred, ss_unit);
  ctx.scratch = work;
  ctx.list = rs->log_lambda_eval;
  ctx.n_list = rs->n_lambda_eval;
  ctx.crit_list = rs->criterion_at_list;
  ctx.sigma = nullptr;
  if (hc == 0) return kFitSmallSingular;
  SmoothingResult sel;
  if (const int rc = choose_smoothing(rs, &ctx, dep, n_total, &sel); rc != 0) return rc;
  const double nu = sel.nu;

  // 3. Fits at the list entries (expanded rows per block), grid predictions.
  const int n_list = rs->n_lambda_eval;
  const int g_points = rs->plot_grid_points;
  const ListFitTargets targets = list_fit_targets(rs, dep);
  double* fbl = targets.fits;
  double* gbl = targets.grid;
  for (int e = 0; e < n_list && (fbl || gbl); ++e) {
    const double nu_e = nu_of_log(rs->log_lambda_eval[e]);
    if (fbl) {
      // One value per input row, from its first expanded copy, as for the
      // fitted values at the choice.
      fitted_partial(pw, qty, z, nu_e, pw->fit_exp);
      double* block = fbl + Index{e} * rs->n_rows;
      for (int r = 0; r < rs->n_rows; ++r) block[r] = pw->fit_exp[pw->first_exp[r]];
    }
    if (gbl && g_points > 0) {
      solve_partial(pw, qty, z, nu_e, rs->coef, work);
      if (predict_grid(rs, nu_e, gbl + Index{e} * g_points, nullptr, g_points) == kGridNoMemory)
        return kFitPredictMemory;
    }
  }
  (void)zsave;

  // 4. Coefficients, fitted values and hat diagonal at the choice.
  rs->penalty = solve_partial(pw, qty, z, nu, rs->coef, work);
  fitted_partial(pw, qty, z, nu, pw->fit_exp);
  if (rs->need_hat_diag) hat_partial(pw, nu, pw->hat_exp);
  for (int r = 0; r < rs->n_rows; ++r) {
    rs->fitted[r] = pw->fit_exp[pw->first_exp[r]];
    if (rs->need_hat_diag) rs->hat_diag[r] = pw->hat_exp[pw->first_exp[r]];
  }
  double* gp = (rs->want_grid_fit && rs->grid_pred && rs->grid_x) ? rs->grid_pred[dep] : nullptr;
  if (gp && g_points > 0 && predict_grid(rs, nu, gp, nullptr, g_points) == kGridNoMemory)
    return kFitPredictMemory;

  // 5. Posterior matrices for standard errors at new points.
  pw->post_nu = 0.0;
  if (rs->need_posterior && partial_posterior(pw, rs, nu) != 0) return kFitOverflow;
  fit_release(rs, work);
  fit_release(rs, zsave);
  fit_release(rs, z);
  fit_release(rs, qty);
  return 0;
}

// For each of count new points, tstar holds a row of p null-space values and kstar a row of n
// kernel values against the distinct points. se receives the quadratic form divided by nu, without
// a square root. A value of -1 marks a point without a result.
int partial_se_factors(PartialWorkspace* pw, RunState* rs, const double* tstar, const double* kstar,
                       int count, double* se) {
  const Index n_exp = pw->n_exp;
  const int n = pw->n_pts;
  const int p = pw->p;
  const double nu = pw->post_nu;
  if (!(nu > 0.0)) {
    for (int i = 0; i < count; ++i) se[i] = -1.0;
    return 0;
  }
  double* buf = take<double>(rs, 3 * n_exp + 3 * Index{p});
  if (!buf) return kFitPredictMemory;
  double* k = buf;
  double* y = k + n_exp;
  double* s = y + n_exp;
  double* gv = s + n_exp;
  double* hv = gv + p;
  const double* ap = pw->post_kernel_inv;
  const ConstMatrixRef t_exp(pw->t_exp, pw->n_exp, p);
  const ConstMatrixRef t_star(tstar, count, p);
  const ConstMatrixRef k_star(kstar, count, n);
  for (int i = 0; i < count; ++i) {
    const double* ti = t_star.row(i);
    const double* ki = k_star.row(i);
    // One test covers both rows and comes before any product is formed, so values too large to
    // square are marked instead of overflowing.
    if (!(largest_magnitude(ti, p, largest_magnitude(ki, n, 0.0)) <= kLargestSquarable)) {
      se[i] = -1.0;
      continue;
    }
    for (Index e = 0; e < n_exp; ++e) k[e] = ki[pw->point_of[e]];
    double a = 0.0;
    packed_quad_forms(pw->post_null, p, ti, 1, &a, nullptr);
    // y = M^-1 k; g = T^T y; h = G g.
    packed_sym_matvec(pw->n_exp, ap, k, y);
    for (int c = 0; c < p; ++c) gv[c] = 0.0;
    for (Index e = 0; e < n_exp; ++e) {
      const double* te = t_exp.row(e);
      for (int c = 0; c < p; ++c) gv[c] += te[c] * y[e];
    }
    packed_sym_matvec(p, pw->post_null, gv, hv);
    // r = k - T h (into y); s = M^-1 r.
    for (Index e = 0; e < n_exp; ++e) {
      const double* te = t_exp.row(e);
      double sum = 0.0;
      for (int c = 0; c < p; ++c) sum += te[c] * hv[c];
      // y is reused for the residual; this is possible because gv has already taken what it needs
      // from M^-1 k.
      y[e] = k[e] - sum;
    }
    packed_sym_matvec(pw->n_exp, ap, y, s);
    double th = 0.0;
    for (int c = 0; c < p; ++c) th += ti[c] * hv[c];
    double ks = 0.0;
    for (Index e = 0; e < n_exp; ++e) ks += k[e] * s[e];
    se[i] = (a - 2.0 * th - ks) / nu;
  }
  fit_release(rs, buf);
  return 0;
}

}  // namespace vm
