// Prediction at new points and standard-error factors (the posterior variance
// of the fitted function divided by sigma^2) for the standard path.
#include <cmath>
#include <cstring>

#include "fit/fit.h"
#include "fit/partial.h"
#include "numeric/kernels.h"

namespace vm {

namespace {

// Points per block: large enough for the matrix product with the eigenvectors
// to run at level-3 speed, small enough for a few blocks of n values to fit.
constexpr int kChunk = 256;

// Predictions and (optionally) standard-error factors for count points.
// Returns 0, kFitPredictMemory, kFitPredictColumns or kFitOverflow.
// Entries above this make the quadratic forms of a standard-error factor
// overflow (their squares, scaled by up to 1/nu and summed over the design).
constexpr double kLargestSquarable = 1e140;

int predict_core(RunState* rs, const double* x, const double* par, int count, double* pred,
                 double* se, double nu) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  const int d = rs->d;
  const int n_parcols = rs->n_par_const + rs->n_par_vary;
  const bool weighted = rs->has_replicates || rs->has_freq;
  if (count <= 0) return 0;

  const bool partial = rs->n_par_vary > 0;
  const int64_t chunk = count < kChunk ? count : kChunk;
  const int64_t doubles = chunk * p + chunk * n +
                          (se ? chunk * n + chunk * q + 2 * int64_t{p} + q + n : 0) +
                          (partial ? chunk * n_parcols : 0);
  double* block = static_cast<double*>(fit_scratch(rs, 8 * doubles));
  int32_t* start = static_cast<int32_t*>(fit_scratch(rs, 4 * int64_t{d > 0 ? d : 1}));
  if (block == nullptr || start == nullptr) {
    fit_release(rs, block);
    fit_release(rs, start);
    return kFitPredictMemory;
  }
  double* tstar = block;
  double* kstar = tstar + chunk * p;
  double* e = kstar + chunk * n;
  double* tmp = e + chunk * n;     // p values
  double* gv = tmp + p;            // p values
  double* fq = gv + p;             // q values
  double* lv = fq + q;             // chunk x q: evecs^T (Q^T k~_i)_{p..}
  double* qwork = lv + chunk * q;  // n values
  // The partial fit orders its parametric columns constant first.
  double* par_ordered = partial ? block + doubles - chunk * n_parcols : nullptr;
  const double* coef = rs->coef;
  int rc = 0;

  for (int first = 0; first < count && rc == 0; first += static_cast<int>(chunk)) {
    const int c = count - first < chunk ? count - first : static_cast<int>(chunk);
    const double* xc = x + static_cast<int64_t>(first) * d;
    const double* pc = par ? par + static_cast<int64_t>(first) * n_parcols : nullptr;
    if (pc && par_ordered) {
      for (int i = 0; i < c; ++i) {
        const double* src = pc + static_cast<int64_t>(i) * n_parcols;
        double* dst = par_ordered + static_cast<int64_t>(i) * n_parcols;
        int o = 0;
        for (int k = 0; k < n_parcols; ++k)
          if (!rs->par_vary_flag[k]) dst[o++] = src[k];
        for (int k = 0; k < n_parcols; ++k)
          if (rs->par_vary_flag[k]) dst[o++] = src[k];
      }
      pc = par_ordered;
    }
    // 1. Null-space rows of the points.
    const int t_rc = build_null_space_matrix(rs->m_order, c, d, xc, pc, n_parcols, rs->n_poly,
                                             tstar, 0, start, rs->centre);
    if (t_rc != 0) {
      rc = t_rc == -1 ? kFitPredictMemory : t_rc == 1 ? kFitPredictColumns : kFitOverflow;
      break;
    }
    // 2. Semi-kernel between the points and the design points. An overflow
    // here is refused too: the entries would not be usable.
    if (semi_kernel_matrix(rs->m_order, c, d, xc, n, rs->x_work, kstar) != 0) {
      rc = kFitOverflow;
      break;
    }
    // 3. Predictions.
    for (int i = 0; i < c; ++i) {
      const double* ti = tstar + static_cast<int64_t>(i) * p;
      const double* ki = kstar + static_cast<int64_t>(i) * n;
      double f = 0.0;
      for (int j = 0; j < p; ++j) f += ti[j] * coef[j];
      double g = 0.0;
      for (int k = 0; k < n; ++k) g += ki[k] * coef[p + k];
      pred[first + i] = f + g;
    }
    if (!se) continue;
    if (partial) {
      if (partial_se_factors(rs->partial, rs, tstar, kstar, c, se + first) != 0)
        rc = kFitPredictMemory;
      continue;
    }
    // 4. Standard-error factors.
    if (weighted) {
      for (int i = 0; i < c; ++i) {
        double* ki = kstar + static_cast<int64_t>(i) * n;
        for (int k = 0; k < n; ++k) ki[k] *= rs->sqrt_w[k];
      }
    }
    // e_i = Q^T k~_i for every point of the block, then L_i = evecs^T (e_i)_{p..}
    // for all of them in one matrix product.
    std::memcpy(e, kstar, sizeof(double) * static_cast<size_t>(c) * n);
    qr_apply_qt(5, n, p, c, p, n, rs->t_qr, e, qwork);
    gemm_rows(false, false, c, q, q, 1.0, e + p, n, rs->evecs, n, 0.0, lv, q);
    for (int i = 0; i < c; ++i) {
      const double* ti = tstar + static_cast<int64_t>(i) * p;
      const double* ei = e + static_cast<int64_t>(i) * n;
      const double* li = lv + static_cast<int64_t>(i) * q;
      // A point so far from the data that the squares below would overflow
      // has no standard error (a negative factor says so to the writers).
      double big = 0.0;
      for (int k = 0; k < p; ++k) big = std::fmax(big, std::fabs(ei[k]));
      for (int k = 0; k < q; ++k) big = std::fmax(big, std::fabs(li[k]));
      for (int a = 0; a < p; ++a) big = std::fmax(big, std::fabs(ti[a]));
      if (!(big <= kLargestSquarable)) {
        se[first + i] = -1.0;
        continue;
      }
      // k~^T u = sum over all q components of L_j^2/(s_j^2 + nu).
      const double kuk = weighted_dot(li, li, rs->svals, nu, q);
      // F = evecs diag(1/(s^2+nu)) L, and B12 F = (B12 evecs) diag(1/(s^2+nu)) L.
      for (int j = 0; j < q; ++j) fq[j] = li[j] / (rs->svals[j] * rs->svals[j] + nu);
      for (int a = 0; a < p; ++a) {
        const double* g1 = rs->b12_evecs + static_cast<int64_t>(a) * q;
        double sum = 0.0;
        for (int j = 0; j < q; ++j) sum += g1[j] * fq[j];
        tmp[a] = ei[a] - sum;
      }
      // w = R^-1 (e1 - B12 F).
      tri_solve_upper(p, 1, p, 1, 1, rs->t_qr, tmp, tmp, rs->rdiag_t);
      // t^T G t and t^T w.
      double tgt = 0.0;
      for (int a = 0; a < p; ++a) {
        const double* grow = rs->post_null + static_cast<int64_t>(a) * p;
        double sum = 0.0;
        for (int b = 0; b < p; ++b) sum += grow[b] * ti[b];
        gv[a] = sum;
        tgt += ti[a] * sum;
      }
      double tw = 0.0;
      for (int a = 0; a < p; ++a) tw += ti[a] * tmp[a];
      se[first + i] = (tgt - 2.0 * tw - kuk) / nu;
    }
  }
  fit_release(rs, start);
  fit_release(rs, block);
  return rc;
}

}  // namespace

void posterior_null_matrix(RunState* rs, double nu) {
  const int n = rs->n_unique;
  const int p = rs->n_null;
  const int q = n - p;
  double* h = rs->post_null;
  double* xt = rs->post_null + static_cast<int64_t>(p) * p;
  // H = B11 + nu I - G1 diag(1/(s^2 + nu)) G1^T over all q components.
  for (int a = 0; a < p; ++a) {
    const double* ga = rs->b12_evecs + static_cast<int64_t>(a) * q;
    for (int b = 0; b <= a; ++b) {
      const double* gb = rs->b12_evecs + static_cast<int64_t>(b) * q;
      double v =
          rs->b_matrix[static_cast<int64_t>(a) * n + b] - weighted_dot(ga, gb, rs->svals, nu, q);
      if (a == b) v += nu;
      h[a * p + b] = v;
      h[b * p + a] = v;
    }
  }
  // post_null = R^-1 H R^-T by two triangular solves.
  tri_solve_upper(p, p, p, p, p, rs->t_qr, h, xt, rs->rdiag_t);
  tri_solve_upper(p, p, p, p, p, rs->t_qr, xt, h, rs->rdiag_t);
}

int predict_points(RunState* rs) {
  const bool want_se = rs->pred_want_se && rs->pred_se_out && rs->need_posterior &&
                       (rs->n_par_vary == 0 || rs->partial != nullptr);
  return predict_core(rs, rs->pred_x, rs->pred_par, rs->n_pred, rs->pred_out,
                      want_se ? rs->pred_se_out : nullptr, rs->n_lambda);
}

int predict_grid(RunState* rs, double nu, double* pred, double* se, int n_points) {
  const bool use_se = se != nullptr && rs->n_par_vary == 0;
  const int rc =
      predict_core(rs, rs->grid_x, rs->grid_z, n_points, pred, use_se ? se : nullptr, nu);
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
