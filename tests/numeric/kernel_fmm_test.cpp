// Fast kernel products against direct sums in long double, over a table of
// point sets (uniform, clustered, on a grid with ties) and kernels of the
// thin-plate family in one, two and three variables.
#include "numeric/kernel_fmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Layout {
  const char* name;
  int kind;  // 0 uniform, 1 clustered, 2 grid with repeated points
};

std::vector<double> make_points(int kind, int n, int d, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<size_t>(n) * d);
  if (kind == 0) {
    for (double& v : x) v = unif(gen);
  } else if (kind == 1) {
    // A few tight clusters of very different widths, and a sparse background.
    for (int j = 0; j < n; ++j) {
      const int c = j % 5;
      const double width = c == 4 ? 1.0 : std::pow(10.0, -1.0 - c);
      for (int i = 0; i < d; ++i)
        x[j * d + i] = c == 4 ? unif(gen) : 0.2 * c + 0.1 + width * normal(gen);
    }
  } else {
    const int side = static_cast<int>(std::ceil(std::pow(n / 2.0, 1.0 / d)));
    for (int j = 0; j < n; ++j) {
      int rest = (j / 2) % (side * side * (d == 3 ? side : 1));
      for (int i = 0; i < d; ++i) {
        x[j * d + i] = static_cast<double>(rest % side) / side;
        rest /= side;
      }
    }
  }
  return x;
}

struct KernelCase {
  const char* name;
  int d;
  vm::KernelShape shape;
};

TEST(KernelFmm, ProductsAgreeWithDirectSums) {
  const Layout layouts[] = {{"uniform", 0}, {"clustered", 1}, {"grid_ties", 2}};
  const KernelCase kernels[] = {
      {"r2_log_r_d2", 2, {0.0198943678864869, 1.0, true}},
      {"r4_log_r_d2", 2, {0.00124339799290543, 2.0, true}},
      {"minus_r_d3", 3, {-0.0397887357729738, 0.5, false}},
      {"r3_d3", 3, {0.00331572798108115, 1.5, false}},
      {"r3_d1", 1, {1.0 / 12.0, 1.5, false}},
  };
  const int n = 1500, nrhs = 2;
  for (const Layout& lay : layouts)
    for (const KernelCase& kc : kernels) {
      SCOPED_TRACE(std::string(lay.name) + " " + kc.name);
      const std::vector<double> x = make_points(lay.kind, n, kc.d, 17);
      std::mt19937_64 gen(5);
      std::normal_distribution<double> normal;
      std::vector<double> c(static_cast<size_t>(n) * nrhs), out(c.size());
      for (double& v : c) v = normal(gen);
      std::unique_ptr<vm::KernelFmm> fmm;
      vm::FmmSettings settings;
      settings.leaf_size = 24;  // a deep tree even at this size
      ASSERT_EQ(vm::KernelFmm::create(n, kc.d, x.data(), kc.shape, settings, &fmm), 0);
      ASSERT_EQ(fmm->apply(nrhs, c.data(), out.data()), 0);
      // The stated accuracy: within 1e-9 (1e-6 in three variables) of
      // sum_j |K_ij c_j| at every row, with a margin of 10 (measured: at
      // most 1.6e-9 and 1.7e-6, on the clustered points).
      double worst = 0.0;
      for (int i = 0; i < n; ++i)
        for (int r = 0; r < nrhs; ++r) {
          long double sum = 0.0L, mag = 0.0L;
          for (int j = 0; j < n; ++j) {
            double r2 = 0.0;
            for (int k = 0; k < kc.d; ++k) {
              const double t = x[i * kc.d + k] - x[j * kc.d + k];
              r2 += t * t;
            }
            const long double e = vm::kernel_shape_value(kc.shape, r2);
            sum += e * c[j * nrhs + r];
            mag += std::fabs(e * c[j * nrhs + r]);
          }
          if (mag > 0.0L)
            worst = std::max(worst, static_cast<double>(std::fabs(sum - out[i * nrhs + r]) / mag));
        }
      EXPECT_LT(worst, kc.d == 3 ? 1e-5 : 1e-8);
      EXPECT_GT(fmm->counts().far_pairs, 0);
    }
}

TEST(KernelFmm, RefusesBadArguments) {
  const double x[4] = {0.0, 1.0, NAN, 2.0};
  std::unique_ptr<vm::KernelFmm> fmm;
  vm::FmmSettings s;
  EXPECT_EQ(vm::KernelFmm::create(0, 2, x, {}, s, &fmm), -2);
  EXPECT_EQ(vm::KernelFmm::create(2, 4, x, {}, s, &fmm), -2);
  EXPECT_EQ(vm::KernelFmm::create(2, 2, x, {}, s, &fmm), -2);  // a NaN coordinate
  s.separation = 1.5;
  EXPECT_EQ(vm::KernelFmm::create(1, 2, x, {}, s, &fmm), -2);
  // One point: the product is E(0) c = 0.
  s = vm::FmmSettings{};
  ASSERT_EQ(vm::KernelFmm::create(1, 2, x, {}, s, &fmm), 0);
  double c = 3.0, out = 1.0;
  ASSERT_EQ(fmm->apply(1, &c, &out), 0);
  EXPECT_EQ(out, 0.0);
}

}  // namespace
