// Certified intervals for the thin-plate fit from leading eigenpairs of the
// reduced penalty (the bounds are derived in certified.h).
#include "fit/certified.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <random>

#include "fit/fit.h"
#include "numeric/kernels.h"

namespace vm {

namespace {

// The tail's estimates by the series of estimate_tail_moments where mu_top
// is at most this share of nu (the neglected terms are then below
// 4 (mu/nu)^3, a few thousandths of the tail's share).
constexpr double kSeriesShare = 0.1;

double dot(const double* a, const double* b, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Orthonormalises the rows of w (rows x q by rows) against the first m rows of
// basis and among themselves (classical Gram-Schmidt twice against the basis,
// modified within the block). r (rows x rows, by rows) gets the triangular
// factor: row i of w on entry, less its basis part, = sum_j r[j][i] row j on
// exit. A row with nothing left is replaced by a random direction (its column
// of r zero). coef (output, m x rows by rows) gets the basis coefficients.
void orthonormalise_block(int q, int m, const double* basis, int rows, double* w, double* r,
                          double* coef, std::mt19937_64& gen) {
  std::vector<double> pass(static_cast<size_t>(std::max(m, 1)) * rows);
  std::fill(coef, coef + static_cast<size_t>(m) * rows, 0.0);
  for (int sweep = 0; sweep < 2 && m > 0; ++sweep) {
    gemm_rows(false, true, m, rows, q, 1.0, basis, q, w, q, 0.0, pass.data(), rows);
    gemm_rows(true, false, rows, q, m, -1.0, pass.data(), rows, basis, q, 1.0, w, q);
    for (size_t i = 0; i < static_cast<size_t>(m) * rows; ++i) coef[i] += pass[i];
  }
  std::fill(r, r + static_cast<size_t>(rows) * rows, 0.0);
  std::normal_distribution<double> normal;
  for (int i = 0; i < rows; ++i) {
    double* wi = w + static_cast<size_t>(i) * q;
    const double before = std::sqrt(dot(wi, wi, q));
    for (int sweep = 0; sweep < 2; ++sweep)
      for (int j = 0; j < i; ++j) {
        const double* wj = w + static_cast<size_t>(j) * q;
        const double c = dot(wj, wi, q);
        r[j * rows + i] += c;
        for (int k = 0; k < q; ++k) wi[k] -= c * wj[k];
      }
    double norm = std::sqrt(dot(wi, wi, q));
    if (norm > 1e-13 * before && norm > 0.0) {
      r[i * rows + i] = norm;
      for (int k = 0; k < q; ++k) wi[k] /= norm;
      continue;
    }
    // Nothing new in this direction: a random one, orthogonal to all before.
    for (int k = 0; k < q; ++k) wi[k] = normal(gen);
    for (int sweep = 0; sweep < 2; ++sweep) {
      for (int j = 0; j < m; ++j) {
        const double* bj = basis + static_cast<size_t>(j) * q;
        const double c = dot(bj, wi, q);
        for (int k = 0; k < q; ++k) wi[k] -= c * bj[k];
      }
      for (int j = 0; j < i; ++j) {
        const double* wj = w + static_cast<size_t>(j) * q;
        const double c = dot(wj, wi, q);
        for (int k = 0; k < q; ++k) wi[k] -= c * wj[k];
      }
    }
    norm = std::sqrt(dot(wi, wi, q));
    if (norm > 0.0)
      for (int k = 0; k < q; ++k) wi[k] /= norm;
  }
}

}  // namespace

int CertifiedPenalty::init(int n, int p, const double* t_qr, KernelProduct product, void* context,
                           const double* y, double n_total, double floor, int block,
                           unsigned seed) {
  if (n < 2 || p < 0 || p >= n || block < 1 || product == nullptr) return -3;
  try {
    n_ = n;
    p_ = p;
    q_ = n - p;
    b_ = std::min(block, q_);
    product_ = product;
    context_ = context;
    n_total_ = n_total;
    floor_ = std::max(floor, 0.0);
    t_qr_.assign(t_qr, t_qr + static_cast<size_t>(n) * std::max(p, 1));
    std::vector<double> v(n), work(n);
    // Q1 and K~ Q1: the exact tail sums.
    q1_.assign(static_cast<size_t>(n) * p, 0.0);
    for (int j = 0; j < p; ++j) {
      std::fill(v.begin(), v.end(), 0.0);
      v[j] = 1.0;
      apply_q(n, p, p, t_qr_.data(), v.data());
      for (int i = 0; i < n; ++i) q1_[static_cast<size_t>(i) * p + j] = v[i];
    }
    kq1_.assign(static_cast<size_t>(n) * p, 0.0);
    if (p > 0 && product_(context_, p, q1_.data(), kq1_.data()) != 0) return -2;
    h11_.assign(static_cast<size_t>(p) * p, 0.0);
    gemm_rows(true, false, p, p, n, 1.0, q1_.data(), p, kq1_.data(), p, 0.0, h11_.data(), p);
    trace_b22_ = 0.0;
    for (int j = 0; j < p; ++j) trace_b22_ -= h11_[static_cast<size_t>(j) * p + j];
    y_.assign(y, y + n);
    qty_.assign(y, y + n);
    if (p > 0) qr_apply_qt(5, n, p, 1, p, n, t_qr_.data(), qty_.data(), work.data());
    const double* y2 = qty_.data() + p;
    y2_norm2_ = dot(y2, y2, q_);
    std::vector<double> by2(q_);
    if (apply_b22(1, y2, by2.data()) != 0) return -2;
    y2_b_y2_ = dot(y2, by2.data(), q_);
    // Random starting block.
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    next_.resize(static_cast<size_t>(b_) * q_);
    for (double& x : next_) x = normal(gen);
    std::vector<double> r(static_cast<size_t>(b_) * b_);
    orthonormalise_block(q_, 0, nullptr, b_, next_.data(), r.data(), nullptr, gen);
    beta_.clear();  // no coupling before the first block
    basis_.clear();
    tri_.clear();
    m_ = 0;
    r_ = 0;
    exhausted_ = false;
    ritz_points_r_ = -1;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::apply_b22(int b, const double* v, double* out) {
  const int n = n_, p = p_, q = q_;
  std::vector<double> in(static_cast<size_t>(n) * b), res(static_cast<size_t>(n) * b), t(n),
      work(n);
  for (int i = 0; i < b; ++i) {
    std::fill(t.begin(), t.begin() + p, 0.0);
    std::copy(v + static_cast<size_t>(i) * q, v + static_cast<size_t>(i + 1) * q, t.begin() + p);
    apply_q(n, p, p, t_qr_.data(), t.data());
    for (int k = 0; k < n; ++k) in[static_cast<size_t>(k) * b + i] = t[k];
  }
  if (product_(context_, b, in.data(), res.data()) != 0) return -2;
  if (p > 0) qr_apply_qt(3, n, p, b, p, b, t_qr_.data(), res.data(), work.data());
  for (int i = 0; i < b; ++i)
    for (int k = 0; k < q; ++k)
      out[static_cast<size_t>(i) * q + k] = res[static_cast<size_t>(p + k) * b + i];
  return 0;
}

int CertifiedPenalty::grow(int blocks) {
  try {
    std::mt19937_64 gen(0x5eed + m_);
    for (int step = 0; step < blocks; ++step) {
      if (exhausted_) return 1;
      const int bk = static_cast<int>(next_.size() / q_);
      if (bk == 0) {
        exhausted_ = true;
        return 1;
      }
      // Append the pending block and its coupling to the previous one.
      const int m0 = m_, m1 = m_ + bk;
      basis_.insert(basis_.end(), next_.begin(), next_.end());
      std::vector<double> t_new(static_cast<size_t>(m1) * m1, 0.0);
      for (int i = 0; i < m0; ++i)
        std::copy(tri_.begin() + static_cast<size_t>(i) * m0,
                  tri_.begin() + static_cast<size_t>(i + 1) * m0,
                  t_new.begin() + static_cast<size_t>(i) * m1);
      if (!beta_.empty()) {
        const int bprev = static_cast<int>(beta_.size() / bk);
        for (int i = 0; i < bk; ++i)
          for (int j = 0; j < bprev; ++j) {
            const double x = beta_[static_cast<size_t>(i) * bprev + j];
            t_new[static_cast<size_t>(m0 + i) * m1 + (m0 - bprev + j)] = x;
            t_new[static_cast<size_t>(m0 - bprev + j) * m1 + (m0 + i)] = x;
          }
      }
      tri_.swap(t_new);
      m_ = m1;
      // The product of the new block, orthogonalised against the whole basis.
      std::vector<double> w(static_cast<size_t>(bk) * q_);
      if (apply_b22(bk, basis_.data() + static_cast<size_t>(m0) * q_, w.data()) != 0) return -2;
      std::vector<double> coef(static_cast<size_t>(m1) * bk), r(static_cast<size_t>(bk) * bk);
      const int room = q_ - m1;
      orthonormalise_block(q_, m1, basis_.data(), bk, w.data(), r.data(), coef.data(), gen);
      // Diagonal block: the coefficients on the new block, symmetrised.
      for (int i = 0; i < bk; ++i)
        for (int j = 0; j < bk; ++j) {
          const double x = 0.5 * coef[static_cast<size_t>(m0 + i) * bk + j] +
                           0.5 * coef[static_cast<size_t>(m0 + j) * bk + i];
          tri_[static_cast<size_t>(m0 + i) * m1 + (m0 + j)] = x;
        }
      const int bnext = std::min(bk, room);
      next_.assign(w.begin(), w.begin() + static_cast<size_t>(bnext) * q_);
      // beta_: bnext x bk, row i of the next block's coupling (r is upper
      // triangular with w_j = sum_i r[i][j] x_i).
      beta_.assign(static_cast<size_t>(bnext) * bk, 0.0);
      for (int i = 0; i < bnext; ++i)
        for (int j = 0; j < bk; ++j) beta_[static_cast<size_t>(i) * bk + j] = r[i * bk + j];
      if (bnext == 0) exhausted_ = true;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::refresh(double keep_tol) {
  try {
    const int m = m_;
    theta_.assign(m, 0.0);
    svec_.assign(tri_.begin(), tri_.end());
    std::vector<double> work(static_cast<size_t>(sym_eigen_work_size(m)));
    if (m > 0 && sym_eigen(m, svec_.data(), m, theta_.data(), work.data()) != 0) return -1;
    // Residual of Ritz pair i: |beta s_last|, s_last the rows of the last
    // block of its vector; zero once the basis is the whole space.
    rho_.assign(m, 0.0);
    const int bnext = static_cast<int>(next_.size() / q_);
    const int blast = bnext > 0 ? static_cast<int>(beta_.size() / bnext) : 0;
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int a = 0; a < bnext; ++a) {
        double t = 0.0;
        for (int c = 0; c < blast; ++c)
          t += beta_[static_cast<size_t>(a) * blast + c] *
               svec_[static_cast<size_t>(m - blast + c) * m + i];
        s += t * t;
      }
      rho_[i] = std::sqrt(s);
    }
    by_.assign(m, 0.0);
    if (m > 0)
      gemm_rows(false, false, m, 1, q_, 1.0, basis_.data(), q_, qty_.data() + p_, 1, 0.0,
                by_.data(), 1);
    return select_kept(keep_tol);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::select_kept(double keep_tol) {
  try {
    const int m = m_;
    const double top = m > 0 ? std::max(theta_[0], 0.0) : 0.0;
    r_ = 0;
    while (r_ < m && rho_[r_] <= keep_tol * top) ++r_;
    double eps2 = 0.0, kept_trace = 0.0;
    for (int i = 0; i < r_; ++i) {
      eps2 += rho_[i] * rho_[i];
      kept_trace += theta_[i];
    }
    eps_ = std::sqrt(eps2);
    tail_trace_ = std::max(0.0, trace_b22_ - kept_trace);
    if (r_ < m)
      mu_top_ = std::min(std::max(theta_[r_], 0.0) + rho_[r_], tail_trace_);
    else
      mu_top_ = r_ == q_ ? 0.0 : tail_trace_;
    // y2 in the kept Ritz vectors.
    const std::vector<double>& by = by_;
    z_.assign(r_, 0.0);
    double zz = 0.0, tz = 0.0;
    for (int i = 0; i < r_; ++i) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += svec_[static_cast<size_t>(k) * m + i] * by[k];
      z_[i] = s;
      zz += s * s;
      tz += theta_[i] * s * s;
    }
    tail_norm2_ = std::max(0.0, y2_norm2_ - zz);
    const double cross = 2.0 * std::sqrt(zz) * eps_ * std::sqrt(tail_norm2_);
    tail_quad_lo_ = std::max(0.0, y2_b_y2_ - tz - cross);
    tail_quad_hi_ = std::max(tail_quad_lo_, y2_b_y2_ - tz + cross);
    ritz_points_r_ = -1;
    moments_r_ = -1;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::estimate_tail_moments(int probes, unsigned seed) {
  try {
    const int q = q_, r = r_, m = m_;
    probes = std::max(probes, 2);
    const size_t size = static_cast<size_t>(probes) * q;
    // Row 0: y2; rows 1..: random signs. Then P applied to every row.
    std::vector<double> v(size), bv(size), coef_m(static_cast<size_t>(std::max(m, 1)) * probes),
        coef(static_cast<size_t>(std::max(r, 1)) * probes);
    std::copy(qty_.begin() + p_, qty_.end(), v.begin());
    std::mt19937_64 gen(seed);
    for (size_t k = q; k < size; ++k) v[k] = (gen() & 1) ? 1.0 : -1.0;
    // P V = V - Y Y^T V with Y = basis^T S[:, :r].
    auto project = [&](double* rows) {
      gemm_rows(false, true, m, probes, q, 1.0, basis_.data(), q, rows, q, 0.0, coef_m.data(),
                probes);
      gemm_rows(true, false, r, probes, m, 1.0, svec_.data(), m, coef_m.data(), probes, 0.0,
                coef.data(), probes);
      gemm_rows(false, false, m, probes, r, 1.0, svec_.data(), m, coef.data(), probes, 0.0,
                coef_m.data(), probes);
      gemm_rows(true, false, probes, q, m, -1.0, coef_m.data(), probes, basis_.data(), q, 1.0, rows,
                q);
    };
    project(v.data());
    if (apply_b22(probes, v.data(), bv.data()) != 0) return -2;
    mom_quad_ = dot(v.data(), bv.data(), q);
    project(bv.data());
    mom_cy2_ = dot(bv.data(), bv.data(), q);
    double c2 = 0.0;
    for (int i = 1; i < probes; ++i)
      c2 += dot(bv.data() + static_cast<size_t>(i) * q, bv.data() + static_cast<size_t>(i) * q, q);
    mom_c2_ = c2 / (probes - 1);
    moments_r_ = r;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

CertifiedValues CertifiedPenalty::at(double nu) const {
  CertifiedValues v;
  // Head: the kept pairs as they are.
  double df = 0.0, rss = 0.0;
  for (int i = 0; i < r_; ++i) {
    const double th = std::max(theta_[i], 0.0);
    df += th / (th + nu);
    const double g = nu * z_[i] / (th + nu);
    rss += g * g;
  }
  // Tail: every eigenvalue mu of C in [0, mu_top], their sum tail_trace.
  // h(mu) = mu/(mu + nu) is concave: above its chord mu h(mu_top)/mu_top =
  // mu/(mu_top + nu), and (Jensen) the sum over the q - r tail values is at
  // most (q - r) h(mean) <= tail_trace/nu.
  const double n_tail = static_cast<double>(q_ - r_);
  const double df_lo0 = df + tail_trace_ / (mu_top_ + nu);
  const double df_hi0 = df + (n_tail > 0.0 ? tail_trace_ / (tail_trace_ / n_tail + nu) : 0.0);
  // f(mu) = (nu/(mu + nu))^2 is convex and decreasing: the tail's share of
  // RSS, sum w_i^2 f(mu_i) with sum w_i^2 = tail_norm2 and sum w_i^2 mu_i =
  // the tail quadratic form, is at least tail_norm2 f(mean) (Jensen) and at
  // most its chord tail_norm2 + (f(mu_top) - 1) quad / mu_top.
  double tail_rss_lo = 0.0, tail_rss_hi = tail_norm2_;
  if (tail_norm2_ > 0.0) {
    const double mean = tail_quad_hi_ / tail_norm2_;
    const double fm = nu / (mean + nu);
    tail_rss_lo = tail_norm2_ * fm * fm;
    if (mu_top_ > 0.0) {
      const double ft = nu / (mu_top_ + nu);
      tail_rss_hi = std::max(tail_rss_lo, tail_norm2_ + (ft * ft - 1.0) * tail_quad_lo_ / mu_top_);
    }
  }
  const double rss_lo0 = rss + tail_rss_lo;
  const double rss_hi0 = rss + tail_rss_hi;
  // The Ritz residuals: traces move by at most |Delta|_* / nu, the residual
  // vector nu (B + nu)^-1 y2 by |Delta|_2 |y2| / nu.
  const double dtrace = 2.0 * std::sqrt(static_cast<double>(r_)) * eps_ / nu;
  const double dres = eps_ * std::sqrt(y2_norm2_) / nu;
  v.trace_a.lo = p_ + std::max(0.0, df_lo0 - dtrace);
  v.trace_a.hi = p_ + std::min(static_cast<double>(q_), df_hi0 + dtrace);
  v.trace_i_minus_a.lo = n_total_ - v.trace_a.hi;
  v.trace_i_minus_a.hi = n_total_ - v.trace_a.lo;
  const double lo_root = std::max(0.0, std::sqrt(rss_lo0) - dres);
  const double hi_root = std::sqrt(rss_hi0) + dres;
  v.rss.lo = floor_ + lo_root * lo_root;
  v.rss.hi = floor_ + std::min(hi_root * hi_root, y2_norm2_);
  // A trace that may be 0 leaves the criterion unbounded above.
  const double t_lo = v.trace_i_minus_a.lo, t_hi = v.trace_i_minus_a.hi;
  v.gcv.lo = t_hi > 1e-100 ? n_total_ * v.rss.lo / (t_hi * t_hi) : 0.0;
  v.gcv.hi = t_lo > 1e-100 && v.rss.hi / (t_lo * t_lo) < DBL_MAX / n_total_
                 ? n_total_ * v.rss.hi / (t_lo * t_lo)
                 : DBL_MAX;
  v.trace_a_est = v.trace_a.mid();
  v.rss_est = v.rss.mid();
  // The series converge fast only well above mu_top; below, the midpoints.
  if (moments_r_ == r_ && mu_top_ <= kSeriesShare * nu) {
    // The series of estimate_tail_moments to second order, the third-order
    // term estimated by its mean ratio (mu^3 sums as mu^2 sums times
    // their mu^2-weighted mean, taken as c2/T and cy2/quad).
    const double x2 = mom_c2_ / (nu * nu);
    const double mu3 = tail_trace_ > 0.0 ? mom_c2_ / tail_trace_ : 0.0;
    const double tail_df = tail_trace_ / nu - x2 + x2 * mu3 / nu;
    const double yq = mom_quad_ > 0.0 ? mom_cy2_ / mom_quad_ : 0.0;
    const double tail_rss = tail_norm2_ - 2.0 * mom_quad_ / nu + 3.0 * mom_cy2_ / (nu * nu) -
                            4.0 * mom_cy2_ * yq / (nu * nu * nu);
    v.trace_a_est = std::clamp(p_ + df + tail_df, v.trace_a.lo, v.trace_a.hi);
    v.rss_est = std::clamp(floor_ + rss + tail_rss, v.rss.lo, v.rss.hi);
  }
  return v;
}

int CertifiedPenalty::hat_diagonal(double nu, Interval* out) {
  try {
    const int n = n_, p = p_, q = q_, r = r_;
    if (ritz_points_r_ != r) {
      // U = Q [0; Y], Y = basis^T S[:, :r] formed in place: row k holds
      // y_i^T Q2^T e_k.
      ritz_points_.assign(static_cast<size_t>(n) * r, 0.0);
      gemm_rows(true, false, q, r, m_, 1.0, basis_.data(), q, svec_.data(), m_, 0.0,
                ritz_points_.data() + static_cast<size_t>(p) * r, r);
      std::vector<double> t(n);
      for (int i = 0; i < r; ++i) {
        for (int k = 0; k < n; ++k) t[k] = ritz_points_[static_cast<size_t>(k) * r + i];
        apply_q(n, p, p, t_qr_.data(), t.data());
        for (int k = 0; k < n; ++k) ritz_points_[static_cast<size_t>(k) * r + i] = t[k];
      }
      ritz_points_r_ = r;
    }
    std::vector<double> hg(std::max(p, 1));
    for (int k = 0; k < n; ++k) {
      const double* g = q1_.data() + static_cast<size_t>(k) * p;
      const double a1 = dot(g, g, p);
      const double e2 = std::max(0.0, 1.0 - a1);
      // e2^T B22 e2 = (e_k - P1 e_k)^T K~ (e_k - P1 e_k), K~_kk = 0.
      gemm_rows(false, false, p, 1, p, 1.0, h11_.data(), p, g, 1, 0.0, hg.data(), 1);
      const double quad =
          -2.0 * dot(g, kq1_.data() + static_cast<size_t>(k) * p, p) + dot(g, hg.data(), p);
      const double* u = ritz_points_.data() + static_cast<size_t>(k) * r;
      double head = 0.0, proj = 0.0, tu = 0.0;
      for (int i = 0; i < r; ++i) {
        const double th = std::max(theta_[i], 0.0);
        head += th / (th + nu) * u[i] * u[i];
        proj += u[i] * u[i];
        tu += th * u[i] * u[i];
      }
      const double perp = std::max(0.0, e2 - proj);
      const double cross = 2.0 * std::sqrt(proj) * eps_ * std::sqrt(perp);
      const double c_lo = std::max(0.0, quad - tu - cross);
      const double c_hi = std::max(c_lo, quad - tu + cross);
      // As for the trace: chord below, Jensen above (weights summing to perp).
      const double tail_lo = c_lo / (mu_top_ + nu);
      const double tail_hi = perp > 0.0 ? perp * (c_hi / perp) / (c_hi / perp + nu) : 0.0;
      const double pert = eps_ / nu * e2;
      out[k].lo = std::max(0.0, a1 + head + std::min(tail_lo, tail_hi) - pert);
      out[k].hi = std::min(1.0, a1 + head + tail_hi + pert);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::solve_many(double nu, int nrhs, const double* b, double* x, double tol,
                                 int max_iter, double* worst) {
  // Right-hand sides per product: the products cost less per vector in
  // blocks, and the scratch of a block stays a few vectors of n.
  constexpr int kGroup = 16;
  try {
    const int q = q_, r = r_, m = m_;
    *worst = 0.0;
    int most = 0;
    bool failed = false;
    for (int first = 0; first < nrhs; first += kGroup) {
      const int g = std::min(kGroup, nrhs - first);
      const size_t size = static_cast<size_t>(g) * q;
      const double* bg = b + static_cast<size_t>(first) * q;
      double* xg = x + static_cast<size_t>(first) * q;
      std::vector<double> res(bg, bg + size), z(size), dir(size), bd(size);
      std::vector<double> coef_m(static_cast<size_t>(std::max(m, 1)) * g),
          coef(static_cast<size_t>(std::max(r, 1)) * g);
      std::vector<double> norm(g), rz(g), rel(g, 0.0);
      std::fill(xg, xg + size, 0.0);
      // M^-1 V = Y (Theta + nu)^-1 Y^T V + (V - Y Y^T V) / nu, V g x q by rows,
      // with Y = basis^T S[:, :r] applied as its two factors: forming Y
      // would take r more vectors of q.
      auto precondition = [&](const double* v, double* out) {
        gemm_rows(false, true, m, g, q, 1.0, basis_.data(), q, v, q, 0.0, coef_m.data(), g);
        gemm_rows(true, false, r, g, m, 1.0, svec_.data(), m, coef_m.data(), g, 0.0, coef.data(),
                  g);
        for (size_t k = 0; k < size; ++k) out[k] = v[k] / nu;
        for (int i = 0; i < r; ++i) {
          const double f = 1.0 / (std::max(theta_[i], 0.0) + nu) - 1.0 / nu;
          for (int j = 0; j < g; ++j) coef[static_cast<size_t>(i) * g + j] *= f;
        }
        gemm_rows(false, false, m, g, r, 1.0, svec_.data(), m, coef.data(), g, 0.0, coef_m.data(),
                  g);
        gemm_rows(true, false, g, q, m, 1.0, coef_m.data(), g, basis_.data(), q, 1.0, out, q);
      };
      std::vector<char> active(g, 0);
      int live = 0;
      for (int j = 0; j < g; ++j) {
        norm[j] =
            std::sqrt(dot(bg + static_cast<size_t>(j) * q, bg + static_cast<size_t>(j) * q, q));
        active[j] = norm[j] > 0.0;
        live += active[j];
      }
      precondition(res.data(), z.data());
      dir = z;
      for (int j = 0; j < g; ++j)
        rz[j] =
            dot(res.data() + static_cast<size_t>(j) * q, z.data() + static_cast<size_t>(j) * q, q);
      int iter = 0;
      while (live > 0 && iter < max_iter) {
        ++iter;
        if (apply_b22(g, dir.data(), bd.data()) != 0) return -2;
        for (int j = 0; j < g; ++j) {
          if (!active[j]) continue;
          double* dj = dir.data() + static_cast<size_t>(j) * q;
          double* bj = bd.data() + static_cast<size_t>(j) * q;
          double* rj = res.data() + static_cast<size_t>(j) * q;
          double* xj = xg + static_cast<size_t>(j) * q;
          for (int k = 0; k < q; ++k) bj[k] += nu * dj[k];
          const double alpha = rz[j] / dot(dj, bj, q);
          for (int k = 0; k < q; ++k) {
            xj[k] += alpha * dj[k];
            rj[k] -= alpha * bj[k];
          }
          if (std::sqrt(dot(rj, rj, q)) <= tol * norm[j]) {
            active[j] = 0;
            --live;
          }
        }
        if (live == 0) break;
        precondition(res.data(), z.data());
        for (int j = 0; j < g; ++j) {
          if (!active[j]) continue;
          const double* zj = z.data() + static_cast<size_t>(j) * q;
          double* dj = dir.data() + static_cast<size_t>(j) * q;
          const double rz_new = dot(res.data() + static_cast<size_t>(j) * q, zj, q);
          const double beta = rz_new / rz[j];
          rz[j] = rz_new;
          for (int k = 0; k < q; ++k) dj[k] = zj[k] + beta * dj[k];
        }
      }
      failed |= live > 0;
      most = std::max(most, iter);
      // The true residuals, not the recurrence's.
      if (apply_b22(g, xg, bd.data()) != 0) return -2;
      for (int j = 0; j < g; ++j) {
        if (!(norm[j] > 0.0)) continue;
        double s = 0.0;
        for (int k = 0; k < q; ++k) {
          const size_t at = static_cast<size_t>(j) * q + k;
          const double t = bg[at] - bd[at] - nu * xg[at];
          s += t * t;
        }
        const double e = std::sqrt(s) / norm[j];
        *worst = std::max(*worst, e);
        failed |= e > tol;
      }
    }
    return failed ? -4 : most;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::solve(double nu, double tol, int max_iter, double* fitted,
                            double* coef_kernel, double* null_rhs, double* residual) {
  try {
    const int n = n_, p = p_, q = q_;
    std::vector<double> w(q, 0.0);
    const int iters = solve_many(nu, 1, qty_.data() + p, w.data(), tol, max_iter, residual);
    if (iters == -1 || iters == -2) return iters;
    // c~ = Q [0; w]; fitted = y~ - nu c~; null part Q1^T y~ - (K~ Q1)^T c~.
    std::vector<double> t(n, 0.0);
    std::copy(w.begin(), w.end(), t.begin() + p);
    apply_q(n, p, p, t_qr_.data(), t.data());
    for (int k = 0; k < n; ++k) {
      coef_kernel[k] = t[k];
      fitted[k] = y_[k] - nu * t[k];
    }
    for (int j = 0; j < p; ++j) {
      double s = qty_[j];
      for (int k = 0; k < n; ++k) s -= kq1_[static_cast<size_t>(k) * p + j] * t[k];
      null_rhs[j] = s;
    }
    return iters;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::point_terms(double nu, int c, const double* e, double tol, double* kuk,
                                  double* less, double* worst) {
  try {
    const int n = n_, p = p_, q = q_;
    std::vector<double> e2(static_cast<size_t>(c) * q), f(e2.size()), t(n);
    for (int i = 0; i < c; ++i)
      std::copy(e + static_cast<size_t>(i) * n + p, e + static_cast<size_t>(i + 1) * n,
                e2.begin() + static_cast<size_t>(i) * q);
    const int iters = solve_many(nu, c, e2.data(), f.data(), tol, 1000, worst);
    if (iters < 0) return iters;
    for (int i = 0; i < c; ++i) {
      const double* fi = f.data() + static_cast<size_t>(i) * q;
      kuk[i] = dot(e2.data() + static_cast<size_t>(i) * q, fi, q);
      // B12 F = Q1^T K~ Q2 F = (K~ Q1)^T (Q [0; F]).
      std::fill(t.begin(), t.begin() + p, 0.0);
      std::copy(fi, fi + q, t.begin() + p);
      apply_q(n, p, p, t_qr_.data(), t.data());
      for (int j = 0; j < p; ++j) {
        double s = e[static_cast<size_t>(i) * n + j];
        for (int k = 0; k < n; ++k) s -= kq1_[static_cast<size_t>(k) * p + j] * t[k];
        less[static_cast<size_t>(i) * p + j] = s;
      }
    }
    return iters;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int CertifiedPenalty::posterior_null_block(double nu, double tol, double* h, double* worst) {
  try {
    const int n = n_, p = p_, q = q_;
    // B21 column j = Q2^T (K~ Q1) e_j: the rows p.. of Q^T K~ Q1.
    std::vector<double> kq(kq1_), work(n), b21(static_cast<size_t>(p) * q), x(b21.size());
    if (p > 0) qr_apply_qt(3, n, p, p, p, p, t_qr_.data(), kq.data(), work.data());
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < q; ++k)
        b21[static_cast<size_t>(j) * q + k] = kq[static_cast<size_t>(p + k) * p + j];
    const int iters = solve_many(nu, p, b21.data(), x.data(), tol, 1000, worst);
    if (iters < 0) return iters;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        h[a * p + b] =
            h11_[static_cast<size_t>(a) * p + b] + (a == b ? nu : 0.0) -
            dot(b21.data() + static_cast<size_t>(a) * q, x.data() + static_cast<size_t>(b) * q, q);
    // Symmetric up to the solves' residuals: the mean of both halves.
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < a; ++b)
        h[a * p + b] = h[b * p + a] = 0.5 * h[a * p + b] + 0.5 * h[b * p + a];
    return iters;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace vm
