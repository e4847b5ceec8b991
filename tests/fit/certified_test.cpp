// Certified intervals of the fit from a few eigenpairs of the reduced
// penalty, against the exact values of a dense eigendecomposition of the
// same penalty, over a table of designs (uniform, clustered, a grid with
// replicated points as weights; two and three variables; orders 2 and 3).
#include "fit/certified.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "fit/fit.h"
#include "numeric/kernels.h"

namespace {

struct Problem {
  int n = 0, d = 0, m = 0, p = 0;
  std::vector<double> x, sqrt_w, y, t_qr, rdiag, k;  // k: weighted kernel, n x n
};

struct DenseProduct {
  const Problem* pr;
  static int apply(void* ctx, int nrhs, const double* in, double* out) {
    const Problem& p = *static_cast<DenseProduct*>(ctx)->pr;
    vm::gemm_rows(false, false, p.n, nrhs, p.n, 1.0, p.k.data(), p.n, in, nrhs, 0.0, out, nrhs);
    return 0;
  }
};

Problem make_problem(int layout, int n, int d, int m, unsigned seed) {
  Problem pr;
  pr.n = n;
  pr.d = d;
  pr.m = m;
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unif;
  std::normal_distribution<double> normal;
  pr.x.resize(static_cast<size_t>(n) * d);
  pr.sqrt_w.assign(n, 1.0);
  if (layout == 0) {
    for (double& v : pr.x) v = unif(gen);
  } else if (layout == 1) {
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < d; ++i)
        pr.x[j * d + i] = j % 3 == 2 ? unif(gen) : 0.3 * (j % 3) + 0.2 + 0.02 * normal(gen);
  } else {
    // Distinct points of a lattice, each carrying 1 to 3 replicated rows.
    const int side = static_cast<int>(std::ceil(std::pow(n, 1.0 / d)));
    for (int j = 0; j < n; ++j) {
      int rest = j;
      for (int i = 0; i < d; ++i) {
        pr.x[j * d + i] = static_cast<double>(rest % side) / side;
        rest /= side;
      }
      pr.sqrt_w[j] = std::sqrt(1.0 + j % 3);
    }
  }
  pr.y.resize(n);
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    for (int i = 0; i < d; ++i) s += std::sin(3.0 * pr.x[j * d + i] + i);
    pr.y[j] = pr.sqrt_w[j] * (s + 0.3 * normal(gen));
  }
  int start[3];
  int n_poly = 1;
  for (int i = 1; i <= std::min(m - 1, d); ++i)
    n_poly = n_poly * (d + m - 1 - std::min(m - 1, d) + i) / i;
  pr.p = n_poly;
  pr.t_qr.resize(static_cast<size_t>(n) * n_poly);
  EXPECT_EQ(vm::build_null_space_matrix(m, n, d, pr.x.data(), nullptr, 0, n_poly, pr.t_qr.data(), 0,
                                        start),
            0);
  for (int j = 0; j < n; ++j)
    for (int c = 0; c < n_poly; ++c) pr.t_qr[j * n_poly + c] *= pr.sqrt_w[j];
  pr.k.resize(static_cast<size_t>(n) * n);
  EXPECT_EQ(vm::semi_kernel_matrix(m, n, d, pr.x.data(), n, pr.x.data(), pr.k.data()), 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) pr.k[static_cast<size_t>(i) * n + j] *= pr.sqrt_w[i] * pr.sqrt_w[j];
  pr.rdiag.resize(n_poly);
  vm::qr_householder(n, n_poly, 0, n_poly, 1, 1e-14, pr.t_qr.data(), nullptr, pr.rdiag.data());
  return pr;
}

// The exact spectral form: s^2 (decreasing), U (q x q, column j the vector),
// z = U^T Q2^T y~, and Q (n x n) explicitly.
struct Exact {
  std::vector<double> s2, u, z, q;
};

Exact exact_form(const Problem& pr) {
  const int n = pr.n, p = pr.p, q = n - p;
  Exact ex;
  ex.q.assign(static_cast<size_t>(n) * n, 0.0);
  std::vector<double> v(n), work(n);
  for (int j = 0; j < n; ++j) {
    std::fill(v.begin(), v.end(), 0.0);
    v[j] = 1.0;
    vm::apply_q(n, p, p, pr.t_qr.data(), v.data());
    for (int i = 0; i < n; ++i) ex.q[static_cast<size_t>(i) * n + j] = v[i];
  }
  // B = Q^T K Q; B22 its trailing block.
  std::vector<double> kq(static_cast<size_t>(n) * n), b(static_cast<size_t>(n) * n);
  vm::gemm_rows(false, false, n, n, n, 1.0, pr.k.data(), n, ex.q.data(), n, 0.0, kq.data(), n);
  vm::gemm_rows(true, false, n, n, n, 1.0, ex.q.data(), n, kq.data(), n, 0.0, b.data(), n);
  ex.u.resize(static_cast<size_t>(q) * q);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      ex.u[static_cast<size_t>(i) * q + j] = b[static_cast<size_t>(p + i) * n + p + j];
  ex.s2.resize(q);
  std::vector<double> ework(static_cast<size_t>(vm::sym_eigen_work_size(q)));
  EXPECT_EQ(vm::sym_eigen(q, ex.u.data(), q, ex.s2.data(), ework.data()), 0);
  std::vector<double> qty(pr.y);
  vm::qr_apply_qt(5, n, p, 1, p, n, pr.t_qr.data(), qty.data(), work.data());
  ex.z.assign(q, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) ex.z[j] += ex.u[static_cast<size_t>(i) * q + j] * qty[p + i];
  return ex;
}

bool inside(double v, const vm::Interval& iv) {
  const double slack = 1e-9 * std::max(1.0, std::fabs(v));
  return iv.lo <= v + slack && v - slack <= iv.hi;
}

TEST(CertifiedPenalty, IntervalsContainTheExactValuesAndNarrow) {
  struct Case {
    const char* name;
    int layout, n, d, m;
  } cases[] = {
      {"uniform_d2_m2", 0, 360, 2, 2},   {"clustered_d2_m2", 1, 360, 2, 2},
      {"grid_ties_d2_m2", 2, 361, 2, 2}, {"uniform_d2_m3", 0, 360, 2, 3},
      {"uniform_d3_m2", 0, 343, 3, 2},   {"grid_ties_d3_m3", 2, 343, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem pr = make_problem(c.layout, c.n, c.d, c.m, 11);
    const Exact ex = exact_form(pr);
    const int n = pr.n, p = pr.p, q = n - p;
    double n_total = 0.0;
    for (double w : pr.sqrt_w) n_total += w * w;
    const double floor = 0.25;  // a pure-error sum of squares passed through
    DenseProduct dp{&pr};
    vm::CertifiedPenalty cp;
    ASSERT_EQ(
        cp.init(n, p, pr.t_qr.data(), &DenseProduct::apply, &dp, pr.y.data(), n_total, floor, 8, 3),
        0);
    // tr(B22) from the null space alone.
    double trace = 0.0;
    for (double s : ex.s2) trace += s;
    EXPECT_NEAR(cp.trace_b22(), trace, 1e-10 * std::fabs(trace));
    double first_width = 0.0;
    for (int stage = 0; stage < 4; ++stage) {
      ASSERT_GE(cp.grow(stage == 0 ? 3 : 4), 0);
      ASSERT_EQ(cp.refresh(), 0);
      if (stage == 0) first_width = cp.at(ex.s2[5]).trace_a.width();
      for (double lognu : {-1.0, 0.0, 1.0, 2.0}) {
        const double nu = std::pow(10.0, lognu) * ex.s2[std::min(30, q - 1)];
        double df = p, rss = floor;
        for (int j = 0; j < q; ++j) {
          const double s2 = std::max(ex.s2[j], 0.0);
          df += s2 / (s2 + nu);
          const double g = nu * ex.z[j] / (s2 + nu);
          rss += g * g;
        }
        const double tr = n_total - df;
        const double gcv = n_total * rss / (tr * tr);
        const vm::CertifiedValues v = cp.at(nu);
        EXPECT_TRUE(inside(df, v.trace_a)) << stage << " " << lognu << ": " << df << " in ["
                                           << v.trace_a.lo << ", " << v.trace_a.hi << "]";
        EXPECT_TRUE(inside(rss, v.rss)) << stage << " " << lognu << ": " << rss << " in ["
                                        << v.rss.lo << ", " << v.rss.hi << "]";
        EXPECT_TRUE(inside(gcv, v.gcv)) << stage << " " << lognu;
        // Every hat diagonal.
        std::vector<vm::Interval> hat(n);
        ASSERT_EQ(cp.hat_diagonal(nu, hat.data()), 0);
        int outside = 0;
        for (int k = 0; k < n; ++k) {
          double a = 0.0;
          for (int j = 0; j < p; ++j)
            a += ex.q[static_cast<size_t>(k) * n + j] * ex.q[static_cast<size_t>(k) * n + j];
          for (int j = 0; j < q; ++j) {
            double e = 0.0;
            for (int i = 0; i < q; ++i)
              e += ex.u[static_cast<size_t>(i) * q + j] * ex.q[static_cast<size_t>(k) * n + p + i];
            const double s2 = std::max(ex.s2[j], 0.0);
            a += s2 / (s2 + nu) * e * e;
          }
          outside += !inside(a, hat[k]);
        }
        EXPECT_EQ(outside, 0) << stage << " " << lognu;
      }
    }
    // The estimates from the tail's moments, where nu is well above mu_top:
    // inside the intervals and several times closer to the exact values
    // than the midpoints (3 to 100 times here; the model degrees of freedom
    // in two variables with m = 3, where the tail is small beside the kept
    // pairs' residuals, no closer).
    ASSERT_EQ(cp.estimate_tail_moments(16, 5), 0);
    for (double share : {10.0, 30.0, 100.0}) {
      SCOPED_TRACE(share);
      const double nu = share * cp.tail_top();
      double df = p, rss = floor;
      for (int j = 0; j < q; ++j) {
        const double s2 = std::max(ex.s2[j], 0.0);
        df += s2 / (s2 + nu);
        const double g = nu * ex.z[j] / (s2 + nu);
        rss += g * g;
      }
      const vm::CertifiedValues v = cp.at(nu);
      EXPECT_TRUE(inside(v.trace_a_est, v.trace_a));
      EXPECT_TRUE(inside(v.rss_est, v.rss));
      EXPECT_LE(std::fabs(v.rss_est - rss), 0.3 * std::fabs(v.rss.mid() - rss));
      if (c.m == 2 || c.d == 3) {
        EXPECT_LE(std::fabs(v.trace_a_est - df), 0.3 * std::fabs(v.trace_a.mid() - df));
      }
    }
    // With 15 blocks (120 of about 350 vectors) the degrees of freedom at
    // the 6th eigenvalue are known to within 0.1 in two variables (the
    // spectrum falls like j^(-2m/d)), and five times better than after 3
    // blocks everywhere.
    const double final_width = cp.at(ex.s2[5]).trace_a.width();
    if (c.d == 2) {
      EXPECT_LT(final_width, 0.1);
    }
    EXPECT_LT(final_width, 0.2 * first_width);
    EXPECT_GT(cp.kept(), 0);
  }
}

// Before any Ritz pair is kept the intervals are those of the tail alone:
// what the tail sums allow (mass |Q2^T y|^2 with first moment y2^T B22 y2,
// eigenvalues sum tr(B22) over q of them, all in [0, mu_top]) and no more.
// The shrinkage (nu/(mu + nu))^2 of RSS is convex and decreasing, so its
// extremes are Jensen's at the mean and the chord through 0 and mu_top;
// mu/(mu + nu) of the degrees of freedom is concave, extremes the other way
// round. Those closed forms from the exact spectrum, against the intervals.
TEST(CertifiedPenalty, TailIntervalsAreTheSharpOnes) {
  struct Case {
    const char* name;
    int layout, n, d, m;
  } cases[] = {{"uniform_d2", 0, 200, 2, 2},
               {"clustered_d2", 1, 200, 2, 2},
               {"grid_ties_d2", 2, 196, 2, 2},
               {"uniform_d3_m3", 0, 216, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem pr = make_problem(c.layout, c.n, c.d, c.m, 11);
    const Exact ex = exact_form(pr);
    const int n = pr.n, p = pr.p, q = n - p;
    double n_total = 0.0;
    for (double w : pr.sqrt_w) n_total += w * w;
    DenseProduct dp{&pr};
    vm::CertifiedPenalty cp;
    ASSERT_EQ(
        cp.init(n, p, pr.t_qr.data(), &DenseProduct::apply, &dp, pr.y.data(), n_total, 0.0, 8, 3),
        0);
    ASSERT_GE(cp.grow(2), 0);
    ASSERT_EQ(cp.refresh(), 0);
    ASSERT_EQ(cp.kept(), 0);  // two blocks: no pair has converged yet
    const double mt = cp.tail_top();
    EXPECT_GE(mt, ex.s2[0] * (1.0 - 1e-12));
    double t2 = 0.0, quad = 0.0, trace = 0.0;
    for (int j = 0; j < q; ++j) {
      const double s2 = std::max(ex.s2[j], 0.0);
      t2 += ex.z[j] * ex.z[j];
      quad += s2 * ex.z[j] * ex.z[j];
      trace += s2;
    }
    for (double lognu : {-2.0, -1.0, 0.0, 1.0, 3.0}) {
      SCOPED_TRACE(lognu);
      const double nu = std::pow(10.0, lognu) * ex.s2[std::min(30, q - 1)];
      const double fm = nu / (quad / t2 + nu), ft = nu / (mt + nu);
      const vm::CertifiedValues v = cp.at(nu);
      EXPECT_NEAR(v.rss.lo, t2 * fm * fm, 1e-9 * t2);
      EXPECT_NEAR(v.rss.hi, t2 + (ft * ft - 1.0) * quad / mt, 1e-9 * t2);
      EXPECT_NEAR(v.trace_a.lo, p + trace / (mt + nu), 1e-9 * q);
      EXPECT_NEAR(v.trace_a.hi, p + q * (trace / q) / (trace / q + nu), 1e-9 * q);
    }
  }
}

TEST(CertifiedPenalty, FitAgreesWithinItsResidual) {
  const Problem pr = make_problem(0, 400, 2, 2, 7);
  const Exact ex = exact_form(pr);
  const int n = pr.n, p = pr.p, q = n - p;
  DenseProduct dp{&pr};
  vm::CertifiedPenalty cp;
  ASSERT_EQ(cp.init(n, p, pr.t_qr.data(), &DenseProduct::apply, &dp, pr.y.data(), n, 0.0, 8, 5), 0);
  ASSERT_GE(cp.grow(8), 0);
  ASSERT_EQ(cp.refresh(), 0);
  const double nu = ex.s2[40];
  std::vector<double> fitted(n), coef(n), null_rhs(p);
  double residual = 1.0;
  const int iters =
      cp.solve(nu, 1e-10, 200, fitted.data(), coef.data(), null_rhs.data(), &residual);
  ASSERT_GT(iters, 0);
  EXPECT_LE(residual, 1e-10);
  EXPECT_LT(iters, 40);  // the Ritz pairs make the system well conditioned
  // Exact weighted fitted values Q [Q1^T y; U diag(h) z].
  std::vector<double> qty(pr.y), work(n), v(n, 0.0);
  vm::qr_apply_qt(5, n, p, 1, p, n, pr.t_qr.data(), qty.data(), work.data());
  for (int j = 0; j < p; ++j) v[j] = qty[j];
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      const double s2 = std::max(ex.s2[j], 0.0);
      v[p + i] += ex.u[static_cast<size_t>(i) * q + j] * s2 / (s2 + nu) * ex.z[j];
    }
  vm::apply_q(n, p, p, pr.t_qr.data(), v.data());
  double err2 = 0.0, y2 = 0.0;
  for (int k = 0; k < n; ++k) err2 += (fitted[k] - v[k]) * (fitted[k] - v[k]);
  for (int i = p; i < n; ++i) y2 += qty[i] * qty[i];
  // |fitted - exact| <= |residual of the reduced system| (the stated bound).
  EXPECT_LE(std::sqrt(err2), residual * std::sqrt(y2) * (1.0 + 1e-6) + 1e-12);
}

}  // namespace
