// The kernel's logarithm, a block of values at a time (kernel_logs in fit.h),
// and the kernel sums over a lattice (semi_kernel_lattice_sums) with a fused
// form of it: the formulas, and the loops built for the baseline instruction
// set and, on x86-64, for AVX2 (files of their own: kernel_log_avx2.cpp with
// -mavx2 and no fused multiply-add, lattice_fma.cpp with -mavx2 -mfma and
// only the fused multiply-adds written here), so that each loop gives the
// same bits on every processor.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vm {

// Values per block of the kernel's logarithm: the loops below run over whole
// blocks, a trip count the compiler vectorises without a remainder loop.
inline constexpr int kLogBlock = 256;

// The coefficients of reduced_log: R the minimax polynomial of
// 2 atanh(s)/s - 2 - 2 s^2/3... (the classical coefficients, error below
// 2^-58.45 on |s| <= 0.1716); ln 2 in two parts, the first with trailing zeros
// so that k ln2_hi is exact for every exponent k.
namespace log_series {
inline constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                        kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                        kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                        kLg7 = 1.479819860511658591e-01;
inline constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
}  // namespace log_series

// x = 2^k m with m in [sqrt(1/2), sqrt(2)) taken from the bits, without a
// branch; *f = m - 1. Below 2^-1022 *below_normal is set to 1 (k and m are
// then not those of x); for x = 0 the bits give k = -1023, m = 1.
static inline void log_reduction(double x, uint64_t* below_normal, double* k, double* f) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  // The exponent field is 0 exactly below 2^-1022 (integer steps: vectorised).
  *below_normal |= ((u >> 52) - 1) >> 63;
  // Adding 1 - sqrt(1/2) in the mantissa's place carries into the exponent
  // exactly when m >= sqrt(2): e is then the biased exponent of 2^k.
  const uint64_t e = (u + 0x00095f619980c433ULL) >> 52;
  u -= (e - 1023) << 52;
  double m;
  std::memcpy(&m, &u, sizeof m);
  // k as a double: 2^52 + e has e in its last bits.
  const uint64_t kb = 0x4330000000000000ULL | e;
  std::memcpy(k, &kb, sizeof kb);
  *k -= 0x1.00000000003ffp52;  // 2^52 + 1023
  *f = m - 1.0;
}

// ln x for a finite x >= 2^-1022, without a branch: x = 2^k m by
// log_reduction, ln m = ln(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)),
// s = f / (2 + f). Below 2^-1022 the value is not the logarithm and
// *below_normal is set to 1; at x = 0 it is finite, without an exception.
// With kFused, fused multiply-adds where one replaces a product and a sum
// (the polynomial, s (hfsq + R) + k ln2_lo): fewer operations and roundings.
// std::fma is one instruction where the processor has it (lattice_tile_fma)
// and the library's exactly rounded function elsewhere: the same bits.
template <bool kFused>
static inline double series_log(double x, uint64_t* below_normal) {
  using namespace log_series;
  double k, f;
  log_reduction(x, below_normal, &k, &f);
  const double s = f / (2.0 + f);
  const double z = s * s, w = z * z;
  const double hfsq = 0.5 * f * f;
  if constexpr (kFused) {
    const double odd = std::fma(w, std::fma(w, std::fma(w, kLg7, kLg5), kLg3), kLg1);
    const double even = std::fma(w, std::fma(w, kLg6, kLg4), kLg2);
    const double r = std::fma(z, odd, w * even);
    return k * kLn2Hi - ((hfsq - std::fma(s, hfsq + r, k * kLn2Lo)) - f);
  } else {
    const double r =
        z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7))) + w * (kLg2 + w * (kLg4 + w * kLg6));
    return k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);
  }
}

// The kernel's logarithm (kernel_logs) and the fused form of the lattice sums.
static inline double reduced_log(double x, uint64_t* below_normal) {
  return series_log<false>(x, below_normal);
}
static inline double reduced_log_fused(double x, uint64_t* below_normal) {
  return series_log<true>(x, below_normal);
}

// Points of a lattice summed at once by lattice_tile: a multiple of the four
// lanes of AVX2.
inline constexpr int kLatticeLanes = 4;

// One term of a lattice point's kernel sum: acc + theta r2 (ln r2 / 2) c with
// ln r2 = lr, the last step fused.
static inline double lattice_term(double acc, double theta, double r2, double lr, double c) {
  return std::fma(theta * r2 * (0.5 * lr), c, acc);
}

// The kernel sums of kLatticeLanes lattice points in two variables (kernel
// theta r^2 ln r, i.e. theta r2 (ln r2)/2), without forming their kernel rows:
//   sums[t] = sum over k = 0 .. n-1, in that order, of
//             theta r2 (ln(r2) / 2) c[k],  r2 = dx2[k] + dy2[k * kLatticeLanes + t],
// by lattice_term with reduced_log_fused. dx2: n squared coordinate
// differences of the lattice row; dy2: n x kLatticeLanes by rows, those of the
// lanes' column coordinates; c: n coefficients. With kTrack, *below_normal |= 1
// when some r2 is below 2^-1022 (its sum is then not the kernel's; zero
// distance gives the kernel's 0 all the same). Without, the caller knows that
// no r2 is (every dx2[k] is at least 2^-1022).
template <bool kTrack>
static inline void lattice_tile_loop(int n, const double* __restrict dx2,
                                     const double* __restrict dy2, const double* __restrict c,
                                     double theta, double* __restrict sums,
                                     uint64_t* below_normal) {
  double acc[kLatticeLanes] = {};
  uint64_t below = 0;
  for (int k = 0; k < n; ++k) {
    const double dxk = dx2[k], ck = c[k];
    const double* dyk = dy2 + static_cast<int64_t>(k) * kLatticeLanes;
    for (int t = 0; t < kLatticeLanes; ++t) {
      const double r2 = dxk + dyk[t];
      uint64_t lane_below = 0;
      const double lr = reduced_log_fused(r2, &lane_below);
      if constexpr (kTrack) below |= lane_below;
      acc[t] = lattice_term(acc[t], theta, r2, lr, ck);
    }
  }
  for (int t = 0; t < kLatticeLanes; ++t) sums[t] = acc[t];
  if constexpr (kTrack) *below_normal |= below;
}

// The loop with the tracking (below_normal given) or without (null).
static inline void lattice_tile_sums(int n, const double* __restrict dx2,
                                     const double* __restrict dy2, const double* __restrict c,
                                     double theta, double* __restrict sums,
                                     uint64_t* below_normal) {
  if (below_normal)
    lattice_tile_loop<true>(n, dx2, dy2, c, theta, sums, below_normal);
  else
    lattice_tile_loop<false>(n, dx2, dy2, c, theta, sums, nullptr);
}

// lattice_tile_sums for the baseline instruction set and, only where
// fma_usable(), with 4 lanes and fused multiply-adds: the same bits.
void lattice_tile(int n, const double* __restrict dx2, const double* __restrict dy2,
                  const double* __restrict c, double theta, double* __restrict sums,
                  uint64_t* below_normal);
void lattice_tile_fma(int n, const double* __restrict dx2, const double* __restrict dy2,
                      const double* __restrict c, double theta, double* __restrict sums,
                      uint64_t* below_normal);
// True where the processor has AVX2 and fused multiply-add.
bool fma_usable();

// ln of the kLogBlock values of `in` into `out`; *below_normal |= 1 when one
// of them is below 2^-1022 (its value is then not the logarithm).
void log_block(const double* __restrict in, double* __restrict out, uint64_t* below_normal);
// The same with 4 lanes; only where avx2_usable().
void log_block_avx2(const double* __restrict in, double* __restrict out, uint64_t* below_normal);
bool avx2_usable();

}  // namespace vm
