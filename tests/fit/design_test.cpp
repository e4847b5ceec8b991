// Design points, replicate merging and the thin-plate basis.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fit/fit.h"
#include "fit/kernel_log.h"

namespace {

struct Design {
  std::unique_ptr<vm::RunState> rs = std::make_unique<vm::RunState>();
  std::vector<double> x, par, freq;
  std::vector<int32_t> perm, flags, vary;
  Design(int d, int m, std::vector<double> xs, int n_par = 0, std::vector<double> ps = {},
         std::vector<double> fs = {}, double dist = 0.0)
      : x(std::move(xs)), par(std::move(ps)), freq(std::move(fs)) {
    const int n = static_cast<int>(x.size()) / d;
    perm.resize(n);
    flags.resize(n);
    vary.resize(n_par + 1);
    rs->d = d;
    rs->m_order = m;
    rs->n_rows = n;
    rs->n_par = n_par;
    rs->x_work = x.data();
    rs->par_work = par.data();
    rs->has_freq = !freq.empty();
    rs->freq = freq.data();
    rs->merge_distance = dist;
    rs->perm = perm.data();
    rs->replicate_flag = flags.data();
    rs->par_vary_flag = vary.data();
  }
  int reduce() { return vm::reduce_design_points(rs.get()); }
};

TEST(FitDesign, NullSpaceCountsAndTooFewPoints) {
  struct Case {
    int d, m, n_rows, n_poly, rc;
  } cases[] = {{1, 2, 5, 2, 0},   {2, 2, 5, 3, 0},   {3, 2, 6, 4, 0},  {2, 3, 8, 6, 0},
               {2, 2, 3, 0, 401}, {1, 2, 2, 0, 401}, {2, 3, 6, 0, 401}};
  for (const Case& c : cases) {
    std::vector<double> x(c.n_rows * c.d);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(1.7 * i + 0.3);
    Design ds(c.d, c.m, x);
    EXPECT_EQ(ds.reduce(), c.rc) << c.d << " " << c.m << " " << c.n_rows;
    if (c.rc == 0) {
      EXPECT_EQ(ds.rs->n_poly, c.n_poly);
      EXPECT_EQ(ds.rs->n_null, c.n_poly);
      EXPECT_EQ(ds.rs->n_unique, c.n_rows);
    }
  }
}

TEST(FitDesign, SortPermutationIsStableLexicographic) {
  // (x1, x2) rows; ties on x1 resolved by x2, identical rows keep input order.
  Design ds(2, 2, {2, 1, 1, 5, 2, 0, 1, 5, 0, 9, 1, 4});
  ASSERT_EQ(ds.reduce(), 0);
  EXPECT_EQ(ds.perm, (std::vector<int32_t>{5, 6, 2, 4, 3, 1}));
  EXPECT_TRUE(ds.rs->reordered);
  EXPECT_TRUE(ds.rs->has_replicates);
  EXPECT_EQ(ds.rs->n_unique, 5);
  const std::vector<double> want = {0, 9, 1, 4, 1, 5, 2, 0, 2, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ds.x[i], want[i]);
}

// Groups are measured from their first row, never chained.
TEST(FitDesign, DistanceMergesFromFirstRowOfGroup) {
  struct Case {
    double dist;
    int n_unique;
    bool near;
    std::vector<int32_t> flags;
  } cases[] = {{1.0, 3, false, {0, 0, 0}}, {1.5, 2, true, {0, 1, 0}}, {0.0, 3, false, {0, 0, 0}}};
  for (const Case& c : cases) {
    Design ds(1, 2, {1.2, 0.6, 0.0, 3.0}, 0, {}, {}, c.dist);
    ASSERT_EQ(ds.reduce(), 0);
    EXPECT_EQ(ds.rs->n_unique, c.n_unique + 1);
    EXPECT_EQ(ds.rs->merged_near, c.near);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ds.flags[i], c.flags[i]) << c.dist;
    EXPECT_EQ(ds.x[0], 0.0);
  }
  // A NaN distance counts as 0: only identical points merge.
  Design nan_ds(1, 2, {1.0, 1.0, 2.0, 3.0}, 0, {}, {}, std::nan(""));
  ASSERT_EQ(nan_ds.reduce(), 0);
  EXPECT_EQ(nan_ds.rs->n_unique, 3);
  EXPECT_FALSE(nan_ds.rs->merged_near);
}

TEST(FitDesign, ParametricVariationAndFreq) {
  // Parametric value differs inside the replicate group at x = 1: varying.
  Design vary(1, 2, {1, 1, 2, 3, 4, 5}, 2, {5, 7, 6, 7, 0, 0, 1, 1, 2, 2, 3, 3});
  ASSERT_EQ(vary.reduce(), 0);
  EXPECT_EQ(vary.rs->n_par_vary, 1);
  EXPECT_EQ(vary.rs->n_par_const, 1);
  EXPECT_EQ(vary.vary[0], 1);
  EXPECT_EQ(vary.vary[1], 0);
  // FREQ sum above 2^31 - 1, and a FREQ value not above 0.
  Design big(1, 2, {1, 2, 3}, 0, {}, {2e9, 2e9, 1});
  EXPECT_EQ(big.reduce(), 403);
  Design zero(1, 2, {1, 2, 3}, 0, {}, {1, 0, 1});
  EXPECT_EQ(zero.reduce(), 402);
  // FREQ follows the sort.
  Design f(1, 2, {3, 1, 2}, 0, {}, {30, 10, 20});
  ASSERT_EQ(f.reduce(), 0);
  EXPECT_EQ(f.freq, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(f.rs->n_total, 60.0);
}

TEST(FitDesign, WeightsAndCollapsedResponses) {
  const int32_t flags[] = {0, 1, 1, 0, 0, 1};
  const double freq[] = {1, 2, 1, 3, 1, 1};
  double y[] = {1, 4, 2, 5, 6, 8};
  double w[3];
  vm::replicate_weights(flags, w, 6, freq);
  EXPECT_DOUBLE_EQ(w[0], 2.0);
  EXPECT_DOUBLE_EQ(w[1], std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(w[2], std::sqrt(2.0));
  double pe = 0;
  ASSERT_EQ(vm::collapse_responses(y, 6, 3, w, flags, freq, &pe), 0);
  // Group 0: sum F y = 11, mean 11/4; group 2: mean 7.
  EXPECT_DOUBLE_EQ(y[0], 11.0 / 2.0);
  EXPECT_DOUBLE_EQ(y[1], 15.0 / std::sqrt(3.0));
  EXPECT_DOUBLE_EQ(y[2], 14.0 / std::sqrt(2.0));
  const double m0 = 11.0 / 4.0;
  const double want = (1 - m0) * (1 - m0) + 2 * (4 - m0) * (4 - m0) + (2 - m0) * (2 - m0) + 1 + 1;
  EXPECT_NEAR(pe, want, 1e-14);
}

TEST(FitDesign, NullSpaceColumnsAndOverflow) {
  int start[3];
  const double x[] = {2, 3};
  const double par[] = {7, 99, 8};  // one parametric column, extra stride 2
  double out[7];
  ASSERT_EQ(vm::build_null_space_matrix(3, 1, 2, x, par, 1, 6, out, 2, start), 0);
  const double want[] = {1, 2, 3, 4, 6, 9, 7};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]);
  // d = 3, m = 3: 10 monomials, degree 2 in lexicographic pairs.
  const double x3[] = {2, 3, 5};
  double out3[10];
  ASSERT_EQ(vm::build_null_space_matrix(3, 1, 3, x3, nullptr, 0, 10, out3, 0, start), 0);
  const double want3[] = {1, 2, 3, 5, 4, 6, 10, 9, 15, 25};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out3[i], want3[i]);
  EXPECT_EQ(vm::build_null_space_matrix(3, 1, 2, x, nullptr, 0, 5, out, 0, start), 1);
  const double huge[] = {1e155, 1};
  EXPECT_EQ(vm::build_null_space_matrix(3, 1, 2, huge, nullptr, 0, 6, out, 0, start), 3);
}

TEST(FitDesign, KernelClosedForms) {
  const double pi = 3.1415926;
  struct Case {
    int d, m;
    double (*e)(double r, double pi);
  } cases[] = {
      {1, 2, [](double r, double) { return r * r * r / 12.0; }},
      {2, 2, [](double r, double p) { return r * r * std::log(r) / (8.0 * p); }},
      {3, 2, [](double r, double p) { return -r / (8.0 * p); }},
      {2, 3, [](double r, double p) { return -std::pow(r, 4) * std::log(r) / (128.0 * p); }},
      {1, 3, [](double r, double) { return -std::pow(r, 5) / 240.0; }},
  };
  for (const Case& c : cases) {
    std::vector<double> p(2 * c.d, 0.0), q(3 * c.d, 0.0);
    p[c.d] = 0.3;
    q[0] = 1.5;
    q[c.d] = 0.3;  // equal to p[1]: kernel 0
    q[2 * c.d] = -2.0;
    std::vector<double> k(6);
    ASSERT_EQ(vm::semi_kernel_matrix(c.m, 2, c.d, p.data(), 3, q.data(), k.data()), 0);
    auto dist = [&](int i, int j) {
      double s = 0;
      for (int t = 0; t < c.d; ++t)
        s += (p[i * c.d + t] - q[j * c.d + t]) * (p[i * c.d + t] - q[j * c.d + t]);
      return std::sqrt(s);
    };
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        const double r = dist(i, j);
        const double want = r == 0 ? 0.0 : c.e(r, pi);
        EXPECT_NEAR(k[i * 3 + j], want, 1e-13 * (1 + std::fabs(want))) << c.d << c.m << i << j;
      }
    // Packed: lower triangle of q against itself.
    std::vector<double> packed(6), full(9);
    ASSERT_EQ(vm::semi_kernel_packed(c.m, 3, c.d, q.data(), packed.data()), 0);
    ASSERT_EQ(vm::semi_kernel_matrix(c.m, 3, c.d, q.data(), 3, q.data(), full.data()), 0);
    int pos = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_EQ(packed[pos++], full[i * 3 + j]);
  }
  // The kernel between the points and themselves, whether the coordinates are
  // small enough for every pair to be formed without the overflow tests or
  // not: the same values, bit for bit, as the lower triangle formed pair by
  // pair.
  for (double scale : {1e-150, 1e-3, 1.0, 1e20, 1e31, 1e35})
    for (int m = 2; m <= 4; ++m)
      for (int d = 1; d <= 3; ++d) {
        if (2 * m <= d) continue;
        std::vector<double> x(5 * d);
        for (size_t i = 0; i < x.size(); ++i) x[i] = scale * std::sin(1.0 + 2.7 * i);
        std::vector<double> packed(15), full(25);
        const int rp = vm::semi_kernel_packed(m, 5, d, x.data(), packed.data());
        ASSERT_EQ(vm::semi_kernel_matrix(m, 5, d, x.data(), 5, x.data(), full.data()), rp);
        if (rp != 0) continue;
        int pos = 0;
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j <= i; ++j)
            EXPECT_EQ(packed[pos++], full[i * 5 + j]) << scale << " m=" << m << " d=" << d;
      }
  // Overflow: a squared distance above 2^256, a coordinate difference above 2^512.
  const double a[] = {0.0}, b[] = {1e39}, c2[] = {1e300};
  double k;
  EXPECT_EQ(vm::semi_kernel_matrix(2, 1, 1, a, 1, b, &k), -1);
  EXPECT_EQ(vm::semi_kernel_matrix(2, 1, 1, a, 1, c2, &k), -1);
  const double big[] = {-1.7e308}, big2[] = {1.7e308};
  EXPECT_EQ(vm::semi_kernel_matrix(2, 1, 1, big, 1, big2, &k), -1);
}

// ln x by kernel_logs (and by the fused form of the lattice sums) against a
// long double logarithm, in units of the last place of the double nearest it: arguments next to 1
// and to the ends of the reduced range, powers of two, the smallest and largest normal numbers,
// subnormal ones, and random bit patterns; more than one block of values.
TEST(FitDesign, KernelLogsAreWithinOneUnitInTheLastPlace) {
  std::vector<double> x = {1.0,
                           std::nextafter(1.0, 0.0),
                           std::nextafter(1.0, 2.0),
                           1.0 + 1e-9,
                           1.0 - 1e-9,
                           0.70710678118654746,
                           0.70710678118654757,
                           1.4142135623730949,
                           1.4142135623730951,
                           2.718281828459045,
                           0.1,
                           10.0,
                           DBL_MIN,
                           1.5 * DBL_MIN,
                           DBL_MAX,
                           1e300,
                           1e-300,
                           4.9e-324,
                           1e-310,
                           2.2e-308};
  for (int e = -1074; e <= 1023; e += 7) x.push_back(std::ldexp(1.0, e));
  uint64_t state = 88172645463325252ULL;
  while (x.size() < 3000) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const uint64_t b = (state >> 1) % 0x7ff0000000000000ULL;  // positive and finite
    double v;
    std::memcpy(&v, &b, sizeof v);
    if (v > 0.0) x.push_back(v);
  }
  std::vector<double> got(x.size());
  vm::kernel_logs(static_cast<int>(x.size()), x.data(), got.data());
  // Where the processor has AVX2, its block loop gives the same bits as the
  // baseline one.
  if (vm::avx2_usable()) {
    for (size_t i = 0; i + vm::kLogBlock <= x.size(); i += vm::kLogBlock) {
      double narrow[vm::kLogBlock], wide[vm::kLogBlock];
      uint64_t below_narrow = 0, below_wide = 0;
      vm::log_block(x.data() + i, narrow, &below_narrow);
      vm::log_block_avx2(x.data() + i, wide, &below_wide);
      EXPECT_EQ(below_narrow, below_wide);
      EXPECT_EQ(0, std::memcmp(narrow, wide, sizeof narrow)) << i;
    }
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const long double want = std::log(static_cast<long double>(x[i]));
    const double w = std::fabs(static_cast<double>(want));
    const long double ulp = std::nextafter(w, 1e300) - w;
    EXPECT_LE(std::fabs(got[i] - want), ulp) << std::hexfloat << x[i] << " " << got[i];
    // The fused form of the lattice sums, where it is the logarithm.
    uint64_t below = 0;
    const double fused = vm::reduced_log_fused(x[i], &below);
    EXPECT_EQ(below != 0, x[i] < DBL_MIN);
    if (!below) {
      EXPECT_LE(std::fabs(fused - want), ulp) << std::hexfloat << x[i] << " " << fused;
    }
  }
  // At zero a finite stand-in, without an exception (the suite traps).
  const double zero = 0.0;
  double at_zero;
  vm::kernel_logs(1, &zero, &at_zero);
  EXPECT_TRUE(std::isfinite(at_zero));
}

// The kernel with the fast logarithm against its closed form in long double
// (r^2 ln r / 8 pi and -r^4 ln r / 128 pi in two variables), a pair at the
// same point giving 0; without a logarithm (odd d) and for points so close
// that r^2 is subnormal, the same bits as the exact kernel.
TEST(FitDesign, KernelWithTheFastLogarithmKeepsItsClosedForm) {
  const long double pi = 3.1415926;    // the kernel's own value, as above
  const int n_rows = 7, n_cols = 300;  // more pairs than one block, and a rest
  for (double scale : {1e-160, 1e-3, 1.0, 1e20})
    for (int m = 2; m <= 3; ++m)
      for (int d = 1; d <= 3; ++d) {
        std::vector<double> p(n_rows * d), q(n_cols * d);
        for (size_t i = 0; i < p.size(); ++i) p[i] = scale * std::sin(1.0 + 2.7 * i);
        for (size_t i = 0; i < q.size(); ++i) q[i] = scale * std::cos(0.3 + 1.3 * i);
        for (int k = 0; k < d; ++k) q[5 * d + k] = p[2 * d + k];  // one pair at the same point
        std::vector<double> fast(n_rows * n_cols), exact(n_rows * n_cols);
        ASSERT_EQ(vm::semi_kernel_matrix(m, n_rows, d, p.data(), n_cols, q.data(), fast.data(),
                                         vm::KernelLog::Fast),
                  0);
        ASSERT_EQ(vm::semi_kernel_matrix(m, n_rows, d, p.data(), n_cols, q.data(), exact.data()),
                  0);
        EXPECT_EQ(fast[2 * n_cols + 5], 0.0);
        EXPECT_FALSE(std::signbit(fast[2 * n_cols + 5]));  // the kernel's +0
        if (d != 2 || scale < 1e-150) {
          EXPECT_EQ(fast, exact) << scale << " m=" << m << " d=" << d;
          continue;
        }
        for (int i = 0; i < n_rows; ++i)
          for (int j = 0; j < n_cols; ++j) {
            long double r2 = 0.0L;
            for (int k = 0; k < d; ++k) {
              const long double diff = static_cast<long double>(p[i * d + k]) - q[j * d + k];
              r2 += diff * diff;
            }
            if (r2 == 0.0L) continue;
            const long double lr = 0.5L * std::log(r2);
            const long double want = m == 2 ? r2 * lr / (8 * pi) : -r2 * r2 * lr / (128 * pi);
            // The double distance's rounding is kept (relative 2^-52 in r^2,
            // absolute ~2^-53 in ln r), plus a few units of the product.
            const long double tol = std::fabs(want) * 0x1p-49L + std::fabs(want / lr) * 0x1p-51L;
            EXPECT_LE(std::fabs(fast[i * n_cols + j] - want), tol)
                << scale << " m=" << m << " " << i << "," << j;
          }
      }
}

// The kernel sums over a lattice against a direct long double evaluation of
// sum_k c_k r^2 ln r / (8 pi), and against the kernel rows with the fast
// logarithm and their dot product with c in order (up to the rounding of the
// sum): a row count that is not a multiple of the lanes, a lattice point on a
// design point (kernel 0), and points so close that r^2 is subnormal (against
// the rows only). Where the
// route does not apply (no lattice, no logarithm, m = 3, pairs that could
// overflow) it says so and leaves the output alone.
TEST(FitDesign, LatticeKernelSumsFollowTheKernel) {
  const long double pi = 3.1415926;  // the kernel's own value
  const int nx = 5, ny = 11, n = 37;
  for (double scale : {1e-160, 1e-3, 1.0, 1e20}) {
    SCOPED_TRACE(scale);
    std::vector<double> xs(nx), ys(ny), p(2 * nx * ny), q(2 * n), c(n);
    for (int a = 0; a < nx; ++a) xs[a] = scale * (a - 1.7) / 3.0;
    for (int b = 0; b < ny; ++b) ys[b] = scale * std::cos(0.4 * b);
    for (int a = 0; a < nx; ++a)
      for (int b = 0; b < ny; ++b) {
        p[2 * (a * ny + b)] = xs[a];
        p[2 * (a * ny + b) + 1] = ys[b];
      }
    for (int k = 0; k < n; ++k) {
      q[2 * k] = scale * std::sin(1.0 + 2.7 * k);
      q[2 * k + 1] = scale * std::cos(0.3 + 1.3 * k);
      c[k] = std::sin(0.7 * k) + 0.1;
    }
    q[2 * 6] = xs[3];  // design point 6 on lattice point (3, 4)
    q[2 * 6 + 1] = ys[4];
    std::vector<double> work(vm::lattice_work_size(nx, ny, n)), sums(nx * ny);
    ASSERT_EQ(vm::semi_kernel_lattice_sums(2, 2, nx, ny, p.data(), n, q.data(), c.data(),
                                           work.data(), sums.data()),
              0);
    std::vector<double> rows(nx * ny * n);
    ASSERT_EQ(vm::semi_kernel_matrix(2, nx * ny, 2, p.data(), n, q.data(), rows.data(),
                                     vm::KernelLog::Fast),
              0);
    for (int i = 0; i < nx * ny; ++i) {
      double dot = 0.0;
      for (int k = 0; k < n; ++k) dot += rows[i * n + k] * c[k];
      double size = 0.0;
      for (int k = 0; k < n; ++k) size += std::fabs(rows[i * n + k] * c[k]);
      EXPECT_LE(std::fabs(sums[i] - dot), n * 0x1p-52 * size + n * 0x1p-1070) << i;
      if (scale < 1e-150) continue;
      long double want = 0.0L, tol = 0.0L;
      for (int k = 0; k < n; ++k) {
        const long double dx = static_cast<long double>(p[2 * i]) - q[2 * k];
        const long double dy = static_cast<long double>(p[2 * i + 1]) - q[2 * k + 1];
        const long double r2 = dx * dx + dy * dy;
        if (r2 == 0.0L) continue;
        const long double lr = 0.5L * std::log(r2);
        const long double term = r2 * lr / (8 * pi) * c[k];
        want += term;
        // Per term the double distance's rounding (relative 2^-52 in r^2,
        // absolute ~2^-53 in ln r) and a few units of the products; the sum
        // adds one unit of its running total per term.
        tol += std::fabs(term) * (0x1p-49L + n * 0x1p-53L) +
               std::fabs(r2 / (8 * pi) * c[k]) * 0x1p-51L;
      }
      EXPECT_LE(std::fabs(sums[i] - want), tol) << i;
    }
  }
  // Routes that do not apply.
  const double p[] = {0, 0, 0, 1, 1, 0, 1, 1}, q[] = {0.5, 0.2, 0.1, 0.9}, c[] = {1, 2};
  const double off[] = {0, 0, 0, 1, 1, 0, 1, 2};           // not a lattice
  const double huge[] = {0, 0, 0, 1e200, 1, 0, 1, 1e200};  // pairs that could overflow
  struct Case {
    int m, d;
    const double* pts;
  } cases[] = {{2, 2, off}, {2, 2, huge}, {3, 2, p}, {2, 1, p}, {2, 3, p}};
  for (const Case& k : cases) {
    double work[64], out[4] = {7, 7, 7, 7};
    EXPECT_EQ(vm::semi_kernel_lattice_sums(k.m, k.d, 2, 2, k.pts, 2, q, c, work, out), 1)
        << k.m << " " << k.d;
    for (double v : out) EXPECT_EQ(v, 7.0);
  }
  // The loop with AVX2 and fused multiply-adds gives the bits of the baseline
  // one.
  if (vm::fma_usable()) {
    std::vector<double> dx2(n), dy2(n * vm::kLatticeLanes), cs(n);
    for (int k = 0; k < n; ++k) {
      dx2[k] = std::ldexp(1.0 + 0.3 * std::sin(k), -20 + k);
      cs[k] = std::cos(1.3 * k);
      for (int t = 0; t < vm::kLatticeLanes; ++t) dy2[k * vm::kLatticeLanes + t] = 0.01 * t * k;
    }
    double narrow[vm::kLatticeLanes], wide[vm::kLatticeLanes];
    uint64_t below_narrow = 0, below_wide = 0;
    vm::lattice_tile(n, dx2.data(), dy2.data(), cs.data(), -0.0198, narrow, &below_narrow);
    vm::lattice_tile_fma(n, dx2.data(), dy2.data(), cs.data(), -0.0198, wide, &below_wide);
    EXPECT_EQ(below_narrow, below_wide);
    EXPECT_EQ(0, std::memcmp(narrow, wide, sizeof narrow));
  }
}

}  // namespace
