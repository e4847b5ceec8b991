// Whole fits of a BY group, checked against an independent dense solve of the
// same penalised problem: the bordered system
//   [K + nu W^-1   T] [c]   [ybar]
//   [T^T           0] [d] = [0   ]
// on the distinct design points (W the FREQ sums, ybar the weighted means),
// solved by Gauss-Jordan elimination with partial pivoting in long double.
#include "fit/fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "driver/steps.h"
#include "tests/support/test_host.h"

namespace {

using LD = long double;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Reference computation
// ---------------------------------------------------------------------------

LD kernel(int m, int d, LD r2) {
  if (r2 < 1.110223024625157e-13L) return 0;
  const LD pi = 3.1415926L;
  LD fact_m1 = 1;
  for (int i = 2; i < m; ++i) fact_m1 *= i;
  if (d % 2 == 1) {
    // Gamma(1/2 - k) = Gamma(1/2) / prod_{i=1..k} (1/2 - i), d/2 - m = 1/2 - k.
    const int k = m - (d - 1) / 2;
    LD g = std::sqrt(pi);
    for (int i = 1; i <= k; ++i) g /= (0.5L - i);
    return g / (std::pow(2.0L, 2 * m) * std::pow(pi, d / 2.0L) * fact_m1) *
           std::pow(r2, m - d / 2.0L);
  }
  LD fact_h = 1;
  for (int i = 2; i <= m - d / 2; ++i) fact_h *= i;
  const LD sign = ((m + 1 + d / 2) % 2 == 0) ? 1 : -1;
  return sign / (std::pow(2.0L, 2 * m - 1) * std::pow(pi, d / 2.0L) * fact_m1 * fact_h) *
         std::pow(r2, m - d / 2) * 0.5L * std::log(r2);
}

// Monomials of degree < m (m <= 4): 1, x_i, x_i x_j (i <= j), x_i x_j x_k
// (i <= j <= k).
std::vector<LD> monomials(int m, int d, const LD* x) {
  std::vector<LD> t{1};
  if (m >= 2)
    for (int i = 0; i < d; ++i) t.push_back(x[i]);
  if (m >= 3)
    for (int i = 0; i < d; ++i)
      for (int j = i; j < d; ++j) t.push_back(x[i] * x[j]);
  if (m >= 4)
    for (int i = 0; i < d; ++i)
      for (int j = i; j < d; ++j)
        for (int k = j; k < d; ++k) t.push_back(x[i] * x[j] * x[k]);
  return t;
}

// Inverse of a dense matrix by Gauss-Jordan with partial pivoting (long
// double, or quadruple precision for the worst-conditioned designs).
template <class T>
std::vector<T> invert(std::vector<T> a, int n) {
  auto mag = [](T x) { return x < 0 ? -x : x; };
  std::vector<T> inv(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int r = col + 1; r < n; ++r)
      if (mag(a[r * n + col]) > mag(a[piv * n + col])) piv = r;
    for (int k = 0; k < n; ++k) {
      std::swap(a[col * n + k], a[piv * n + k]);
      std::swap(inv[col * n + k], inv[piv * n + k]);
    }
    const T p = a[col * n + col];
    for (int k = 0; k < n; ++k) {
      a[col * n + k] /= p;
      inv[col * n + k] /= p;
    }
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const T f = a[r * n + col];
      if (f == 0) continue;
      for (int k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[col * n + k];
        inv[r * n + k] -= f * inv[col * n + k];
      }
    }
  }
  return inv;
}

struct Rows {
  int d = 1, m = 2, n_par = 0, n_dep = 1;
  std::vector<double> x, par, freq, y;  // y: rows x n_dep, NaN = missing
  double dist = 0;
  int n() const { return static_cast<int>(x.size()) / d; }
};

struct Direct {
  int n = 0, p = 0, d = 0, m = 0, n_par = 0;
  LD nu = 0, n_total = 0, trace = 0, rss = 0, v = 0, pen = 0, pe = 0;
  std::vector<LD> pts, w, c, dcoef, tmat, kmat;
  std::vector<double> fitted, hat;  // per used row, in input order
  std::vector<int> used;            // input rows of the dependent

  LD predict(const double* xs, const double* ps) const {
    std::vector<LD> xl(xs, xs + d);
    std::vector<LD> t = monomials(m, d, xl.data());
    for (int k = 0; k < n_par; ++k) t.push_back(ps[k]);
    LD f = 0;
    for (int j = 0; j < p; ++j) f += t[j] * dcoef[j];
    for (int k = 0; k < n; ++k) {
      LD r2 = 0;
      for (int j = 0; j < d; ++j) r2 += (xl[j] - pts[k * d + j]) * (xl[j] - pts[k * d + j]);
      f += kernel(m, d, r2) * c[k];
    }
    return f;
  }

  // Posterior variance factor from its defining formula (weighted quantities).
  LD se_factor(const double* xs, const double* ps) const {
    std::vector<LD> xl(xs, xs + d);
    std::vector<LD> t = monomials(m, d, xl.data());
    for (int k = 0; k < n_par; ++k) t.push_back(ps[k]);
    std::vector<LD> kt(n), mm(n * n);
    for (int k = 0; k < n; ++k) {
      LD r2 = 0;
      for (int j = 0; j < d; ++j) r2 += (xl[j] - pts[k * d + j]) * (xl[j] - pts[k * d + j]);
      kt[k] = kernel(m, d, r2) * std::sqrt(w[k]);
      for (int j = 0; j < n; ++j)
        mm[k * n + j] = kmat[k * n + j] * std::sqrt(w[k] * w[j]) + (k == j ? nu : 0);
    }
    const std::vector<LD> mi = invert(mm, n);
    std::vector<LD> tt(n * p);  // T~
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < p; ++j) tt[k * p + j] = tmat[k * p + j] * std::sqrt(w[k]);
    std::vector<LD> mit(n * p, 0), mik(n, 0);  // M^-1 T~, M^-1 k~
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        for (int j = 0; j < p; ++j) mit[a * p + j] += mi[a * n + b] * tt[b * p + j];
        mik[a] += mi[a * n + b] * kt[b];
      }
    std::vector<LD> h(p * p, 0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        for (int k = 0; k < n; ++k) h[i * p + j] += tt[k * p + i] * mit[k * p + j];
    const std::vector<LD> g = invert(h, p);
    std::vector<LD> ttmk(p, 0);  // T~^T M^-1 k~
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < n; ++k) ttmk[j] += mit[k * p + j] * kt[k];
    LD tgt = 0, tgm = 0, kmk = 0, kmtgtmk = 0;
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        tgt += t[i] * g[i * p + j] * t[j];
        tgm += t[i] * g[i * p + j] * ttmk[j];
        kmtgtmk += ttmk[i] * g[i * p + j] * ttmk[j];
      }
    for (int k = 0; k < n; ++k) kmk += kt[k] * mik[k];
    return (tgt - 2 * tgm - (kmk - kmtgtmk)) / nu;
  }
};

Direct direct_fit(const Rows& rw, int dep, LD nu) {
  Direct r;
  r.d = rw.d;
  r.m = rw.m;
  r.n_par = rw.n_par;
  r.nu = nu;
  const int d = rw.d;
  for (int i = 0; i < rw.n(); ++i)
    if (!std::isnan(rw.y[i * rw.n_dep + dep])) r.used.push_back(i);
  std::vector<int> order = r.used;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    for (int k = 0; k < d; ++k)
      if (rw.x[a * d + k] != rw.x[b * d + k]) return rw.x[a * d + k] < rw.x[b * d + k];
    return false;
  });
  // Groups measured from their first row.
  std::vector<int> group_of(rw.n(), -1), first;
  for (int idx : order) {
    bool member = !first.empty();
    if (member) {
      const int g = first.back();
      for (int k = 0; k < d; ++k)
        if (std::fabs(rw.x[g * d + k] - rw.x[idx * d + k]) > rw.dist / 2) member = false;
    }
    if (!member) first.push_back(idx);
    group_of[idx] = static_cast<int>(first.size()) - 1;
  }
  const int n = static_cast<int>(first.size());
  r.n = n;
  std::vector<LD> ybar(n, 0);
  r.w.assign(n, 0);
  for (int idx : r.used) {
    const LD f = rw.freq.empty() ? 1 : rw.freq[idx];
    r.w[group_of[idx]] += f;
    ybar[group_of[idx]] += f * rw.y[idx * rw.n_dep + dep];
    r.n_total += f;
  }
  for (int k = 0; k < n; ++k) ybar[k] /= r.w[k];
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < d; ++j) r.pts.push_back(rw.x[first[k] * d + j]);
  for (int k = 0; k < n; ++k) {
    std::vector<LD> t = monomials(rw.m, d, &r.pts[k * d]);
    for (int j = 0; j < rw.n_par; ++j) t.push_back(rw.par[first[k] * rw.n_par + j]);
    r.p = static_cast<int>(t.size());
    r.tmat.insert(r.tmat.end(), t.begin(), t.end());
  }
  const int p = r.p, s = n + p;
  r.kmat.assign(n * n, 0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      LD r2 = 0;
      for (int j = 0; j < d; ++j)
        r2 += (r.pts[a * d + j] - r.pts[b * d + j]) * (r.pts[a * d + j] - r.pts[b * d + j]);
      r.kmat[a * n + b] = kernel(rw.m, d, r2);
    }
  std::vector<LD> big(s * s, 0);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) big[a * s + b] = r.kmat[a * n + b];
    big[a * s + a] += nu / r.w[a];
    for (int j = 0; j < p; ++j) big[a * s + n + j] = big[(n + j) * s + a] = r.tmat[a * p + j];
  }
  const std::vector<LD> inv = invert(big, s);
  r.c.assign(n, 0);
  r.dcoef.assign(p, 0);
  for (int a = 0; a < s; ++a) {
    LD v = 0;
    for (int b = 0; b < n; ++b) v += inv[a * s + b] * ybar[b];
    if (a < n)
      r.c[a] = v;
    else
      r.dcoef[a - n] = v;
  }
  std::vector<LD> fk(n), skk(n);
  LD sum_s = 0;
  for (int k = 0; k < n; ++k) {
    fk[k] = ybar[k] - nu * r.c[k] / r.w[k];
    skk[k] = 1 - nu * inv[k * s + k] / r.w[k];
    sum_s += skk[k];
  }
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) r.pen += r.c[a] * r.kmat[a * n + b] * r.c[b];
  for (int idx : r.used) {
    const int k = group_of[idx];
    const LD f = rw.freq.empty() ? 1 : rw.freq[idx];
    const LD e = rw.y[idx * rw.n_dep + dep] - fk[k];
    r.rss += f * e * e;
    const LD ed = rw.y[idx * rw.n_dep + dep] - ybar[k];
    r.pe += f * ed * ed;
    r.fitted.push_back(static_cast<double>(fk[k]));
    r.hat.push_back(static_cast<double>(skk[k] / r.w[k]));
  }
  r.trace = r.n_total - sum_s;
  r.v = r.n_total * r.rss / (r.trace * r.trace);
  return r;
}

// The same penalised problem written row by row, without merging: every row
// (repeated FREQ times) has its own kernel row, and the null-space matrix
// holds every parametric column,
//   [K + nu I   T] [c]   [y]
//   [T^T        0] [d] = [0]
// over the N expanded rows. Fitted values y - nu c, hat diagonal
// 1 - nu (K + nu I ...)^-1_ii; reported per row by its first copy.
// Rows merged by DISTANCE= take the coordinates of their group's first row
// in sorted order.
std::vector<double> merged_coordinates(const Rows& rw) {
  const int d = rw.d;
  std::vector<int> order(rw.n());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    for (int k = 0; k < d; ++k)
      if (rw.x[a * d + k] != rw.x[b * d + k]) return rw.x[a * d + k] < rw.x[b * d + k];
    return false;
  });
  std::vector<double> x = rw.x;
  int g = -1;
  for (int idx : order) {
    bool member = g >= 0;
    for (int k = 0; member && k < d; ++k)
      member = std::fabs(rw.x[g * d + k] - rw.x[idx * d + k]) <= rw.dist / 2;
    if (!member) g = idx;
    for (int k = 0; k < d; ++k) x[idx * d + k] = rw.x[g * d + k];
  }
  return x;
}

Direct direct_rows(const Rows& rw, int dep, LD nu) {
  const std::vector<double> xm = merged_coordinates(rw);
  Direct r;
  r.d = rw.d;
  r.m = rw.m;
  r.n_par = rw.n_par;
  r.nu = nu;
  const int d = rw.d;
  std::vector<LD> y;
  std::vector<int> first;
  for (int i = 0; i < rw.n(); ++i) {
    if (std::isnan(rw.y[i * rw.n_dep + dep])) continue;
    r.used.push_back(i);
    first.push_back(static_cast<int>(y.size()));
    const int reps = rw.freq.empty() ? 1 : static_cast<int>(rw.freq[i]);
    for (int c = 0; c < reps; ++c) {
      y.push_back(rw.y[i * rw.n_dep + dep]);
      for (int j = 0; j < d; ++j) r.pts.push_back(xm[i * d + j]);
      std::vector<LD> t = monomials(rw.m, d, &r.pts[r.pts.size() - d]);
      for (int j = 0; j < rw.n_par; ++j) t.push_back(rw.par[i * rw.n_par + j]);
      r.p = static_cast<int>(t.size());
      r.tmat.insert(r.tmat.end(), t.begin(), t.end());
    }
  }
  const int n = static_cast<int>(y.size()), p = r.p, s = n + p;
  r.n = n;
  r.n_total = n;
  r.w.assign(n, 1);
  r.kmat.assign(n * n, 0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      LD r2 = 0;
      for (int j = 0; j < d; ++j)
        r2 += (r.pts[a * d + j] - r.pts[b * d + j]) * (r.pts[a * d + j] - r.pts[b * d + j]);
      r.kmat[a * n + b] = kernel(rw.m, d, r2);
    }
  std::vector<LD> big(s * s, 0);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) big[a * s + b] = r.kmat[a * n + b];
    big[a * s + a] += nu;
    for (int j = 0; j < p; ++j) big[a * s + n + j] = big[(n + j) * s + a] = r.tmat[a * p + j];
  }
  const std::vector<LD> inv = invert(big, s);
  r.c.assign(n, 0);
  r.dcoef.assign(p, 0);
  for (int a = 0; a < s; ++a) {
    LD v = 0;
    for (int b = 0; b < n; ++b) v += inv[a * s + b] * y[b];
    (a < n ? r.c[a] : r.dcoef[a - n]) = v;
  }
  LD sum_s = 0;
  for (int a = 0; a < n; ++a) {
    r.rss += nu * r.c[a] * nu * r.c[a];
    sum_s += 1 - nu * inv[a * s + a];
    for (int b = 0; b < n; ++b) r.pen += r.c[a] * r.kmat[a * n + b] * r.c[b];
  }
  for (int f : first) {
    r.fitted.push_back(static_cast<double>(y[f] - nu * r.c[f]));
    r.hat.push_back(static_cast<double>(1 - nu * inv[f * s + f]));
  }
  r.trace = n - sum_s;
  r.v = n * r.rss / (r.trace * r.trace);
  return r;
}

// ---------------------------------------------------------------------------
// Running the fit through a test host
// ---------------------------------------------------------------------------

struct Options {
  bool fixed = false;
  double log_nl = 0;
  double df = -1;
  bool range = false;
  double range_lo = 0, range_hi = 0;
  std::vector<double> log_list;
  std::vector<double> lambda_list;  // LAMBDA= values (used when log_list is empty)
  std::vector<double> score_x, score_par;
  bool score_se = false;
  bool stderr_out = true;
  bool factored = false;      // take the factored route at any size where it applies
  int band_kd = 0;            // its band width in place of the fit's choice
  bool fits_by_list = false;  // fitted values at the list entries
  bool grid = false;          // predictions on the fit plot's grid
  bool dense = false;         // the dense route also with one smoothing variable
  int route = 0;              // 0 by size, 1 EXACT, 2 CERTIFIED
  int certified_basis = 0;    // eigenpairs the certified route may hold (0: its cap)
  int criterion = 0;          // SELECT=: 0 GCV, 1 ML, 2 REML
};

struct FitOut {
  int rc = -1;
  std::vector<double> fitted, hat, stats, crit, coef, score_pred, score_se, trial_x, trial_v;
  std::vector<double> sigma_list;         // sigma at the list entries (dependent 0)
  std::vector<double> grid_x, grid_pred;  // the grid's points and predictions (dependent 0)
  std::vector<double> fits_by_list;       // fitted values per list entry (dependent 0)
  std::vector<int> counts, trials, status;
  std::vector<std::vector<double>> notfit_pred, notfit_se;
  int n_unique = 0, n_null = 0;
  int lambda_slots = 0;
  bool has_hat = false;   // the fit set up a hat diagonal
  bool factored = false;  // the last design took the factored route
  double n_lambda = 0, gcv = 0;
};

FitOut run_fit(vmh::TestHost& host, const Rows& rw, const Options& o) {
  auto rs_owner = std::make_unique<vm::RunState>();
  vm::RunState* rs = rs_owner.get();
  const int d = rw.d, n_dep = rw.n_dep, n_par = rw.n_par;
  // Group arrays as observation reading leaves them.
  std::vector<double> x, par, freq, resp;
  std::vector<int32_t> dep_missing, miss_count(n_dep, 0);
  std::vector<std::vector<double>> nf_x(n_dep), nf_par(n_dep);
  FitOut out;
  out.notfit_pred.resize(n_dep);
  out.notfit_se.resize(n_dep);
  bool per_dep = false, any_missing = false;
  for (int i = 0; i < rw.n(); ++i) {
    int missing = 0;
    for (int k = 0; k < n_dep; ++k) missing += std::isnan(rw.y[i * n_dep + k]);
    for (int k = 0; k < n_dep; ++k) {
      if (!std::isnan(rw.y[i * n_dep + k])) continue;
      any_missing = true;
      ++miss_count[k];
      for (int j = 0; j < d; ++j) nf_x[k].push_back(rw.x[i * d + j]);
      for (int j = 0; j < n_par; ++j) nf_par[k].push_back(rw.par[i * n_par + j]);
    }
    if (missing == n_dep) continue;
    if (missing > 0) per_dep = true;
    for (int j = 0; j < d; ++j) x.push_back(rw.x[i * d + j]);
    for (int j = 0; j < n_par; ++j) par.push_back(rw.par[i * n_par + j]);
    if (!rw.freq.empty()) freq.push_back(rw.freq[i]);
    for (int k = 0; k < n_dep; ++k) {
      resp.push_back(rw.y[i * n_dep + k]);
      dep_missing.push_back(std::isnan(rw.y[i * n_dep + k]) ? 1 : 0);
    }
  }
  const int rows = static_cast<int>(x.size()) / d;
  par.resize(std::max<size_t>(par.size(), 1));
  freq.resize(std::max<size_t>(freq.size(), 1));
  out.fitted.assign(rows * n_dep, kNaN);
  out.hat.assign(rows * n_dep, kNaN);
  out.stats.assign(vm::kFitStatRows * n_dep, 0);
  out.counts.assign(5 * n_dep, 0);
  out.trials.assign(n_dep, 0);
  const int slots = static_cast<int>(std::max(o.log_list.size(), o.lambda_list.size()));
  out.crit.assign(std::max(1, slots * n_dep), 0);
  std::vector<double*> nfx(n_dep), nfp(n_dep), nfpred(n_dep), nfse(n_dep);
  for (int k = 0; k < n_dep; ++k) {
    out.notfit_pred[k].assign(std::max(1, miss_count[k]), kNaN);
    out.notfit_se[k].assign(std::max(1, miss_count[k]), kNaN);
    nfx[k] = nf_x[k].data();
    nfp[k] = nf_par[k].data();
    nfpred[k] = out.notfit_pred[k].data();
    nfse[k] = out.notfit_se[k].data();
  }
  // SCORE request.
  const int n_score_pts = static_cast<int>(o.score_x.size()) / d;
  std::vector<double> s_pred(std::max(1, n_score_pts * n_dep), kNaN), s_se(s_pred.size(), kNaN);
  std::vector<double> s_x = o.score_x, s_par = o.score_par;
  s_par.resize(std::max<size_t>(s_par.size(), 1));
  double* sx_ptr = s_x.data();
  double* sp_ptr = s_par.data();
  double* spred_ptr = s_pred.data();
  double* sse_ptr = s_se.data();
  int32_t s_count = n_score_pts, s_status = 0;
  uint8_t s_need = o.score_se, s_nomatch = 1;
  std::vector<double> log_list = o.log_list;
  std::vector<double> lambda_list = o.lambda_list;

  rs->n_dep = n_dep;
  rs->n_par = n_par;
  rs->n_smooth = d;
  rs->d = d;
  rs->m_order = rw.m;
  rs->has_freq = !rw.freq.empty();
  rs->distance = rw.dist;
  rs->df_target = o.df;
  rs->has_df = o.df > 0;
  rs->has_log_lambda0 = o.fixed;
  rs->log_lambda0 = o.log_nl;
  rs->has_range = o.range;
  rs->range_lo = o.range_lo;
  rs->range_hi = o.range_hi;
  rs->has_log_lambda_list = !log_list.empty();
  rs->n_log_lambda_list = static_cast<int>(log_list.size());
  rs->log_lambda_list = log_list.data();
  rs->has_lambda_list = !lambda_list.empty();
  rs->n_lambda_list = static_cast<int>(lambda_list.size());
  rs->lambda_list = lambda_list.data();
  rs->out_need_stderr = o.stderr_out;
  rs->search_budget = 50;
  rs->factored_min_order = o.factored ? 1 : 0;
  rs->factored_band_kd = o.band_kd;
  rs->certified_basis_max = o.certified_basis;
  rs->dense_only = o.dense;
  rs->fit_route = static_cast<uint8_t>(o.route);
  rs->criterion = static_cast<uint8_t>(o.criterion);
  rs->graphics_on = 1;
  rs->plot_criterion = 1;
  rs->plot_fitpanel_clm = 1;  // sigma at the list entries
  rs->plot_rbys = o.fits_by_list;
  // The grid spans the rows' ranges, as observation reading leaves them.
  std::vector<double> lo(d, HUGE_VAL), hi(d, -HUGE_VAL);
  for (size_t i = 0; i < x.size(); ++i) {
    lo[i % d] = std::min(lo[i % d], x[i]);
    hi[i % d] = std::max(hi[i % d], x[i]);
  }
  if (o.grid) {
    rs->plot_fit = 1;
    rs->plot_grid_points = d == 1 && n_par == 0 ? 201 : 2601;
    rs->smooth_min = lo.data();
    rs->smooth_max = hi.data();
  }
  rs->n_obs_group = rw.n();
  rs->n_obs_used = rows;
  rs->x_saved = x.data();
  rs->par_work = par.data();
  rs->freq = freq.data();
  rs->response = resp.data();
  rs->dep_missing = dep_missing.data();
  rs->dep_missing_count = miss_count.data();
  rs->any_dep_missing = any_missing;
  rs->per_dep_rows = per_dep;
  if (any_missing) {
    rs->notfit_x = nfx.data();
    rs->notfit_par = nfp.data();
    rs->notfit_pred = nfpred.data();
    rs->notfit_se = nfse.data();
  }
  if (n_score_pts > 0) {
    rs->n_score = 1;
    rs->score_x = &sx_ptr;
    rs->score_par = &sp_ptr;
    rs->score_n_points = &s_count;
    rs->score_by_status = &s_status;
    rs->score_no_by_match = &s_nomatch;
    rs->score_need_stderr = &s_need;
    rs->score_pred_out = &spred_ptr;
    rs->score_se_out = &sse_ptr;
  }

  out.rc = host.run_step([&] {
    rs->group_pool = vm::pool_create(0, 1024, 4098);
    const int rc = vm::fit_group(rs);
    // The result arrays live in the group's pool: copied out before it goes.
    auto copy = [](const auto* from, auto& to) {
      if (from) std::copy(from, from + to.size(), to.begin());
    };
    copy(rs->fitted_all, out.fitted);
    copy(rs->hat_diag_all, out.hat);
    copy(rs->fit_stats_all, out.stats);
    copy(rs->fit_counts_all, out.counts);
    copy(rs->n_trials_all, out.trials);
    copy(rs->criterion_list_all, out.crit);
    out.has_hat = rs->hat_diag_all != nullptr;
    out.factored = rs->factored != 0;
    out.lambda_slots = rs->n_lambda_slots;
    if (rs->coef) out.coef.assign(rs->coef, rs->coef + rs->n_null + rs->n_unique);
    if (rs->dep_status) out.status.assign(rs->dep_status, rs->dep_status + n_dep);
    out.n_unique = rs->n_unique;
    out.n_null = rs->n_null;
    out.n_lambda = rs->n_lambda;
    out.gcv = rs->gcv_value;
    if (rs->fitted_by_lambda && rs->fitted_by_lambda[0])
      out.fits_by_list.assign(rs->fitted_by_lambda[0],
                              rs->fitted_by_lambda[0] + static_cast<size_t>(slots) * rows);
    if (rs->grid_x && rs->grid_pred && rs->grid_pred[0]) {
      const int g = rs->plot_grid_points;
      out.grid_x.assign(rs->grid_x, rs->grid_x + static_cast<size_t>(g) * d);
      out.grid_pred.assign(rs->grid_pred[0], rs->grid_pred[0] + g);
    }
    if (rs->sigma_by_lambda && rs->sigma_by_lambda[0])
      out.sigma_list.assign(rs->sigma_by_lambda[0], rs->sigma_by_lambda[0] + slots);
    if (rs->trial_log_nlambda && rs->trial_log_nlambda[0] && rs->trial_value[0]) {
      out.trial_x.assign(rs->trial_log_nlambda[0],
                         rs->trial_log_nlambda[0] + vm::kTrialSearches * 50);
      out.trial_v.assign(rs->trial_value[0], rs->trial_value[0] + vm::kTrialSearches * 50);
    }
    vm::pool_destroy(rs->group_pool);
    vm::step_end(rc, 0);
  });
  out.score_pred = s_pred;
  out.score_se = s_se;
  return out;
}

Rows random_rows(int d, int m, int n, unsigned seed, int n_dep = 1) {
  Rows r;
  r.d = d;
  r.m = m;
  r.n_dep = n_dep;
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> e(0.0, 0.1);
  for (int i = 0; i < n * d; ++i) r.x.push_back(u(g));
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n_dep; ++k) {
      double f = 0;
      for (int j = 0; j < d; ++j) f += std::sin(3.0 * r.x[i * d + j] + k);
      r.y.push_back(f + e(g));
    }
  return r;
}

void expect_rel(double got, LD want, double tol, const char* what) {
  EXPECT_NEAR(got, static_cast<double>(want), tol * (1e-3 + std::fabs(static_cast<double>(want))))
      << what;
}

// Compares dependent dep of a fit at nu with the reference.
void compare(const FitOut& f, const Rows& rw, int dep, LD nu, double tol, bool per_dep = false) {
  const Direct ref = direct_fit(rw, dep, nu);
  // Fitted values and hat diagonal per row (per-dependent fits keep their own
  // rows at the top of the column).
  std::vector<int> kept;  // input rows with at least one dependent present
  for (int i = 0; i < rw.n(); ++i) {
    bool any = false;
    for (int k = 0; k < rw.n_dep; ++k) any = any || !std::isnan(rw.y[i * rw.n_dep + k]);
    if (any) kept.push_back(i);
  }
  for (size_t u = 0; u < ref.used.size(); ++u) {
    const int row =
        per_dep ? static_cast<int>(u)
                : static_cast<int>(std::find(kept.begin(), kept.end(), ref.used[u]) - kept.begin());
    expect_rel(f.fitted[row * rw.n_dep + dep], ref.fitted[u], tol, "fitted");
    expect_rel(f.hat[row * rw.n_dep + dep], ref.hat[u], tol, "hat");
  }
  expect_rel(f.stats[2 * rw.n_dep + dep], ref.rss, tol, "rss");
  expect_rel(f.stats[3 * rw.n_dep + dep], ref.trace, tol, "trace");
  expect_rel(f.stats[1 * rw.n_dep + dep], ref.pen, 1e3 * tol, "penalty");
  expect_rel(f.stats[4 * rw.n_dep + dep], ref.pe, tol, "pure error");
  EXPECT_EQ(f.counts[3 * rw.n_dep + dep], ref.n);
  EXPECT_EQ(f.counts[2 * rw.n_dep + dep], ref.p);
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

class FitTest : public ::testing::Test {
 protected:
  vmh::TestHost host_;
};

// Fixed smoothing values over a table of designs: fitted values, hat diagonal,
// RSS, tr(I - A), penalty, coefficients and the GCV value against the reference.
TEST_F(FitTest, FixedLambdaMatchesDirectSolve) {
  struct Case {
    const char* name;
    int d, m, n;
    bool replicates, freq;
    int n_par;
    double dist;
  } cases[] = {
      {"d1m2", 1, 2, 25, false, false, 0, 0},
      {"d2m2", 2, 2, 30, false, false, 0, 0},
      {"d3m2", 3, 2, 30, false, false, 0, 0},
      {"d2m3", 2, 3, 30, false, false, 0, 0},
      {"d1m3", 1, 3, 20, false, false, 0, 0},
      {"d2m2 replicates", 2, 2, 30, true, false, 0, 0},
      {"d2m2 freq", 2, 2, 25, false, true, 0, 0},
      {"d1m2 replicates freq", 1, 2, 25, true, true, 0, 0},
      {"d2m2 parametric", 2, 2, 30, false, false, 1, 0},
      {"d1m2 parametric replicates", 1, 2, 30, true, false, 2, 0},
  };
  for (const Case& c : cases) {
    Rows rw = random_rows(c.d, c.m, c.n, 7 + c.d * 10 + c.m);
    std::mt19937 g(99);
    if (c.replicates) {  // every fourth row repeats an earlier point
      for (int i = 4; i < c.n; i += 4)
        for (int j = 0; j < c.d; ++j) rw.x[i * c.d + j] = rw.x[(i - 3) * c.d + j];
    }
    if (c.freq)
      for (int i = 0; i < c.n; ++i) rw.freq.push_back(1 + i % 3);
    rw.n_par = c.n_par;
    for (int i = 0; i < c.n; ++i)
      for (int k = 0; k < c.n_par; ++k) {
        // Constant within replicate groups: a function of the point.
        double v = std::cos(5.0 * rw.x[i * c.d] + k);
        rw.par.push_back(v);
        rw.y[i] += 0.5 * v;
      }
    for (double x : {-3.0, -1.5, 0.0}) {
      SCOPED_TRACE(std::string(c.name) + " log10(N lambda) " + std::to_string(x));
      Options o;
      o.fixed = true;
      o.log_nl = x;
      FitOut f = run_fit(host_, rw, o);
      ASSERT_EQ(f.rc, 0);
      const LD nu = std::pow(10.0L, static_cast<LD>(x));
      const Direct ref = direct_fit(rw, 0, nu);
      std::vector<int> order(rw.n());
      for (size_t u = 0; u < ref.used.size(); ++u) {
        expect_rel(f.fitted[u], ref.fitted[u], 1e-7, "fitted");
        expect_rel(f.hat[u], ref.hat[u], 1e-7, "hat");
      }
      expect_rel(f.stats[0], nu / ref.n_total, 1e-12, "lambda");
      expect_rel(f.stats[2], ref.rss, 1e-7, "rss");
      expect_rel(f.stats[3], ref.trace, 1e-7, "trace");
      expect_rel(f.stats[1], ref.pen, 1e-6, "penalty");
      expect_rel(f.stats[4], ref.pe, 1e-9, "pure error");
      expect_rel(f.gcv, ref.v, 1e-7, "gcv");
      ASSERT_EQ(f.n_unique, ref.n);
      ASSERT_EQ(f.n_null, ref.p);
      EXPECT_EQ(f.counts[0], ref.n - ref.p);
      EXPECT_EQ(f.counts[1], ref.n + ref.p);
      // Coefficients: null-space part, then the kernel part per sorted point.
      const double cscale = std::fabs(static_cast<double>(*std::max_element(
          ref.c.begin(), ref.c.end(), [](LD a, LD b) { return std::fabs(a) < std::fabs(b); })));
      for (int j = 0; j < ref.p; ++j)
        EXPECT_NEAR(f.coef[j], (double)ref.dcoef[j], 1e-6 * (1 + std::fabs((double)ref.dcoef[j])));
      for (int k = 0; k < ref.n; ++k)
        EXPECT_NEAR(f.coef[ref.p + k], (double)ref.c[k], 1e-7 * cscale);
      // No search path is recorded with a fixed value.
      for (double t : f.trial_x) EXPECT_EQ(t, 0.0);
    }
  }
}

// The GCV choice is the minimum of V over a fine grid of log10(N lambda).
TEST_F(FitTest, GcvChoiceIsGridMinimum) {
  for (int d : {1, 2}) {
    Rows rw = random_rows(d, 2, 30, 3 + d);
    FitOut f = run_fit(host_, rw, Options{});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.trials[0], 50);
    const LD x_chosen = std::log10(static_cast<LD>(f.n_lambda));
    const LD v_chosen = direct_fit(rw, 0, f.n_lambda).v;
    expect_rel(f.gcv, v_chosen, 1e-7, "gcv at choice");
    LD best = std::numeric_limits<LD>::max(), best_x = 0;
    for (LD x = -6.9; x <= 3; x += 0.01L) {
      const LD v = direct_fit(rw, 0, std::pow(10.0L, x)).v;
      if (v < best) best = v, best_x = x;
    }
    EXPECT_LE(v_chosen, best * (1 + 1e-9)) << "d=" << d;
    EXPECT_NEAR(static_cast<double>(x_chosen), static_cast<double>(best_x), 0.02) << "d=" << d;
    // The recorded trials are (x, V) pairs of the search.
    for (int k = 0; k < 50; ++k)
      expect_rel(f.trial_v[k], direct_fit(rw, 0, std::pow(10.0L, (LD)f.trial_x[k])).v, 1e-6,
                 "trial");
  }
}

// DF= target: tr(A) of the reference at the chosen value equals the target.
TEST_F(FitTest, DegreesOfFreedomTarget) {
  Rows rw = random_rows(2, 2, 30, 11);
  for (double df : {4.5, 8.0, 15.0}) {
    Options o;
    o.df = df;
    FitOut f = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    const Direct ref = direct_fit(rw, 0, f.n_lambda);
    EXPECT_NEAR(static_cast<double>(ref.n_total - ref.trace), df, 1e-4) << df;
    EXPECT_GE(f.trials[0], 1);
  }
  // A target above the number of distinct points takes the lower end.
  Options o;
  o.df = 100;
  FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.trials[0], 1);
  EXPECT_NEAR(std::log10(f.n_lambda), std::log10(1.053671212772351e-7), 1e-12);
}

// Standard-error factors at new points against their formula; predictions
// against the reference spline; a point on a design point gets its hat value.
// A few points use the eigenvectors, many (more than twice the components) a
// triangular factor. The predictions on the fit plot's grid (in one or two
// variables) follow the reference spline too.
TEST_F(FitTest, StandardErrorFactorsAtNewPoints) {
  struct Case {
    int d, m;
    bool replicates;
    int points;  // new points besides the design point
  } cases[] = {{1, 2, false, 6}, {2, 2, true, 6},   {3, 2, false, 6},
               {2, 3, false, 6}, {1, 2, false, 60}, {2, 2, true, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "d=" << c.d << " m=" << c.m << " points " << c.points);
    Rows rw = random_rows(c.d, c.m, 25, 50 + c.d);
    if (c.replicates) {
      rw.freq.assign(25, 2.0);
      for (int j = 0; j < c.d; ++j) rw.x[5 * c.d + j] = rw.x[2 * c.d + j];
    }
    Options o;
    o.fixed = true;
    o.log_nl = -2.0;
    o.score_se = true;
    o.grid = c.d <= 2;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    for (int i = 0; i < c.points * c.d; ++i) o.score_x.push_back(u(g));
    for (int j = 0; j < c.d; ++j) o.score_x.push_back(rw.x[j]);  // the first design point
    FitOut f = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    const Direct ref = direct_fit(rw, 0, std::pow(10.0L, -2.0L));
    for (int i = 0; i <= c.points; ++i) {
      SCOPED_TRACE(i);
      expect_rel(f.score_pred[i], ref.predict(&o.score_x[i * c.d], nullptr), 1e-7, "pred");
      expect_rel(f.score_se[i], ref.se_factor(&o.score_x[i * c.d], nullptr), 1e-5, "se");
    }
    // v at a design point is its hat value a_kk / W_k.
    expect_rel(f.score_se[c.points], ref.hat[0], 1e-5, "se at design point");
    ASSERT_EQ(f.grid_pred.size(), o.grid ? c.d == 1 ? 201u : 2601u : 0u);
    for (size_t i = 0; i < f.grid_pred.size(); ++i)
      expect_rel(f.grid_pred[i], ref.predict(&f.grid_x[i * c.d], nullptr), 1e-7, "grid pred");
  }
}

// nu tiny: interpolation; nu huge: weighted least squares on the null space.
TEST_F(FitTest, LimitsOfTheSmoothingValue) {
  Rows rw = random_rows(2, 2, 20, 77);
  Options tiny;
  tiny.fixed = true;
  tiny.log_nl = -12;
  FitOut f = run_fit(host_, rw, tiny);
  ASSERT_EQ(f.rc, 0);
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(f.fitted[i], rw.y[i], 1e-6);
  Options huge;
  huge.fixed = true;
  huge.log_nl = 14;
  f = run_fit(host_, rw, huge);
  ASSERT_EQ(f.rc, 0);
  // Least-squares plane through the data by the normal equations.
  std::vector<LD> ata(9, 0), aty(3, 0);
  for (int i = 0; i < 20; ++i) {
    const LD t[3] = {1, rw.x[2 * i], rw.x[2 * i + 1]};
    for (int a = 0; a < 3; ++a) {
      aty[a] += t[a] * rw.y[i];
      for (int b = 0; b < 3; ++b) ata[a * 3 + b] += t[a] * t[b];
    }
  }
  const std::vector<LD> inv = invert(ata, 3);
  for (int i = 0; i < 20; ++i) {
    LD fit = 0;
    const LD t[3] = {1, rw.x[2 * i], rw.x[2 * i + 1]};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) fit += t[a] * inv[a * 3 + b] * aty[b];
    EXPECT_NEAR(f.fitted[i], (double)fit, 1e-6);
  }
  EXPECT_NEAR(f.stats[3], 20 - 3, 1e-6);  // tr(I - A) = N - p
}

// Several dependents: shared rows, and different missing patterns (each
// dependent on its own rows; the rows outside a fit get predictions).
TEST_F(FitTest, SeveralDependents) {
  Rows rw = random_rows(2, 2, 30, 21, 3);
  Options o;
  o.fixed = true;
  o.log_nl = -2;
  FitOut shared = run_fit(host_, rw, o);
  ASSERT_EQ(shared.rc, 0);
  for (int k = 0; k < 3; ++k) compare(shared, rw, k, std::pow(10.0L, -2.0L), 1e-7);

  // Dependent 1 misses rows 0..4, dependent 2 misses rows 10, 11; row 20 has
  // none; dependent 0 is complete except row 20.
  for (int i = 0; i < 5; ++i) rw.y[i * 3 + 1] = kNaN;
  rw.y[10 * 3 + 2] = rw.y[11 * 3 + 2] = kNaN;
  for (int k = 0; k < 3; ++k) rw.y[20 * 3 + k] = kNaN;
  o.stderr_out = true;
  FitOut per = run_fit(host_, rw, o);
  ASSERT_EQ(per.rc, 0);
  ASSERT_EQ(per.status, (std::vector<int>{0, 0, 0}));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    compare(per, rw, k, std::pow(10.0L, -2.0L), 1e-7, true);
    const Direct ref = direct_fit(rw, k, std::pow(10.0L, -2.0L));
    int j = 0;
    for (int i = 0; i < rw.n(); ++i) {
      if (!std::isnan(rw.y[i * 3 + k])) continue;
      expect_rel(per.notfit_pred[k][j], ref.predict(&rw.x[i * 2], nullptr), 1e-7, "outside pred");
      expect_rel(per.notfit_se[k][j], ref.se_factor(&rw.x[i * 2], nullptr), 1e-5, "outside se");
      ++j;
    }
  }
}

// The factored route (no eigenvectors) against the eigenvector route and the
// direct solve, over designs with replicates, FREQ, a parametric column and
// two dependents, with a GCV search, a list of values and a fixed value; the
// reduced penalty tridiagonal (the band width of these sizes) and with five
// off-diagonals (that of large ones, narrowed). Both
// routes are backward stable for B22 (errors of about q u |B22|), so they
// differ by about q u cond(B22 + nu I); for these 40-point designs at the
// values searched that is below 1e-9 relative. The GCV choice is the same to
// the search's own resolution: near its minimum V is flat to second order,
// and a rounding-level difference of V moves the minimiser by about
// sqrt(u) relative in log10(N lambda), far below 1e-5.
TEST_F(FitTest, FactoredRouteMatchesEigenvectorRoute) {
  // Standard errors at new points: the factored route solves with B + nu I
  // per point, or (from 4q points on) builds the triangular factor of
  // (B22 + nu I)^-1 from Q_B and B; the eigenvector route from 2q points.
  struct Case {
    const char* name;
    int d, m, n, n_dep, n_par;
    bool replicates, freq;
    int score_points;
    bool missing;    // dependent 1 misses rows 0..3
    bool near_pair;  // two points 1e-8 apart: a component below the factored
                     // route's floor, so the fit takes the eigenvector route
                     // after the reduction
  } cases[] = {
      {"d2m2", 2, 2, 40, 1, 0, false, false, 8, false, false},
      {"d2m2 many new points", 2, 2, 40, 1, 0, false, false, 170, false, false},
      {"d1m2 replicates freq", 1, 2, 40, 1, 0, true, true, 8, false, false},
      {"d2m2 two dependents", 2, 2, 40, 2, 0, false, false, 8, false, false},
      {"d2m2 two dependents, rows missing", 2, 2, 40, 2, 0, false, false, 8, true, false},
      {"d2m2 parametric replicates", 2, 2, 40, 1, 1, true, false, 8, false, false},
      {"d3m2", 3, 2, 40, 1, 0, false, false, 8, false, false},
      {"d2m2 near pair", 2, 2, 40, 1, 0, false, false, 8, false, true},
  };
  struct Mode {
    const char* name;
    bool fixed;
    std::vector<double> list;
  } modes[] = {{"gcv", false, {}}, {"gcv list", false, {-4.0, -2.5, -1.0}}, {"fixed", true, {}}};
  for (const Case& c : cases)
    for (int kd : {0, 5}) {
      Rows rw = random_rows(c.d, c.m, c.n, 5 + c.d, c.n_dep);
      if (c.replicates) {
        for (int i = 5; i < c.n; i += 5)
          for (int j = 0; j < c.d; ++j) rw.x[i * c.d + j] = rw.x[(i - 2) * c.d + j];
      }
      if (c.freq)
        for (int i = 0; i < c.n; ++i) rw.freq.push_back(1 + i % 2);
      rw.n_par = c.n_par;
      for (int i = 0; i < c.n; ++i)
        for (int k = 0; k < c.n_par; ++k) rw.par.push_back(std::cos(4.0 * rw.x[i * c.d] + k));
      double n_total = c.n;
      if (c.freq) n_total = std::accumulate(rw.freq.begin(), rw.freq.end(), 0.0);
      // Dependent 1 misses rows 0..3: each dependent on its own rows, with
      // predictions and standard errors at the rows it misses.
      const bool missing = c.missing;
      if (c.near_pair)
        for (int j = 0; j < c.d; ++j) rw.x[7 * c.d + j] = rw.x[3 * c.d + j] + 1e-8;
      if (missing)
        for (int i = 0; i < 4; ++i) rw.y[i * c.n_dep + 1] = kNaN;
      // Standard errors at new points (and at the first design point).
      std::vector<double> score_x, score_par;
      std::mt19937 g(17);
      std::uniform_real_distribution<double> u(-0.2, 1.2);
      for (int i = 0; i < c.score_points * c.d; ++i) score_x.push_back(u(g));
      for (int j = 0; j < c.d; ++j) score_x.push_back(rw.x[j]);
      const int n_score = c.score_points + 1;
      for (int i = 0; i < n_score; ++i)
        for (int k = 0; k < c.n_par; ++k) score_par.push_back(std::cos(4.0 * score_x[i * c.d] + k));
      for (const Mode& md : modes) {
        SCOPED_TRACE(std::string(c.name) + " " + md.name + " kd " + std::to_string(kd));
        Options o;
        o.fixed = md.fixed;
        o.log_nl = -2.0;
        o.log_list = md.list;
        o.fits_by_list = true;
        o.score_x = score_x;
        o.score_par = score_par;
        o.score_se = true;
        o.dense = true;  // the routes of the dense fit, also with one variable
        FitOut ev = run_fit(host_, rw, o);
        o.factored = true;
        o.band_kd = kd;
        FitOut fa = run_fit(host_, rw, o);
        ASSERT_EQ(ev.rc, 0);
        ASSERT_EQ(fa.rc, 0);
        EXPECT_FALSE(ev.factored);
        ASSERT_EQ(fa.factored, !c.near_pair);
        const double tol = 1e-9;
        expect_rel(std::log10(fa.n_lambda), std::log10(ev.n_lambda), 1e-5, "log10(N lambda)");
        expect_rel(fa.gcv, ev.gcv, tol, "gcv");
        for (size_t i = 0; i < ev.crit.size(); ++i) expect_rel(fa.crit[i], ev.crit[i], tol, "list");
        for (size_t i = 0; i < ev.sigma_list.size(); ++i)
          expect_rel(fa.sigma_list[i], ev.sigma_list[i], tol, "sigma list");
        ASSERT_EQ(fa.fits_by_list.size(), ev.fits_by_list.size());
        ASSERT_EQ(ev.fits_by_list.empty(), md.list.empty());
        for (size_t i = 0; i < ev.fits_by_list.size(); ++i)
          expect_rel(fa.fits_by_list[i], ev.fits_by_list[i], tol, "fitted by list entry");
        // The independent check: the direct dense solve at the factored choice.
        for (int k = 0; k < c.n_dep; ++k) {
          const LD nu = fa.stats[k] * (n_total - (missing && k == 1 ? 4 : 0));
          compare(fa, rw, k, nu, 1e-7, missing);
          const Direct ref = direct_fit(rw, k, nu);
          for (int i = 0; i < n_score; ++i) {
            const double* ps = c.n_par ? &score_par[i * c.n_par] : nullptr;
            expect_rel(fa.score_pred[i * c.n_dep + k], ref.predict(&score_x[i * c.d], ps), 1e-7,
                       "score pred");
            expect_rel(fa.score_se[i * c.n_dep + k], ref.se_factor(&score_x[i * c.d], ps), 1e-5,
                       "score se");
          }
        }
        // At one and the same value the two routes agree to rounding.
        if (!md.fixed) continue;
        for (size_t i = 0; i < ev.stats.size(); ++i)
          expect_rel(fa.stats[i], ev.stats[i], tol, "stats");
        ASSERT_EQ(fa.fitted.size(), ev.fitted.size());
        for (size_t i = 0; i < ev.fitted.size(); ++i) {
          expect_rel(fa.fitted[i], ev.fitted[i], tol, "fitted");
          expect_rel(fa.hat[i], ev.hat[i], tol, "hat");
        }
        double cscale = 0;
        for (double v : ev.coef) cscale = std::max(cscale, std::fabs(v));
        for (size_t i = 0; i < ev.coef.size(); ++i)
          EXPECT_NEAR(fa.coef[i], ev.coef[i], tol * cscale) << "coef " << i;
        for (size_t i = 0; i < ev.score_se.size(); ++i) {
          expect_rel(fa.score_pred[i], ev.score_pred[i], tol, "score pred");
          expect_rel(fa.score_se[i], ev.score_se[i], tol, "score se");
        }
        for (int i = 0; missing && i < 4; ++i) {
          expect_rel(fa.notfit_pred[1][i], ev.notfit_pred[1][i], tol, "outside pred");
          expect_rel(fa.notfit_se[1][i], ev.notfit_se[1][i], tol, "outside se");
        }
      }
    }
}

// DISTANCE= merging moves coordinates: the stored fitted values are the
// predictions at the rows' original coordinates.
TEST_F(FitTest, DistanceMergingPredictsAtOriginalCoordinates) {
  Rows rw = random_rows(1, 2, 20, 31);
  for (int i = 0; i < 20; ++i) rw.x[i] = 0.1 * (i / 2) + (i % 2) * 0.01;  // pairs 0.01 apart
  rw.dist = 0.05;
  Options o;
  o.fixed = true;
  o.log_nl = -3;
  FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  const Direct ref = direct_fit(rw, 0, std::pow(10.0L, -3.0L));
  EXPECT_EQ(ref.n, 10);
  EXPECT_EQ(f.n_unique, 10);
  for (int i = 0; i < 20; ++i)
    expect_rel(f.fitted[i], ref.predict(&rw.x[i], nullptr), 1e-7, "fitted");
  expect_rel(f.stats[2], ref.rss, 1e-7, "rss at merged points");
}

// A list of values: V at every entry; RANGE= outside the default interval.
TEST_F(FitTest, ListAndRange) {
  Rows rw = random_rows(2, 2, 25, 41);
  Options o;
  o.log_list = {-4, -2, 0};
  FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  for (int j = 0; j < 3; ++j) {
    const Direct ref = direct_fit(rw, 0, std::pow(10.0L, (LD)o.log_list[j]));
    expect_rel(f.crit[j], ref.v, 1e-7, "list");
    expect_rel(f.sigma_list[j], std::sqrt(ref.rss / ref.trace), 1e-7, "sigma at the list");
  }
  Options r = Options{};
  r.range = true;
  r.range_lo = 50;
  r.range_hi = 60;
  host_.clear_log();
  FitOut g = run_fit(host_, rw, r);
  ASSERT_EQ(g.rc, 0);
  EXPECT_TRUE(host_.issued(638, 160));
  FitOut plain = run_fit(host_, rw, Options{});
  EXPECT_DOUBLE_EQ(g.n_lambda, plain.n_lambda);
}

// The fit sets up its own result arrays: the hat diagonal only where standard
// errors are wanted, a criterion slot per entry of the list.
TEST_F(FitTest, ResultArraysFollowTheRequests) {
  struct Case {
    bool stderr_out;
    std::vector<double> log_list;
  };
  const Rows rw = random_rows(1, 2, 8, 5);
  for (const Case& c : {Case{false, {}}, Case{true, {-2, 0}}}) {
    SCOPED_TRACE(c.stderr_out);
    Options o;
    o.stderr_out = c.stderr_out;
    o.log_list = c.log_list;
    const FitOut f = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.has_hat, c.stderr_out);
    EXPECT_EQ(f.lambda_slots, static_cast<int>(c.log_list.size()));
    EXPECT_EQ(f.sigma_list.size(), c.log_list.size());
  }
}

// Bad input: each path issues its message and code.
TEST_F(FitTest, BadInputMessages) {
  struct Case {
    const char* name;
    std::function<void(Rows&)> edit;
    int msg, rc;
  } cases[] = {
      {"too few distinct points",
       [](Rows& r) {
         r.x.resize(3 * 2);
         r.y.resize(3);
       },
       47, 1012},
      {"collinear points",
       [](Rows& r) {
         for (int i = 0; i < r.n(); ++i) r.x[2 * i + 1] = 2 * r.x[2 * i];
       },
       49, 1012},
      {"kernel overflow", [](Rows& r) { r.x[0] = 1e40; }, 87, 1008},
      {"FREQ sum",
       [](Rows& r) {
         r.freq.assign(r.n(), 1.0);
         r.freq[0] = r.freq[1] = 2e9;
       },
       105, 1012},
      {"varying parametric collinear with another",
       [](Rows& r) {
         r.n_par = 2;
         for (int i = 0; i < r.n(); ++i) r.par.insert(r.par.end(), {1.0 * i, 2.0 * i});
         r.x[2] = r.x[0], r.x[3] = r.x[1];
       },
       49, 1012},
      {"constant parametric beside a varying one",
       [](Rows& r) {
         r.n_par = 2;
         for (int i = 0; i < r.n(); ++i) r.par.insert(r.par.end(), {1.0 * i, 5.0});
         r.x[2] = r.x[0], r.x[3] = r.x[1];
       },
       49, 1012},
  };
  for (const Case& c : cases) {
    Rows rw = random_rows(2, 2, 12, 61);
    c.edit(rw);
    host_.clear_log();
    FitOut f = run_fit(host_, rw, Options{});
    EXPECT_EQ(f.rc, c.rc) << c.name;
    EXPECT_TRUE(host_.issued(638, c.msg)) << c.name;
  }
  // A dependent without any row in the per-dependent driver: message 34, the
  // other dependent is fitted.
  Rows rw = random_rows(2, 2, 12, 62, 2);
  for (int i = 0; i < 12; ++i) rw.y[i * 2 + 1] = kNaN;
  rw.y[0] = kNaN;
  host_.clear_log();
  FitOut f = run_fit(host_, rw, Options{});
  EXPECT_TRUE(host_.issued(638, 34));
  EXPECT_EQ(f.status[0], 0);
  EXPECT_EQ(f.status[1], -1);
}

// An exact fit whose peak memory exceeds what the process may still take is
// refused before anything is allocated, with both figures in the message; the
// same fit under a limit above its estimate is not refused by the check.
TEST_F(FitTest, ExactFitLargerThanTheMemoryLeftIsRefused) {
  Rows rw = random_rows(2, 2, 3000, 63);
  // 3000 points: the n x n matrix alone is 69 MiB.
  const int64_t peak = vm::standard_fit_peak_bytes(3000, 3, 2, 3000, 0);
  EXPECT_GT(peak, int64_t{72} * 1000 * 1000);
  EXPECT_LT(peak, int64_t{90} * 1000 * 1000);
  host_.set("MEMLIMIT", "40M");
  host_.clear_log();
  Options exact;
  exact.route = 1;
  FitOut f = run_fit(host_, rw, exact);
  EXPECT_EQ(f.rc, 1016);
  EXPECT_TRUE(host_.issued(638, 165));
  EXPECT_FALSE(host_.issued(638, 45));
  bool figures = false;
  for (const std::string& line : host_.log()) {
    figures |= line.find("3000 distinct points needs about") != std::string::npos &&
               line.find("MEMLIMIT") != std::string::npos;
  }
  EXPECT_TRUE(figures);
  // Without EXACT the fit takes the certified route instead, and says so.
  host_.clear_log();
  f = run_fit(host_, rw, Options{});
  EXPECT_EQ(f.rc, 0);
  EXPECT_TRUE(host_.issued(638, 185));
  EXPECT_FALSE(host_.issued(638, 165));
  // Below the size that is checked: a 12-point fit runs under the same limit.
  host_.clear_log();
  f = run_fit(host_, random_rows(2, 2, 12, 64), Options{});
  EXPECT_EQ(f.rc, 0);
  EXPECT_FALSE(host_.issued(638, 165));
  EXPECT_FALSE(host_.issued(638, 185));
  // The partial fit (a parametric variable that varies among the rows of a
  // point) holds two n x n arrays of its 2000 points, and is refused alike.
  Rows pr = random_rows(2, 2, 3000, 65);
  for (int i = 2; i < 3000; i += 3)
    for (int j = 0; j < 2; ++j) pr.x[i * 2 + j] = pr.x[(i - 1) * 2 + j];
  pr.n_par = 1;
  for (int i = 0; i < 3000; ++i) pr.par.push_back(std::cos(3.0 * i));
  host_.clear_log();
  f = run_fit(host_, pr, Options{});
  EXPECT_EQ(f.rc, 1016);
  EXPECT_TRUE(host_.issued(638, 165));
  EXPECT_FALSE(host_.issued(638, 45));
  figures = false;
  for (const std::string& line : host_.log())
    figures |= line.find("2000 distinct points needs about") != std::string::npos;
  EXPECT_TRUE(figures);
}

// The certified route (CERTIFIED) against the exact route on the same rows:
// the same choice of the smoothing value within the route's tolerance, the
// fitted values and hat diagonal at that choice within what its intervals
// and residual allow, for GCV, DF= and a fixed value, with replicates (as
// weights) and in three variables; the intervals of message 186 hold the
// exact model degrees of freedom at the certified choice. Predictions and
// standard-error factors at new points (solved for by conjugate gradients)
// against the exact ones at the certified choice.
TEST_F(FitTest, CertifiedRouteAgreesWithTheExactRoute) {
  struct Case {
    const char* name;
    int d, m, n;
    double df, log_nl;
    bool fixed, ties;
  } cases[] = {
      {"gcv_d2", 2, 2, 400, -1, 0, false, false},
      {"df_d2", 2, 2, 400, 12.0, 0, false, false},
      {"fixed_d2", 2, 2, 400, -1, -2.0, true, false},
      {"gcv_ties_d2", 2, 2, 400, -1, 0, false, true},
      {"gcv_d3_m2", 3, 2, 300, -1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rw = random_rows(c.d, c.m, c.n, 71);
    if (c.ties)  // every fourth row repeats the point of the row before it
      for (int i = 3; i < c.n; i += 4)
        for (int j = 0; j < c.d; ++j) rw.x[i * c.d + j] = rw.x[(i - 1) * c.d + j];
    Options o;
    o.df = c.df;
    o.fixed = c.fixed;
    o.log_nl = c.log_nl;
    o.route = 1;
    o.score_se = true;
    std::mt19937 g(9);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    for (int i = 0; i < 5 * c.d; ++i) o.score_x.push_back(u(g));
    for (int j = 0; j < c.d; ++j) o.score_x.push_back(rw.x[j]);  // the first design point
    const FitOut ex = run_fit(host_, rw, o);
    ASSERT_EQ(ex.rc, 0);
    host_.clear_log();
    o.route = 2;
    const FitOut ce = run_fit(host_, rw, o);
    ASSERT_EQ(ce.rc, 0);
    EXPECT_TRUE(host_.issued(638, 185));
    EXPECT_TRUE(host_.issued(638, 186));
    const double x_ex = std::log10(ex.n_lambda), x_ce = std::log10(ce.n_lambda);
    // The final search on the estimates from the tail's moments: within
    // 3e-5 here (on the midpoints of the intervals up to 3.2e-4).
    EXPECT_NEAR(x_ce, x_ex, c.fixed ? 1e-12 : 4e-5);
    // At the certified choice the reference is the exact fit at that value.
    const Direct ref = direct_fit(rw, 0, ce.n_lambda);
    double range = 0.0, lo = rw.y[0], hi = rw.y[0];
    for (double v : rw.y) lo = std::min(lo, v), hi = std::max(hi, v);
    range = hi - lo;
    double worst_fit = 0.0, worst_hat = 0.0;
    for (int i = 0; i < c.n; ++i) {
      worst_fit = std::max(worst_fit, std::fabs(ce.fitted[i] - static_cast<double>(ref.fitted[i])));
      worst_hat = std::max(worst_hat, std::fabs(ce.hat[i] - static_cast<double>(ref.hat[i])));
    }
    EXPECT_LT(worst_fit, 1e-6 * range);
    EXPECT_LT(worst_hat, 1e-3);
    EXPECT_FALSE(host_.issued(638, 188));
    EXPECT_FALSE(host_.issued(638, 229));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(ce.score_pred[i], static_cast<double>(ref.predict(&o.score_x[i * c.d], nullptr)),
                  1e-6 * range);
      expect_rel(ce.score_se[i], ref.se_factor(&o.score_x[i * c.d], nullptr), 1e-6, "se");
    }
    // The statistics at the choice: model DF within the route's 0.1.
    EXPECT_NEAR(static_cast<double>(ref.n_total - ref.trace), ref.n_total - ce.stats[3], 0.1);
    bool interval_holds = false;
    for (const std::string& line : host_.log()) {
      const size_t at = line.find("Model DF in [");
      if (at == std::string::npos) continue;
      double a = 0, b = 0;
      if (std::sscanf(line.c_str() + at, "Model DF in [%lf, %lf]", &a, &b) == 2) {
        const double df = static_cast<double>(ref.n_total - ref.trace);
        interval_holds = a - 1e-6 <= df && df <= b + 1e-6;
      }
    }
    EXPECT_TRUE(interval_holds);
  }
}

// A certified fit that runs out of room for eigenpairs before its
// intervals decide the choice says so, with a DF interval that still holds
// the exact value at the chosen smoothing.
TEST_F(FitTest, CertifiedRouteWarnsWhenItsBasisEndsUndecided) {
  const Rows rw = random_rows(2, 2, 400, 71);
  Options o;
  o.route = 2;
  o.certified_basis = 32;
  const FitOut ce = run_fit(host_, rw, o);
  ASSERT_EQ(ce.rc, 0);
  EXPECT_TRUE(host_.issued(638, 229));
  const Direct ref = direct_fit(rw, 0, ce.n_lambda);
  const double df = static_cast<double>(ref.n_total - ref.trace);
  bool interval_holds = false;
  for (const std::string& line : host_.log()) {
    const size_t at = line.find("Model DF lies in [");
    double a = 0, b = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "Model DF lies in [%lf, %lf]", &a, &b) == 2)
      interval_holds = a - 1e-6 <= df && df <= b + 1e-6 && b - a > 0.1;
  }
  EXPECT_TRUE(interval_holds);
}

// Standard errors at more points than the certified route solves for at
// once are missing, and a note says so; the predictions are there.
TEST_F(FitTest, CertifiedRouteLeavesStandardErrorsAtManyPointsMissing) {
  const Rows rw = random_rows(2, 2, 300, 72);
  Options o;
  o.route = 2;
  o.fixed = true;
  o.log_nl = -2.0;
  o.score_se = true;
  for (int i = 0; i < 257; ++i) {
    o.score_x.push_back((i % 17) / 16.0);
    o.score_x.push_back((i / 17) / 16.0);
  }
  const FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  EXPECT_TRUE(host_.issued(638, 188));
  const Direct ref = direct_fit(rw, 0, std::pow(10.0L, -2.0L));
  for (int i : {0, 100, 256}) {
    EXPECT_LT(f.score_se[i], 0.0);
    expect_rel(f.score_pred[i], ref.predict(&o.score_x[i * 2], nullptr), 1e-6, "pred");
  }
}

// Without EXACT or CERTIFIED the route follows the size: memory (above), and
// the exact fit's work from 56,463 points on (2 n^3 operations, an hour at
// 1e11 a second), in two and three variables only.
TEST(CertifiedRoute, TakenWhenTheExactFitWouldTakeTooLong) {
  struct Case {
    int d, n, route;
    bool chosen;
  } cases[] = {{2, 56462, 0, false}, {2, 56463, 0, true},  {3, 80000, 0, true},
               {1, 80000, 0, false}, {2, 80000, 1, false}, {2, 100, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d << " " << c.n << " " << c.route);
    auto rs = std::make_unique<vm::RunState>();
    rs->d = c.d;
    rs->n_unique = c.n;
    rs->fit_route = static_cast<uint8_t>(c.route);
    const char* why = nullptr;
    EXPECT_EQ(vm::certified_route_chosen(rs.get(), 0, -1, &why), c.chosen);
    EXPECT_EQ(why != nullptr, c.chosen);
    if (c.chosen && c.route == 0 && why != nullptr) {
      EXPECT_NE(std::string(why).find("hour"), std::string::npos);
    }
  }
}

// A parametric variable that varies inside replicate groups: every row keeps
// its own residual. Fitted values, hat diagonal, RSS, tr(I - A), penalty, GCV,
// predictions and standard-error factors at new points against the row-by-row
// solve; a target df and the GCV choice on the same problem.
TEST_F(FitTest, PartialFitMatchesRowByRowSolve) {
  struct Case {
    const char* name;
    int d, m, n, n_par;
    bool freq;
    double dist;
    bool missing;  // a second dependent with missing values (own rows)
  } cases[] = {
      {"d1m2 pairs", 1, 2, 24, 1, false, 0, false},
      {"d2m2 freq, constant and varying", 2, 2, 27, 2, true, 0, false},
      {"d1m3 near points merged", 1, 3, 22, 1, false, 0.02, false},
      {"d2m2 two dependents, one with missing rows", 2, 2, 24, 1, false, 0, true},
      {"d1m3 near points merged, one dependent with missing rows", 1, 3, 22, 1, false, 0.02, true},
  };
  for (const Case& c : cases) {
    Rows rw = random_rows(c.d, c.m, c.n, 300 + c.d * 7 + c.m, c.missing ? 2 : 1);
    // Every third row repeats (or, with DISTANCE=, nearly repeats) the point
    // of the row before it.
    for (int i = 2; i < c.n; i += 3)
      for (int j = 0; j < c.d; ++j) rw.x[i * c.d + j] = rw.x[(i - 1) * c.d + j] + c.dist / 4;
    rw.dist = c.dist;
    if (c.freq)
      for (int i = 0; i < c.n; ++i) rw.freq.push_back(1 + i % 3);
    rw.n_par = c.n_par;
    std::mt19937 g(17);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < c.n; ++i) {
      for (int k = 0; k < c.n_par; ++k) {
        // The last variable varies inside groups; the others are functions of the point.
        const double v = k == c.n_par - 1 ? u(g) : std::cos(4.0 * rw.x[i * c.d]);
        rw.par.push_back(v);
        for (int dep = 0; dep < rw.n_dep; ++dep) rw.y[i * rw.n_dep + dep] += (0.8 - 0.3 * k) * v;
      }
    }
    // Rows outside the merged pairs, so that the reference merges the same.
    if (c.missing) rw.y[3 * 2 + 1] = rw.y[(c.dist > 0 ? 9 : 10) * 2 + 1] = kNaN;
    // The row-by-row solve is the merged problem when nothing varies inside
    // a group: the two references agree on such data.
    if (c.n_par == 1 && !c.missing) {
      Rows same = rw;
      for (int i = 2; i < c.n; i += 3) same.par[i] = same.par[i - 1];
      same.dist = 0;
      for (int i = 2; i < c.n; i += 3)
        for (int j = 0; j < c.d; ++j) same.x[i * c.d + j] = same.x[(i - 1) * c.d + j];
      const Direct merged = direct_fit(same, 0, 0.01L), rows = direct_rows(same, 0, 0.01L);
      for (size_t k = 0; k < merged.fitted.size(); ++k)
        expect_rel(rows.fitted[k], merged.fitted[k], 1e-12, "references agree");
      expect_rel(static_cast<double>(rows.trace), merged.trace, 1e-12, "references agree");
    }
    std::mt19937 gs(5);
    std::uniform_real_distribution<double> us(-0.2, 1.2);
    Options o;
    o.score_se = true;
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < c.d; ++j) o.score_x.push_back(us(gs));
      for (int k = 0; k < c.n_par; ++k) o.score_par.push_back(u(g));
    }
    for (int j = 0; j < c.d; ++j) o.score_x.push_back(rw.x[j]);  // the first row itself
    for (int k = 0; k < c.n_par; ++k) o.score_par.push_back(rw.par[k]);
    const int n_score = 6;
    for (double x : {-3.0, -1.0}) {
      SCOPED_TRACE(std::string(c.name) + " log10(N lambda) " + std::to_string(x));
      o.fixed = true;
      o.log_nl = x;
      host_.clear_log();
      FitOut f = run_fit(host_, rw, o);
      ASSERT_EQ(f.rc, 0);
      const LD nu = std::pow(10.0L, static_cast<LD>(x));
      for (int dep = 0; dep < rw.n_dep; ++dep) {
        SCOPED_TRACE(dep);
        const Direct ref = direct_rows(rw, dep, nu);
        const int nd = rw.n_dep;
        for (size_t k = 0; k < ref.used.size(); ++k) {
          const int row = c.missing ? static_cast<int>(k) : ref.used[k];
          // Merged rows report the prediction at their own coordinates, at
          // every row of the group.
          const LD want =
              c.dist > 0 ? ref.predict(&rw.x[ref.used[k] * c.d], &rw.par[ref.used[k] * c.n_par])
                         : ref.fitted[k];
          const int fit_row = c.dist > 0 ? ref.used[k] : row;
          expect_rel(f.fitted[fit_row * nd + dep], want, 1e-7, "fitted");
          expect_rel(f.hat[row * nd + dep], ref.hat[k], 1e-7, "hat");
        }
        expect_rel(f.stats[2 * nd + dep], ref.rss, 1e-7, "rss");
        expect_rel(f.stats[3 * nd + dep], ref.trace, 1e-7, "trace");
        expect_rel(f.stats[1 * nd + dep], ref.pen, 1e-6, "penalty");
        if (dep == rw.n_dep - 1) {
          expect_rel(f.gcv, ref.v, 1e-7, "gcv");
          for (int i = 0; i < n_score; ++i) {
            SCOPED_TRACE(i);
            const double* xs = &o.score_x[i * c.d];
            const double* ps = &o.score_par[i * c.n_par];
            expect_rel(f.score_pred[i * nd + dep], ref.predict(xs, ps), 1e-7, "score pred");
            expect_rel(f.score_se[i * nd + dep], ref.se_factor(xs, ps), 1e-5, "score se");
          }
        }
      }
    }
    // GCV choice and a target df on the same problem.
    if (c.missing) continue;
    SCOPED_TRACE(c.name);
    FitOut gf = run_fit(host_, rw, Options{});
    ASSERT_EQ(gf.rc, 0);
    // The choice is a minimum of the reference criterion.
    const Direct at = direct_rows(rw, 0, gf.n_lambda);
    expect_rel(gf.gcv, at.v, 1e-7, "gcv at choice");
    for (LD step : {-0.02L, 0.02L}) {
      if (c.m == 3) break;  // this criterion falls all the way to the upper end
      const LD x = std::log10(static_cast<LD>(gf.n_lambda)) + step;
      EXPECT_LE(static_cast<double>(at.v),
                (double)direct_rows(rw, 0, std::pow(10.0L, x)).v * (1 + 1e-9));
    }
    Options df;
    df.df = 7.5;
    FitOut ff = run_fit(host_, rw, df);
    ASSERT_EQ(ff.rc, 0);
    EXPECT_NEAR(static_cast<double>(direct_rows(rw, 0, ff.n_lambda).n_total -
                                    direct_rows(rw, 0, ff.n_lambda).trace),
                7.5, 1e-4);
  }
}

}  // namespace

namespace {

// One smoothing variable, no replicates: the bordered system solved in
// quadruple precision (113-bit significand), for designs so ill-conditioned
// that long double cannot serve as the reference. E(r) = theta |r|^(2m-1).
struct QuadFit {
  std::vector<double> fitted, hat;
  double rss = 0, trace = 0;
};
QuadFit quad_fit_1d(const Rows& rw, LD nu) {
  using Q = __float128;
  const int n = rw.n(), m = rw.m, s = n + m;
  const Q theta = static_cast<Q>(kernel(m, 1, 1.0L));  // E at r = 1
  std::vector<Q> a(static_cast<size_t>(s) * s, 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      Q r = static_cast<Q>(rw.x[i]) - static_cast<Q>(rw.x[j]);
      if (r < 0) r = -r;
      Q e = theta;
      for (int k = 0; k < 2 * m - 1; ++k) e *= r;
      a[i * s + j] = e;
    }
    a[i * s + i] += static_cast<Q>(nu);
    Q t = 1;
    for (int k = 0; k < m; ++k, t *= static_cast<Q>(rw.x[i]))
      a[i * s + n + k] = a[(n + k) * s + i] = t;
  }
  const std::vector<Q> inv = invert(a, s);
  QuadFit out;
  Q rss = 0, tr = 0;
  for (int i = 0; i < n; ++i) {
    Q c = 0;
    for (int j = 0; j < n; ++j) c += inv[i * s + j] * static_cast<Q>(rw.y[j]);
    const Q res = static_cast<Q>(nu) * c;
    rss += res * res;
    tr += static_cast<Q>(nu) * inv[i * s + i];
    out.fitted.push_back(static_cast<double>(static_cast<Q>(rw.y[i]) - res));
    out.hat.push_back(static_cast<double>(1 - static_cast<Q>(nu) * inv[i * s + i]));
  }
  out.rss = static_cast<double>(rss);
  out.trace = static_cast<double>(tr);
  return out;
}

// Designs whose reduced penalty is positive semi-definite but whose smallest
// eigenvalues, some 1e16 below the largest, come out slightly negative in
// rounding: the fit goes on in the subspace the factorisation resolves, and
// its fitted values, hat diagonal and statistics match the dense solve.
TEST_F(FitTest, IllConditionedPenaltyIsFitted) {
  struct Case {
    const char* name;
    int m, n;
    bool spaced;  // x = 1 .. n with y = sin(x/5), else uniform random
  } cases[] = {
      {"M=3 random", 3, 200, false},
      {"M=4 random", 4, 100, false},
      {"M=4 equally spaced", 4, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rw = random_rows(1, c.m, c.n, 1234);
    if (c.spaced) {
      for (int i = 0; i < c.n; ++i) {
        rw.x[i] = i + 1;
        rw.y[i] = std::sin((i + 1) / 5.0);
      }
    }
    host_.clear_log();
    FitOut f = run_fit(host_, rw, Options{});
    ASSERT_EQ(f.rc, 0);
    EXPECT_FALSE(host_.issued(638, 50));
    const QuadFit ref = quad_fit_1d(rw, f.n_lambda);
    // At x = 1 .. 200 the kernel reaches 1e12 while the fit is close to
    // interpolation: the reduced penalty then resolves its small components
    // only to about 1e-4 absolute, which leaves hat values near 1 correct to
    // about 0.1 (a little more where the eigensolver, whose errors are
    // absolute, meets the smallest components), their sum tr(I - A) to a few
    // per cent, and RSS to 1e-4.
    const double tol = c.spaced ? 1e-5 : 1e-7;
    for (int i = 0; i < c.n; ++i) {
      if (!c.spaced) expect_rel(f.fitted[i], ref.fitted[i], tol, "fitted");
      if (c.spaced)
        EXPECT_NEAR(f.hat[i], ref.hat[i], 0.15) << "hat " << i;
      else
        expect_rel(f.hat[i], ref.hat[i], 1e-6, "hat");
    }
    if (c.spaced) {
      // The fitted values are y - r with r = nu Q2 (B22 + nu I)^-1 Q2^T y. The
      // projection and the eigensolver are backward stable: they solve exactly
      // for B22 + E with |E| about u |K|_F, and to first order that moves the
      // residual by nu Q2 (B22 + nu I)^-1 E (B22 + nu I)^-1 Q2^T y, whose norm
      // is at most |E| |r| / nu. Here that is some 1e-4 of |y|, so the bound is
      // on the vector of errors; a value near a zero crossing of y has no
      // relative accuracy to offer.
      LD k_frob = 0, r_norm = 0, err = 0;
      for (int i = 0; i < c.n; ++i) {
        for (int j = 0; j < c.n; ++j) {
          const LD dx = static_cast<LD>(rw.x[i]) - rw.x[j];
          const LD e = kernel(c.m, 1, dx * dx);
          k_frob += e * e;
        }
        const LD r = rw.y[i] - ref.fitted[i], d = f.fitted[i] - ref.fitted[i];
        r_norm += r * r;
        err += d * d;
      }
      const LD bound = std::numeric_limits<double>::epsilon() / 2 * std::sqrt(k_frob) *
                       std::sqrt(r_norm) / f.n_lambda;
      EXPECT_LE(std::sqrt(err), bound) << "fitted";
    }
    expect_rel(f.stats[2], ref.rss, 10 * tol, "rss");
    expect_rel(f.stats[3], ref.trace, c.spaced ? 0.05 : 1e-6, "trace");
  }
}

}  // namespace

namespace {

// Units: the response times c, or the smoothing variables times c, for c from
// 1e-6 to 1e6. Every output equals the unscaled fit's, scaled as the model
// says: y x c scales fitted values and predictions by c, RSS, penalty and GCV
// by c^2; x x c scales lambda by c^(2m-d) and the penalty by c^(d-2m).
TEST_F(FitTest, ResultsDoNotDependOnUnits) {
  struct Case {
    const char* name;
    int d, m;
  } cases[] = {{"d1m2", 1, 2}, {"d2m2", 2, 2}};
  for (const Case& c : cases) {
    Rows rw = random_rows(c.d, c.m, 30, 900 + c.d);
    std::mt19937 g(3);
    std::normal_distribution<double> noise(0.0, 0.3);
    for (double& v : rw.y) v += noise(g);  // a clear interior minimum of GCV
    Options o;
    o.score_se = true;
    for (int i = 0; i < 3 * c.d; ++i) o.score_x.push_back(0.1 + 0.3 * i / c.d);
    const FitOut base = run_fit(host_, rw, o);
    ASSERT_EQ(base.rc, 0);
    for (double scale : {1e-6, 1e-3, 1e3, 1e6}) {
      for (bool on_x : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (on_x ? " x times " : " y times ") +
                     std::to_string(scale));
        Rows r2 = rw;
        Options o2 = o;
        for (double& v : on_x ? r2.x : r2.y) v *= scale;
        if (on_x)
          for (double& v : o2.score_x) v *= scale;
        const FitOut f = run_fit(host_, r2, o2);
        ASSERT_EQ(f.rc, 0);
        const double cy = on_x ? 1.0 : scale;
        const double lam = on_x ? std::pow(scale, 2.0 * c.m - c.d) : 1.0;
        const double pen = on_x ? 1.0 / lam : scale * scale;
        // The rescaled data differ from the original in their last digits,
        // and where the criterion is flat at rounding level near its minimum
        // the chosen value moves by about the square root of that (1e-8):
        // fitted values are compared on the scale of the response (0.01),
        // not only of themselves, since one near zero has no relative
        // accuracy to offer.
        for (int i = 0; i < 30; ++i) {
          EXPECT_NEAR(f.fitted[i], base.fitted[i] * cy,
                      1e-6 * (0.01 * cy + std::fabs(base.fitted[i] * cy)))
              << "fitted " << i;
          expect_rel(f.hat[i], base.hat[i], 1e-6, "hat");
        }
        for (int i = 0; i < 3; ++i) {
          expect_rel(f.score_pred[i], base.score_pred[i] * cy, 1e-6, "score pred");
          expect_rel(f.score_se[i], base.score_se[i], 1e-5, "score se");
        }
        expect_rel(f.stats[0], base.stats[0] * lam, 1e-5, "lambda");
        expect_rel(f.stats[1], base.stats[1] * pen, 1e-5, "penalty");
        expect_rel(f.stats[2], base.stats[2] * cy * cy, 1e-6, "rss");
        expect_rel(f.stats[3], base.stats[3], 1e-6, "trace");
        expect_rel(f.gcv, base.gcv * cy * cy, 1e-6, "gcv");
        expect_rel(f.stats[5], base.stats[5] * cy, 1e-6, "sigma");
      }
    }
    // A response so small that its squares underflow: the same smoothing,
    // fitted values scaled.
    Rows tiny = rw;
    for (double& v : tiny.y) v *= 1e-300;
    host_.clear_log();
    const FitOut f = run_fit(host_, tiny, o);
    ASSERT_EQ(f.rc, 0) << (host_.log().empty() ? "" : host_.log().back());
    expect_rel(f.stats[0], base.stats[0], 1e-6, "lambda, y times 1e-300");
    // sigma, whose square underflows here, stays the unscaled one times 1e-300,
    // also at the entries of a list.
    expect_rel(f.stats[5] / 1e-300, base.stats[5], 1e-6, "sigma, y times 1e-300");
    Options listed = o;
    listed.log_list = {-3, -1};
    const FitOut bl = run_fit(host_, rw, listed), tl = run_fit(host_, tiny, listed);
    ASSERT_EQ(tl.rc, 0);
    for (int j = 0; j < 2; ++j)
      expect_rel(tl.sigma_list[j] / 1e-300, bl.sigma_list[j], 1e-6, "sigma at the list, 1e-300");
    for (int i = 0; i < 30; ++i)
      EXPECT_NEAR(f.fitted[i] / 1e-300, base.fitted[i], 1e-7 * (1 + std::fabs(base.fitted[i])));
  }
}

// sigma = sqrt(RSS / tr(I - A)) against the reference; 0 for an exact fit (a
// plane lies in the null space), whatever the units of the response: the RSS
// that counts as 0 is relative to the response's centred sum of squares.
TEST_F(FitTest, ExactFitHasZeroSigmaAtAnyScale) {
  Rows rw = random_rows(2, 2, 20, 73);
  Rows plane = rw;
  for (int i = 0; i < rw.n(); ++i) plane.y[i] = 3 - rw.x[2 * i] + 2 * rw.x[2 * i + 1];
  Options o;
  o.fixed = true;
  o.log_nl = -2;
  const FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  const Direct ref = direct_fit(rw, 0, 0.01L);
  expect_rel(f.stats[5], std::sqrt(ref.rss / ref.trace), 1e-7, "sigma");
  for (double scale : {1e-300, 1e-6, 1.0, 1e6, 1e150}) {
    SCOPED_TRACE(scale);
    Rows r2 = plane;
    for (double& v : r2.y) v *= scale;
    const FitOut g = run_fit(host_, r2, o);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.stats[5], 0.0);
  }
}

// A choice at an end of the search interval, and a DF= target beyond reach,
// each get a warning (and the fit goes on).
TEST_F(FitTest, BoundaryChoicesAreReported) {
  struct Case {
    const char* name;
    std::function<void(Rows&, Options&)> edit;
    int msg;
  } cases[] = {
      {"DF above the distinct points", [](Rows&, Options& o) { o.df = 40; }, 162},
      {"DF below the null space", [](Rows&, Options& o) { o.df = 1.5; }, 162},
      {"DF within reach", [](Rows&, Options& o) { o.df = 8; }, 0},
      {"a plane with noise: the criterion falls to the upper end",
       [](Rows& r, Options&) {
         std::mt19937 g(8);
         std::normal_distribution<double> e(0.0, 0.1);
         for (int i = 0; i < r.n(); ++i) r.y[i] = 1 + r.x[2 * i] - 2 * r.x[2 * i + 1] + e(g);
       },
       161},
      {"RANGE= cutting off the minimum",
       [](Rows&, Options& o) {
         o.range = true;
         o.range_lo = 1;
         o.range_hi = 2;
       },
       161},
      {"interior minimum", [](Rows&, Options&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rw = random_rows(2, 2, 25, 71);
    Options o;
    c.edit(rw, o);
    host_.clear_log();
    FitOut f = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    for (int msg : {161, 162}) EXPECT_EQ(host_.issued(638, msg), msg == c.msg) << msg;
  }
}

}  // namespace

namespace {

// The model does not depend on where the origin of the smoothing variables
// lies: data moved far from it give the fit of the same data near it (the
// reference solves the unmoved problem), and the standard error at a new
// point keeps its digits.
TEST_F(FitTest, ResultsDoNotDependOnTheOrigin) {
  struct Case {
    const char* name;
    int d, m, n_par;
    double offset;
  } cases[] = {
      {"d1m2", 1, 2, 0, 1e6},
      {"d2m3", 2, 3, 0, 1e5},
      {"d1m2 partial", 1, 2, 1, 1e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows near = random_rows(c.d, c.m, 24, 500 + c.d);
    for (double& v : near.x) v *= 10.0;
    if (c.n_par > 0) {  // pairs of rows at one point, the parametric value varying
      near.n_par = 1;
      for (int i = 0; i < near.n(); ++i) {
        if (i % 2 == 1) near.x[i] = near.x[i - 1];
        near.par.push_back(std::cos(1.0 + i));
      }
    }
    // The near data are the far data moved back exactly.
    Rows far = near;
    for (double& v : far.x) v += c.offset;
    for (size_t i = 0; i < far.x.size(); ++i) near.x[i] = far.x[i] - c.offset;
    Options o;
    o.fixed = true;
    o.log_nl = -1.0;
    o.score_se = true;
    for (int i = 0; i < 3 * c.d; ++i) o.score_x.push_back(2.5 + 3.0 * i / c.d);
    for (int i = 0; i < 3 * c.n_par; ++i) o.score_par.push_back(0.3 * i);
    Options o_far = o;
    for (double& v : o_far.score_x) v += c.offset;
    const FitOut f = run_fit(host_, far, o_far);
    ASSERT_EQ(f.rc, 0);
    const LD nu = std::pow(10.0L, -1.0L);
    const Direct ref = c.n_par > 0 ? direct_rows(near, 0, nu) : direct_fit(near, 0, nu);
    for (size_t k = 0; k < ref.used.size(); ++k) {
      expect_rel(f.fitted[k], ref.fitted[k], 1e-8, "fitted");
      expect_rel(f.hat[k], ref.hat[k], 1e-8, "hat");
    }
    expect_rel(f.stats[2], ref.rss, 1e-8, "rss");
    expect_rel(f.stats[3], ref.trace, 1e-8, "trace");
    for (int i = 0; i < 3; ++i) {
      const double* ps = c.n_par > 0 ? &o.score_par[i] : nullptr;
      expect_rel(f.score_pred[i], ref.predict(&o.score_x[i * c.d], ps), 1e-8, "score pred");
      expect_rel(f.score_se[i], ref.se_factor(&o.score_x[i * c.d], ps), 1e-8, "score se");
    }
    // The reported coefficients stay in the data's coordinates: moved by
    // the offset, the line a + b x keeps b and moves a by -b * offset.
    if (c.m == 2 && c.n_par == 0) {
      expect_rel(f.coef[1], ref.dcoef[1], 1e-8, "slope");
      expect_rel(f.coef[0], ref.dcoef[0] - ref.dcoef[1] * static_cast<LD>(c.offset), 1e-8,
                 "intercept");
    }
  }

  // Ten points at 1e6 + 0 .. 9 and log10(N lambda) = 0: the standard error
  // at 1e6 + 4.5 is 0.107620914441917 (a 60-digit solve of the same system).
  Rows rw;
  rw.y = {0.1, 0.9, 2.2, 2.8, 4.1, 5.2, 5.8, 7.1, 8.0, 9.2};
  for (int i = 0; i < 10; ++i) rw.x.push_back(1e6 + i);
  Options o;
  o.fixed = true;
  o.log_nl = 0.0;
  o.score_se = true;
  o.score_x = {1e6 + 4.5};
  const FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  const double std_err = std::sqrt(f.score_se[0] * f.stats[2] / f.stats[3]);
  EXPECT_NEAR(std_err, 0.107620914441917, 1e-9 * 0.107620914441917);
}

}  // namespace

namespace {

// Points outside the range of the fitted data by more than that range are
// counted in a NOTE with the farthest distance in ranges: SCORE points, and
// observations that OUT= predicts without their being in the fit.
TEST_F(FitTest, PointsFarFromTheDataAreCounted) {
  struct Case {
    const char* name;
    std::vector<double> score_x;  // the data lie in [0, 10]
    double outside_x;             // an observation with a missing response (NaN: none)
    int msg;
    const char* text;  // part of the NOTE
  } cases[] = {
      {"inside and near points", {5.0, -9.0, 19.5}, kNaN, 0, ""},
      {"two of three SCORE points far", {5.0, -25.0, 31.0}, kNaN, 163, "2 of the 3 points"},
      {"an observation outside the fit", {5.0}, 40.0, 164, "(the farthest by 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rw = random_rows(1, 2, 20, 91);
    for (int i = 0; i < 20; ++i) rw.x[i] = 10.0 * i / 19;
    if (!std::isnan(c.outside_x)) {
      rw.x.push_back(c.outside_x);
      rw.y.push_back(kNaN);
    }
    Options o;
    o.score_x = c.score_x;
    host_.clear_log();
    const FitOut f = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    for (int msg : {163, 164}) EXPECT_EQ(host_.issued(638, msg), msg == c.msg) << msg;
    if (c.msg == 0) continue;
    bool found = false;
    for (const std::string& line : host_.log())
      found = found || line.find(c.text) != std::string::npos;
    EXPECT_TRUE(found) << c.text;
  }
}

// The partial fit works on FREQ-expanded rows; its fits at the list entries
// are reported one value per observation (its first expanded copy), as the
// residual graphs read them, against the row-by-row solve at each entry.
TEST_F(FitTest, PartialFitsAtListEntriesAreOnePerObservation) {
  Rows rw = random_rows(1, 2, 18, 77);
  for (int i = 1; i < 18; i += 2) rw.x[i] = rw.x[i - 1];  // pairs of replicates
  for (int i = 0; i < 18; ++i) rw.freq.push_back(1 + (i * 5) % 4);
  rw.n_par = 1;
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 18; ++i) {
    rw.par.push_back(u(g));  // varies within every pair
    rw.y[i] += 0.7 * rw.par.back();
  }
  Options o;
  o.log_list = {-3.0, -1.5, 0.5};
  o.fits_by_list = true;
  const FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  ASSERT_EQ(f.fits_by_list.size(), o.log_list.size() * 18);
  for (size_t e = 0; e < o.log_list.size(); ++e) {
    SCOPED_TRACE(o.log_list[e]);
    const Direct ref = direct_rows(rw, 0, std::pow(10.0L, static_cast<LD>(o.log_list[e])));
    for (int k = 0; k < 18; ++k) expect_rel(f.fits_by_list[e * 18 + k], ref.fitted[k], 1e-8, "fit");
  }
}

// LAMBDA= values are taken on the scale log10(N lambda) with N the sum of
// FREQ: a list of lambda values gives the GCV values of the LOGNLAMBDA= list
// of the same smoothing values, and their fits.
TEST_F(FitTest, LambdaListIsTheLogListOfTheSameValues) {
  Rows rw = random_rows(2, 2, 40, 12);
  for (int i = 0; i < 40; ++i) rw.freq.push_back(1 + i % 3);
  double n_total = 0;
  for (double w : rw.freq) n_total += w;
  Options by_log, by_lambda;
  by_log.log_list = {-4.0, -2.5, -1.0, 0.5};
  for (double x : by_log.log_list) by_lambda.lambda_list.push_back(std::pow(10.0, x) / n_total);
  by_log.fits_by_list = by_lambda.fits_by_list = true;
  const FitOut a = run_fit(host_, rw, by_log);
  const FitOut b = run_fit(host_, rw, by_lambda);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  ASSERT_EQ(a.crit.size(), b.crit.size());
  for (size_t i = 0; i < a.crit.size(); ++i) EXPECT_NEAR(b.crit[i], a.crit[i], 1e-12 * a.crit[i]);
  // Both agree with the dense solve at each value.
  for (size_t i = 0; i < by_log.log_list.size(); ++i) {
    const Direct ref = direct_fit(rw, 0, std::pow(10.0L, static_cast<LD>(by_log.log_list[i])));
    expect_rel(b.crit[i], ref.v, 1e-8, "GCV");
  }
  ASSERT_EQ(a.fits_by_list.size(), b.fits_by_list.size());
  for (size_t i = 0; i < a.fits_by_list.size(); ++i)
    EXPECT_NEAR(b.fits_by_list[i], a.fits_by_list[i], 1e-10);
}

// Far below every squared singular value the criterion of an interpolating
// fit (no replicates: RSS and tr(I - A) both vanish with nu) tends to a
// finite limit; list entries and a fixed value down to -308, where
// tr(I - A)^2 underflows, give that limit instead of a trap or a zero, the
// value of the dense solve (long double) at nu = 1e-14.
TEST_F(FitTest, TinySmoothingValuesGiveTheCriterionsLimit) {
  Rows rw = random_rows(1, 2, 20, 5);
  Options o;
  o.fixed = true;
  o.log_nl = -300;
  o.log_list = {-308.0, -250.0, -170.0, -100.0};
  const FitOut f = run_fit(host_, rw, o);
  ASSERT_EQ(f.rc, 0);
  const Direct ref = direct_rows(rw, 0, 1e-14L);
  for (size_t i = 0; i < o.log_list.size(); ++i) expect_rel(f.crit[i], ref.v, 1e-5, "limit");
  EXPECT_NEAR(f.gcv, static_cast<double>(ref.v), 1e-5 * static_cast<double>(ref.v));
}

// The coefficients satisfy the bordered system to rounding, so that a SCORE
// point at a data point returns that point's fitted value (the fitted values
// come from the spectral form, the prediction from the coefficients and the
// kernel). Over both routes (the eigenvector route below 1000 points, the
// factored one above) and small and moderate smoothing values.
TEST_F(FitTest, ScoreAtTheDataPointsIsTheFittedValue) {
  for (int n : {400, 800, 1200}) {
    Rows rw;
    rw.d = 2;
    std::mt19937 g(100 + n);
    std::uniform_real_distribution<double> u(0.0, 20.0);
    std::normal_distribution<double> e(0.0, 0.1);
    for (int i = 0; i < n; ++i) {
      const double a = u(g), b = u(g);
      rw.x.push_back(a);
      rw.x.push_back(b);
      rw.y.push_back(std::sin(a / 3) + std::cos(b / 4) + e(g));
    }
    for (double x : {-4.0, -1.5}) {
      SCOPED_TRACE("n " + std::to_string(n) + " log10(N lambda) " + std::to_string(x));
      Options o;
      o.fixed = true;
      o.log_nl = x;
      o.score_x = rw.x;
      o.log_list = {x};
      o.fits_by_list = true;
      const FitOut f = run_fit(host_, rw, o);
      ASSERT_EQ(f.rc, 0);
      double lo = HUGE_VAL, hi = -HUGE_VAL;
      for (int i = 0; i < n; ++i) {
        lo = std::min(lo, f.fitted[i]);
        hi = std::max(hi, f.fitted[i]);
      }
      // The prediction is a sum of kernel values times coefficients whose
      // terms reach far beyond its value at small nu: its own rounding,
      // 4 eps sum_k |K_ik c_k|, is the floor besides 1e-12 of the range.
      const int p = f.n_null;
      for (int i = 0; i < n; ++i) {
        LD terms = 0;
        for (int k = 0; k < n; ++k) {
          const LD dx = rw.x[2 * i] - static_cast<LD>(rw.x[2 * k]);
          const LD dy = rw.x[2 * i + 1] - static_cast<LD>(rw.x[2 * k + 1]);
          terms += std::fabs(kernel(2, 2, dx * dx + dy * dy) * f.coef[p + k]);
        }
        const double floor = 4 * 1.1102230246251565e-16 * static_cast<double>(terms);
        ASSERT_LE(std::fabs(f.score_pred[i] - f.fitted[i]), 1e-12 * (hi - lo) + floor) << i;
      }
      // The fits at the list entries come from the spectral form alone: the
      // same values to 1e-11 of the range.
      double worst = 0;
      for (int i = 0; i < n; ++i)
        worst = std::max(worst, std::fabs(f.fits_by_list[i] - f.fitted[i]));
      EXPECT_LE(worst, 1e-11 * (hi - lo));
    }
  }
}

// R's CO2 data, plant Mc3, uptake by conc: GCV has two minima, and the golden
// section alone ends in the higher one (near log10(N lambda) = 7.7). The
// choice is the lowest minimum of an independent fine scan of the dense
// solve's GCV (steps of 0.005), found by the second search, whose trials
// follow the first's.
TEST_F(FitTest, GcvChoiceIsTheLowestMinimum) {
  Rows rw;
  rw.x = {95, 175, 250, 350, 500, 675, 1000};
  rw.y = {10.6, 18.0, 17.9, 17.9, 17.9, 18.9, 19.9};
  const FitOut f = run_fit(host_, rw, Options{});
  ASSERT_EQ(f.rc, 0);
  double best_x = 0, best_v = HUGE_VAL, local_v = HUGE_VAL;
  for (int i = 0; i <= 4000; ++i) {
    const double x = -7.0 + 0.005 * i;
    const double v = static_cast<double>(direct_fit(rw, 0, std::pow(10.0L, x)).v);
    if (v < best_v) {
      best_v = v;
      best_x = x;
    }
    if (x > 7.0 && x < 8.5) local_v = std::min(local_v, v);
  }
  ASSERT_GT(local_v, best_v * 1.001);  // the shape of the fixture: two minima
  EXPECT_NEAR(std::log10(f.n_lambda), best_x, 0.01);
  EXPECT_LE(f.gcv, best_v * (1 + 1e-12));
  EXPECT_GE(f.gcv, best_v * (1 - 1e-6));
  EXPECT_TRUE(host_.issued(638, 193));
  ASSERT_EQ(f.trials[0], 100);
  for (int k = 50; k < 100; ++k) EXPECT_NEAR(f.trial_x[k], best_x, 0.5) << k;
}

// The search through a route's criterion callback, on criteria of known shape.
struct Shape {
  double (*v)(double x);
  double (*df)(double x);
};
double shape_eval(void* user, double x, vm::CriterionEval* ev) {
  const Shape* sh = static_cast<const Shape*>(user);
  ev->trace = ev->n_total - sh->df(x);
  ev->rss = 1.0;
  return sh->v(x);
}
vm::SmoothingResult search_shape(const Shape& sh, double df_target, std::vector<double>* tx,
                                 std::vector<double>* tv, int* budget, double lo = -5,
                                 double hi = 6) {
  static const double s[1] = {1.0};
  vm::SearchContext c{};
  c.s = s;
  c.l = 1;
  c.eval = shape_eval;
  c.user = const_cast<Shape*>(&sh);
  c.ev.n_total = 20;
  c.record = 1;
  tx->assign(2 * 50, 0.0);
  tv->assign(2 * 50, 0.0);
  c.trial_x = tx->data();
  c.trial_v = tv->data();
  double bounds[2] = {lo, hi};
  *budget = 50;
  vm::SmoothingResult r{};
  EXPECT_EQ(
      vm::select_smoothing(&c, bounds, df_target, df_target > 0 ? 1e-6 : -1, 0, 0, budget, &r), 0);
  return r;
}

TEST(SmoothingSearch, ScanKeepsAGlobalChoiceAndFindsALowerOne) {
  std::vector<double> tx, tv;
  int budget = 0;
  // One minimum: the choice and the trials are the golden section's, bit for
  // bit (the sequence below).
  const Shape bowl{[](double x) { return 2.0 + (x - 1.3) * (x - 1.3); },
                   [](double x) { return 10.0 - x; }};
  const vm::SmoothingResult r = search_shape(bowl, -1, &tx, &tv, &budget);
  double a = -5, b = 6, x1 = a + 0.3819660112501051 * (b - a),
         x2 = a + 0.6180339887498949 * (b - a);
  double f1 = bowl.v(x1), f2 = bowl.v(x2);
  for (int k = 0; k < 50; ++k) {
    if (f2 < f1) {
      a = x1, x1 = x2, f1 = f2, x2 = a + 0.6180339887498949 * (b - a), f2 = bowl.v(x2);
      EXPECT_EQ(tx[k], x2);
    } else {
      b = x2, x2 = x1, f2 = f1, x1 = a + 0.3819660112501051 * (b - a), f1 = bowl.v(x1);
      EXPECT_EQ(tx[k], x1);
    }
  }
  EXPECT_EQ(budget, 50);
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.nu, std::pow(10.0, (a + b) / 2));
  EXPECT_EQ(r.flat, 0);
  // Two minima, the lower one narrow and away from the golden section's
  // first probes: found by the scan.
  const Shape two{[](double x) {
                    return 3.0 - std::exp(-(x - 3.5) * (x - 3.5)) -
                           1.2 * std::exp(-2.0 * (x + 3.4) * (x + 3.4));
                  },
                  [](double x) { return 10.0 - x; }};
  const vm::SmoothingResult t = search_shape(two, -1, &tx, &tv, &budget);
  EXPECT_EQ(t.moved, 1);
  EXPECT_NEAR(t.first_x, 3.5, 0.01);
  EXPECT_NEAR(std::log10(t.nu), -3.4, 1e-4);
  EXPECT_EQ(budget, 100);
  // A flat criterion.
  const Shape flat{[](double x) { return 5.0 + 1e-9 * std::sin(x); },
                   [](double x) { return 10.0 - x; }};
  EXPECT_EQ(search_shape(flat, -1, &tx, &tv, &budget).flat, 1);
  // Degrees of freedom that rise somewhere (a fault of rounding in a route).
  const Shape bump{
      [](double x) { return 2.0 + x * x; },
      [](double x) { return 10.0 - x + (x > 2.0 && x < 2.6 ? 2.0 * (x - 2.0) : 0.0); }};
  const vm::SmoothingResult d = search_shape(bump, 6.0, &tx, &tv, &budget);
  EXPECT_EQ(d.df_rises, 1);
  EXPECT_GT(d.df_rise, 0.0);
  EXPECT_GT(d.df_rise_x, 2.0);
  EXPECT_LT(d.df_rise_x, 2.9);
  EXPECT_EQ(search_shape(bowl, 6.0, &tx, &tv, &budget).df_rises, 0);
}

}  // namespace

namespace {

// The one-variable route on a table of designs: against the long double
// solve of the bordered system at fixed smoothing values (to near rounding,
// where the dense route loses digits for close points or small nu), against
// the dense route where that is well conditioned, and at the GCV choice:
// the chosen value, GCV, standard errors at SCORE points inside and outside
// the data's range, and the coefficients, which reproduce the predictions
// through the thin-plate representation.
TEST_F(FitTest, OneVariableRouteMatchesDenseRoute) {
  struct Case {
    const char* name;
    int m, n;
    int spacing;  // 0 uniform random, 1 equally spaced, 2 clustered pairs
    bool replicates, freq;
    int n_par;
  } cases[] = {
      {"m2 random", 2, 40, 0, false, false, 0},
      {"m1 random", 1, 30, 0, false, false, 0},
      {"m3 spaced", 3, 30, 1, false, false, 0},
      {"m4 spaced", 4, 30, 1, false, false, 0},
      {"m4 random", 4, 30, 0, false, false, 0},
      {"m2 clustered", 2, 40, 2, false, false, 0},
      {"m3 clustered", 3, 40, 2, false, false, 0},
      {"m2 replicates freq", 2, 40, 0, true, true, 0},
      {"m3 parametric", 3, 30, 0, false, false, 1},
      {"m2 parametric replicates freq", 2, 40, 0, true, true, 2},
  };
  for (const Case& c : cases) {
    Rows rw = random_rows(1, c.m, c.n, 500 + c.m);
    if (c.spacing == 1)
      for (int i = 0; i < c.n; ++i) rw.x[i] = i / (c.n - 1.0);
    if (c.spacing == 2)
      for (int i = 1; i < c.n; i += 2) rw.x[i] = rw.x[i - 1] + 1e-7;
    if (c.replicates)
      for (int i = 4; i < c.n; i += 4) rw.x[i] = rw.x[i - 3];
    if (c.freq)
      for (int i = 0; i < c.n; ++i) rw.freq.push_back(1 + i % 3);
    rw.n_par = c.n_par;
    for (int i = 0; i < c.n; ++i)
      for (int k = 0; k < c.n_par; ++k) {
        rw.par.push_back(std::cos(5.0 * rw.x[i] + k));
        rw.y[i] += 0.3 * rw.par.back();
      }
    for (double x : {-9.0, -6.0, -3.0}) {
      SCOPED_TRACE(std::string(c.name) + " log10(N lambda) " + std::to_string(x));
      Options o;
      o.fixed = true;
      o.log_nl = x;
      const FitOut f = run_fit(host_, rw, o);
      ASSERT_EQ(f.rc, 0);
      const Direct ref = direct_fit(rw, 0, std::pow(10.0L, static_cast<LD>(x)));
      // Near interpolation tr(I - A) = N - sum a_kk is small: its relative
      // accuracy is that of the sum over the points. With parametric columns
      // there a point's f and z^T b are each far less certain than their
      // sum, whose variance the quadratic form then gives with cancellation.
      const double tol = x < -7 ? (c.n_par > 0 ? 1e-8 : 1e-9) : 1e-10;

      for (size_t u = 0; u < ref.used.size(); ++u) {
        EXPECT_NEAR(f.fitted[u], static_cast<double>(ref.fitted[u]), tol) << "fitted " << u;
        EXPECT_NEAR(f.hat[u], static_cast<double>(ref.hat[u]), tol) << "hat " << u;
      }
      expect_rel(f.stats[2], ref.rss, 10 * tol, "rss");
      expect_rel(f.stats[3], ref.trace, 10 * tol, "trace");
      expect_rel(f.stats[1], ref.pen, x < -7 ? 1e-8 : 1e-9, "penalty");
      expect_rel(f.gcv, ref.v, 10 * tol, "gcv");
      if (x < -7 || c.spacing == 2) continue;
      o.dense = true;
      const FitOut d = run_fit(host_, rw, o);
      ASSERT_EQ(d.rc, 0);
      for (size_t i = 0; i < d.fitted.size(); ++i) {
        EXPECT_NEAR(f.fitted[i], d.fitted[i], 1e-9) << "fitted " << i;
        EXPECT_NEAR(f.hat[i], d.hat[i], 1e-9) << "hat " << i;
      }
    }
    // The GCV choice, with SCORE points inside and beyond both ends.
    SCOPED_TRACE(std::string(c.name) + " GCV");
    Options o;
    o.score_se = true;
    o.score_x = {-0.5, 0.0, 0.13, 0.5, 0.77, 1.0, 1.6};
    for (size_t i = 0; i < o.score_x.size(); ++i)
      for (int k = 0; k < c.n_par; ++k) o.score_par.push_back(std::cos(5.0 * o.score_x[i] + k));
    const FitOut f = run_fit(host_, rw, o);
    o.dense = true;
    const FitOut d = run_fit(host_, rw, o);
    ASSERT_EQ(f.rc, 0);
    ASSERT_EQ(d.rc, 0);
    EXPECT_NEAR(std::log10(f.n_lambda), std::log10(d.n_lambda), 1e-6);
    expect_rel(f.gcv, d.gcv, 1e-8, "gcv");
    // The same trials until the criterion is flat at rounding level near the
    // minimum, where the two routes' last digits decide the comparisons.
    for (int k = 0; k < 30; ++k) EXPECT_NEAR(f.trial_x[k], d.trial_x[k], 1e-12) << "trial " << k;
    const Direct ref = direct_fit(rw, 0, static_cast<LD>(f.n_lambda));
    for (size_t i = 0; i < o.score_x.size(); ++i) {
      const double* zp = c.n_par ? &o.score_par[i * c.n_par] : nullptr;
      const double want = static_cast<double>(ref.predict(&o.score_x[i], zp));
      EXPECT_NEAR(f.score_pred[i], want, 1e-10) << "score " << i;
      const double want_se = static_cast<double>(ref.se_factor(&o.score_x[i], zp));
      EXPECT_NEAR(f.score_se[i], want_se, 1e-10 * (1 + want_se)) << "score se " << i;
      // The coefficients in the data's coordinates through the representation.
      LD rep = 0;
      for (int j = 0; j < c.m; ++j) rep += f.coef[j] * std::pow(static_cast<LD>(o.score_x[i]), j);
      for (int k = 0; k < c.n_par; ++k) rep += f.coef[c.m + k] * zp[k];
      for (int k = 0; k < f.n_unique; ++k) {
        const LD r = static_cast<LD>(o.score_x[i]) - ref.pts[k];
        rep += kernel(c.m, 1, r * r) * f.coef[f.n_null + k];
      }
      EXPECT_NEAR(static_cast<double>(rep), f.score_pred[i], 1e-9) << "representation " << i;
    }
  }
}

// ML and REML from their definitions, row by row over the N expanded rows
// (no spectral form): with the bordered matrix B = [K + nu I, T; T^T, 0],
//   det(Q2^T (K + nu I) Q2) = |det B| / det(T^T T),
//   D = log det(Q2^T (K + nu I) Q2) - (N - p) log nu = log det(I + Q2^T K Q2/nu),
//   Q = RSS + nu c^T K c = nu^2 |c|^2 + nu c^T K c for B [c; d] = [y; 0],
// and the criteria (N - p) log(Q/(N - p)) + D and N log(Q/N) + D. The
// determinants and the solve by LU with partial pivoting in long double.
struct Likelihood {
  LD ml = 0, reml = 0, quad = 0;
};
struct LikelihoodRef {
  int n = 0, p = 0;
  std::vector<LD> kmat, tmat, y;
  LD log_det_tt = 0;

  explicit LikelihoodRef(const Rows& rw) {
    const Direct r = direct_rows(rw, 0, 1);
    n = r.n;
    p = r.p;
    kmat = r.kmat;
    tmat = r.tmat;
    for (int i = 0; i < rw.n(); ++i)
      for (int c = 0; c < (rw.freq.empty() ? 1 : static_cast<int>(rw.freq[i])); ++c)
        y.push_back(rw.y[i * rw.n_dep]);
    std::vector<LD> tt(p * p, 0);
    for (int a = 0; a < n; ++a)
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) tt[i * p + j] += tmat[a * p + i] * tmat[a * p + j];
    std::vector<LD> none;
    log_det_tt = lu(tt, p, none);
  }

  // log|det A|, and A^-1 b into b when b is not empty.
  static LD lu(std::vector<LD> a, int s, std::vector<LD>& b) {
    LD sum = 0;
    for (int col = 0; col < s; ++col) {
      int piv = col;
      for (int r = col + 1; r < s; ++r)
        if (std::fabs(a[r * s + col]) > std::fabs(a[piv * s + col])) piv = r;
      for (int k = 0; k < s; ++k) std::swap(a[col * s + k], a[piv * s + k]);
      if (!b.empty()) std::swap(b[col], b[piv]);
      const LD d = a[col * s + col];
      sum += std::log(std::fabs(d));
      for (int r = col + 1; r < s; ++r) {
        const LD f = a[r * s + col] / d;
        for (int k = col; k < s; ++k) a[r * s + k] -= f * a[col * s + k];
        if (!b.empty()) b[r] -= f * b[col];
      }
    }
    for (int i = s - 1; i >= 0 && !b.empty(); --i) {
      LD v = b[i];
      for (int k = i + 1; k < s; ++k) v -= a[i * s + k] * b[k];
      b[i] = v / a[i * s + i];
    }
    return sum;
  }

  Likelihood at(LD nu) const {
    const int s = n + p;
    std::vector<LD> big(s * s, 0), sol(s, 0);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) big[a * s + b] = kmat[a * n + b];
      big[a * s + a] += nu;
      for (int j = 0; j < p; ++j) big[a * s + n + j] = big[(n + j) * s + a] = tmat[a * p + j];
      sol[a] = y[a];
    }
    const LD logdet = lu(big, s, sol) - log_det_tt - (n - p) * std::log(nu);
    Likelihood l;
    for (int a = 0; a < n; ++a) {
      LD kc = 0;
      for (int b = 0; b < n; ++b) kc += kmat[a * n + b] * sol[b];
      l.quad += nu * sol[a] * (nu * sol[a] + kc);
    }
    const LD mr = n - p, mm = n;
    l.reml = mr * std::log(l.quad / mr) + logdet;
    l.ml = mm * std::log(l.quad / mm) + logdet;
    return l;
  }
};

TEST_F(FitTest, LikelihoodCriteriaMatchADenseEvaluation) {
  struct Case {
    const char* name;
    int d, m, n;
    bool replicates, freq;
    int n_par;
    bool vary;      // the parametric variable varies within replicate groups (partial fit)
    bool dense;     // the dense route also with one smoothing variable
    bool factored;  // the factored (tridiagonal) route
  } cases[] = {
      {"d1 one-variable route", 1, 2, 30, false, false, 0, false, false, false},
      {"d1 dense route", 1, 2, 30, false, false, 0, false, true, false},
      {"d1 m3 replicates freq", 1, 3, 30, true, true, 0, false, false, false},
      {"d1 parametric", 1, 2, 30, false, false, 1, false, false, false},
      {"d2", 2, 2, 30, false, false, 0, false, false, false},
      {"d2 factored route", 2, 2, 30, false, false, 0, false, false, true},
      {"d2 replicates freq", 2, 2, 30, true, true, 0, false, false, false},
      {"d2 parametric", 2, 2, 30, false, false, 1, false, false, false},
      {"d2 partial fit freq", 2, 2, 24, true, true, 1, true, false, false},
      {"d3", 3, 2, 30, false, false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    Rows rw = random_rows(c.d, c.m, c.n, 900 + c.d);
    // Noise enough that both likelihoods have their minimum inside the
    // interval rather than at interpolation.
    for (int i = 0; i < c.n; ++i)
      rw.y[i] += (c.d == 1 ? 0.5 * std::sin(9.0 * rw.x[i]) : 0.0) + 0.4 * std::sin(12.9898 * i);
    if (c.replicates)
      for (int i = 4; i < c.n; i += 4)
        for (int k = 0; k < c.d; ++k) rw.x[i * c.d + k] = rw.x[(i - 3) * c.d + k];
    if (c.freq)
      for (int i = 0; i < c.n; ++i) rw.freq.push_back(1 + i % 3);
    rw.n_par = c.n_par;
    for (int i = 0; i < c.n; ++i)
      for (int k = 0; k < c.n_par; ++k) {
        // Constant within a replicate group unless it is to vary.
        const int g = c.replicates && !c.vary && i >= 4 && i % 4 == 0 ? i - 3 : i;
        rw.par.push_back(std::cos(5.0 * rw.x[g * c.d] + k + (c.vary ? 0.3 * i : 0.0)));
        rw.y[i] += 0.3 * rw.par.back();
      }
    for (int criterion : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (criterion == 2 ? " REML" : " ML"));
      Options o;
      o.criterion = criterion;
      o.dense = c.dense;
      o.factored = c.factored;
      o.log_list = {-5.0, -3.0, -1.5, 0.0, 2.0};
      const FitOut f = run_fit(host_, rw, o);
      ASSERT_EQ(f.rc, 0);
      ASSERT_EQ(f.factored, c.factored);
      const LikelihoodRef ref(rw);
      auto crit = [&](LD nu) {
        const Likelihood l = ref.at(nu);
        return criterion == 2 ? l.reml : l.ml;
      };
      // The criterion at the list entries.
      for (size_t e = 0; e < o.log_list.size(); ++e) {
        const LD want = crit(std::pow(10.0L, static_cast<LD>(o.log_list[e])));
        EXPECT_NEAR(f.crit[e], static_cast<double>(want), 1e-8 * (1 + std::fabs(want)))
            << "list entry " << e;
      }
      // The choice: the reference's lowest minimum (ML: lowest interior
      // minimum) over the default interval's lower end to 3 by a fine scan,
      // then golden section in long double.
      const LD lo = std::log10(1.053671212772351e-7L), hi = 3;
      const int steps = 100;
      std::vector<LD> v(steps + 1);
      for (int i = 0; i <= steps; ++i) v[i] = crit(std::pow(10.0L, lo + (hi - lo) * i / steps));
      int best = criterion == 2 ? 0 : -1;
      for (int i = 1; i < steps; ++i)
        if (v[i] <= v[i - 1] && v[i] <= v[i + 1] && (best < 0 || v[i] < v[best])) best = i;
      if (criterion == 2 && v[steps] < v[best]) best = steps;
      if (best <= 0) {
        // Lowest at interpolation (ML without an interior minimum falls
        // there without bound): the lower end, or below it where the
        // interval follows the data's scale.
        EXPECT_LT(std::log10(f.n_lambda), static_cast<double>(lo) + 1e-6) << "choice at the end";
        continue;
      }
      LD a = lo + (hi - lo) * (best - 1) / steps, b = lo + (hi - lo) * (best + 1) / steps;
      for (int it = 0; it < 36; ++it) {
        const LD x1 = a + 0.381966L * (b - a), x2 = a + 0.618034L * (b - a);
        if (crit(std::pow(10.0L, x1)) < crit(std::pow(10.0L, x2)))
          b = x2;
        else
          a = x1;
      }
      const LD x_ref = (a + b) / 2;
      EXPECT_NEAR(std::log10(f.n_lambda), static_cast<double>(x_ref), 2e-4) << "choice";
      // The criterion and its sigma-hat at the choice; GCV there beside them.
      const LD nu = static_cast<LD>(f.n_lambda);
      const Likelihood l = ref.at(nu);
      const LD want = criterion == 2 ? l.reml : l.ml;
      const int np = f.n_null;
      EXPECT_NEAR(f.stats[6], static_cast<double>(want), 1e-8 * (1 + std::fabs(want)))
          << "at choice";
      const Direct r = direct_rows(rw, 0, nu);
      const LD m = criterion == 2 ? r.n - np : r.n;
      expect_rel(f.stats[7], std::sqrt(l.quad / m), 1e-8, "sigma-hat");
      expect_rel(f.gcv, r.v, 1e-8, "gcv");
    }
  }
}

}  // namespace
