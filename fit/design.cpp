// Design points: sorting, replicate merging, null-space counting, point weights
// and the two basis builders (null-space matrix and thin-plate semi-kernel).
#include <math.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fit/fit.h"
#include "fit/kernel_log.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

constexpr double kBigCoordinate = 1.3407807929942596e154;  // 2^512
constexpr double kBigR2 = 1.1579208923731618e77;           // 2^256
constexpr double kPi = 3.1415926;

// First coordinate whose difference (row a minus row b) is not 0 decides;
// true when that difference is positive (row a sorts after row b).
bool row_after(ConstMatrixRef x, int a, int b) {
  const double* ra = x.row(a);
  const double* rb = x.row(b);
  for (int k = 0; k < x.cols; ++k) {
    const double diff = ra[k] - rb[k];
    if (diff != 0.0) return diff > 0.0;
  }
  return false;
}

// Stable merge sort of the index array idx (count entries) with tmp as scratch.
// A stable sort with the adjacent-swap comparison of a bubble sort yields the
// same permutation as the bubble sort itself, in O(n log n).
void merge_sort_rows(ConstMatrixRef x, int32_t* idx, int32_t* tmp, int count) {
  for (int width = 1; width < count; width *= 2) {
    for (int lo = 0; lo < count; lo += 2 * width) {
      const int mid = lo + width < count ? lo + width : count;
      const int hi = lo + 2 * width < count ? lo + 2 * width : count;
      int i = lo, j = mid, o = lo;
      while (i < mid && j < hi) tmp[o++] = row_after(x, idx[i], idx[j]) ? idx[j++] : idx[i++];
      while (i < mid) tmp[o++] = idx[i++];
      while (j < hi) tmp[o++] = idx[j++];
    }
    for (int k = 0; k < count; ++k) idx[k] = tmp[k];
  }
}

struct KernelForm {
  double theta;
  double power;  // m - d/2
  bool even;
  bool usable;           // theta is a normal double (false for very high orders m)
  double log_abs_theta;  // ln|theta|, formed once rather than per pair
};

// ln Gamma(x) without the global sign that lgamma sets: fits run on several
// threads at once.
double log_gamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

KernelForm kernel_form(int m, int d) {
  KernelForm f{};
  f.power = m - d / 2.0;
  f.even = d % 2 == 0;
  // ln|theta| from log-gamma first: for a very high order the factorials and
  // 2^(2m) overflow and theta underflows, and the kernel cannot be formed.
  double log_theta = -2.0 * m * std::log(2.0) - d / 2.0 * std::log(kPi) - log_gamma(m);
  if (!f.even) {
    log_theta += 0.5 * std::log(kPi);  // ln Gamma(1/2)
    for (int i = 1; i <= (2 * m - d + 1) / 2; ++i) log_theta -= std::log(i - 0.5);
  } else {
    const int half_d = d / 2;  // d is even here
    log_theta += std::log(2.0) - log_gamma(m - half_d + 1);
  }
  f.usable = log_theta > -700.0 && log_theta < 700.0;
  if (!f.usable) {
    f.theta = 0.0;
    return f;
  }
  // Factorials in double: exact for every order the fit can use, and free of
  // the 32-bit overflow an integer product would meet beyond 12!.
  double fact_m1 = 1.0;
  for (int i = 2; i <= m - 1; ++i) fact_m1 *= i;
  if (!f.even) {
    double g = 1.7724538357881146;  // Gamma(1/2)
    const int k = (2 * m - d + 1) / 2;
    for (int i = 1; i <= k; ++i) g = -g / (i - 0.5);
    f.theta = g / (std::pow(2.0, 2.0 * m) * std::pow(kPi, d / 2.0) * fact_m1);
  } else {
    double fact_h = 1.0;
    for (int i = 2; i <= m - d / 2; ++i) fact_h *= i;
    double t = 1.0 / (std::pow(2.0, 2.0 * m - 1) * std::pow(kPi, d / 2.0) * fact_m1 * fact_h);
    if ((d + 2 * m) % 4 == 0) t = -t;
    f.theta = t;
  }
  f.log_abs_theta = std::log(std::fabs(f.theta));
  return f;
}

// Squared distance with the overflow tests; false on overflow.
inline bool squared_distance(const double* p, const double* q, int d, double* r2) {
  double s = 0.0;
  for (int k = 0; k < d; ++k) {
    double diff;
    if (std::fabs(p[k]) < 8e307 && std::fabs(q[k]) < 8e307) {
      diff = p[k] - q[k];
    } else {
      const double half = p[k] * 0.5 - q[k] * 0.5;  // cannot overflow
      if (std::fabs(half) > kBigCoordinate * 0.5) return false;
      diff = half * 2.0;
    }
    if (std::fabs(diff) > kBigCoordinate) return false;
    s += diff * diff;
    // Once above 2^256 the pair fails anyway; stopping here keeps the sum finite.
    if (s > kBigR2) return false;
  }
  *r2 = s;
  return true;
}

// theta r2^power, the kernel before its logarithm. r2 to the first power is
// r2 itself, exactly as pow would return it; it is the power of the usual
// kernel in two variables, r^2 ln r.
inline double scaled_power(const KernelForm& f, double r2) {
  return f.theta * (f.power == 1.0 ? r2 : std::pow(r2, f.power));
}

// E at squared distance r2; false when the value is not representable.
inline bool kernel_value(const KernelForm& f, double r2, double* out) {
  // Only a pair at the same point has E = 0: a fixed cut on r^2 would drop
  // the kernel between distinct points when the smoothing variables come in
  // small units.
  if (!(r2 > 0.0)) {
    *out = 0.0;
    return true;
  }
  if (!f.usable) return false;
  const double lr = std::log(r2);
  if (f.power * lr > 709.0 || f.power * lr + f.log_abs_theta > 709.0) return false;
  double v = scaled_power(f, r2);
  if (f.even) {
    const double h = 0.5 * lr;
    if (std::fabs(h) > 1.0 && std::fabs(v) > DBL_MAX / std::fabs(h)) return false;
    v *= h;
  }
  *out = v;
  return true;
}

// True when no pair of points from p (n_p rows) and q (n_q rows) can fail a
// test of squared_distance or kernel_value: coordinates at most 2^100 in
// magnitude (no distance test fails), a positive power, and the kernel's
// logarithm at most 700 at the largest squared distance they allow (no value
// test fails, and |E ln r| stays far below DBL_MAX, as ln r^2 >= -745).
// Those pairs are then formed by the same operations without the tests.
bool kernel_tests_pass(const KernelForm& f, int d, const double* p, int n_p, const double* q,
                       int n_q) {
  if (!f.usable || !(f.power > 0.0)) return false;
  constexpr double kLimit = 1.2676506002282294e30;  // 2^100
  double big = 0.0;
  // islessequal: a NaN fails without raising the invalid flag.
  auto bounded = [&big](const double* x, Index count) {
    for (Index i = 0; i < count; ++i) {
      const double a = std::fabs(x[i]);
      if (!std::islessequal(a, kLimit)) return false;
      big = a > big ? a : big;
    }
    return true;
  };
  if (!bounded(p, Index{n_p} * d) || !bounded(q, Index{n_q} * d)) return false;
  const double r2_max = 4.0 * d * big * big;  // (2 big)^2 per coordinate; below 2^256
  if (!(r2_max > 0.0)) return true;           // every pair at the same point
  const double l = f.power * std::log(r2_max);
  return l <= 700.0 && l + f.log_abs_theta <= 700.0;
}

// E at squared distance r2 for pairs that passed kernel_tests_pass: the
// operations of kernel_value, in the same order.
inline double kernel_value_unchecked(const KernelForm& f, double r2) {
  if (!(r2 > 0.0)) return 0.0;
  const double lr = std::log(r2);
  double v = scaled_power(f, r2);
  if (f.even) v *= 0.5 * lr;
  return v;
}

// The midpoint of the bounding box of n points (halves first: no overflow).
void bounding_box_centre(const double* x, int n, int d, double* centre) {
  const ConstMatrixRef points(x, n, d);
  for (int k = 0; k < d; ++k) {
    double lo = points(0, k), hi = points(0, k);
    for (int i = 1; i < n; ++i) {
      const double v = points(i, k);
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
    centre[k] = 0.5 * lo + 0.5 * hi;
  }
}

// Column count of the monomials of degree below m in d variables, in the
// order build_null_space_matrix writes them; start_work as there.
int count_monomials(int m, int d, int n_poly, int* start_work) {
  if (n_poly <= 1) return 1;
  int cols = 1 + d;
  for (int j = 0; j < d; ++j) start_work[j] = j + 1;
  for (int deg = 2; deg <= m - 1; ++deg) {
    const int last = cols - 1;
    for (int j = 0; j < d; ++j) {
      const int added = last - start_work[j] + 1;
      start_work[j] = cols;
      cols += added;
    }
  }
  return cols;
}

}  // namespace

int reduce_design_points(RunState* rs) {
  const int n_rows = rs->n_rows;
  const int d = rs->d;
  const int n_par = rs->n_par;
  const int m = rs->m_order;
  double* x = rs->x_work;
  double* par = rs->par_work;
  double* freq = rs->has_freq ? rs->freq : nullptr;

  // 1. Merge distance and QR tolerance.
  double dist = rs->merge_distance;
  if (is_missing(dist)) dist = 0.0;
  dist = std::fabs(dist);
  rs->merge_distance = dist;
  rs->qr_tol = 1.110223024625157e-14;

  // 2. N.
  double n_total = n_rows;
  if (freq) {
    n_total = 0.0;
    for (int i = 0; i < n_rows; ++i) {
      if (!(freq[i] > 0.0)) return kFitFreqNotPositive;
      n_total += freq[i];
    }
  }
  if (n_total > 2147483647.0) return kFitFreqSumTooLarge;
  rs->n_total = n_total;

  // 3. Monomials of degree below m in d variables.
  {
    const int k = m - 1 < d ? m - 1 : d;
    const Index h = Index{d} + m - 1 - k;
    Index g = 1;
    for (int i = 1; i <= k; ++i) {
      g = g * (h + i) / i;
      if (g >= n_rows) return kFitTooFewPoints;
    }
    rs->n_poly = static_cast<int32_t>(g);
  }

  // 4. Counts and flags.
  rs->n_null = rs->n_poly + n_par;
  rs->reordered = 0;
  rs->has_replicates = 0;
  rs->merged_near = 0;
  for (int l = 0; l < n_par; ++l) rs->par_vary_flag[l] = 0;

  // 5. Lexicographic sort of the rows (the replicate flags serve as scratch).
  int32_t* perm = rs->perm;
  int32_t* flags = rs->replicate_flag;
  for (int i = 0; i < n_rows; ++i) perm[i] = i;
  const MatrixRef points(x, n_rows, d);
  const ConstMatrixRef par_rows(par, n_rows, n_par);
  merge_sort_rows(points, perm, flags, n_rows);
  for (int i = 0; i < n_rows; ++i) {
    if (perm[i] != i) rs->reordered = 1;
    perm[i] += 1;
    flags[i] = 0;
  }
  if (rs->reordered) {
    for (int k = 0; k < d; ++k) permute_rows(x + k, n_rows, perm, 0, d);
    for (int l = 0; l < n_par; ++l) permute_rows(par + l, n_rows, perm, 0, n_par);
  }

  // 6. Replicate groups, each measured from its first row.
  const double half = 0.5 * dist;
  int g = 0;
  int merged = 0;
  for (int j = 1; j < n_rows; ++j) {
    double* xg = points.row(g);
    double* xj = points.row(j);
    bool member = true;
    for (int k = 0; k < d; ++k) {
      if (half < std::fabs(xg[k] - xj[k])) {
        member = false;
        break;
      }
    }
    if (!member) {
      g = j;
      continue;
    }
    for (int k = 0; k < d; ++k) {
      if (std::fabs(xg[k] - xj[k]) > 0.0) rs->merged_near = 1;
      xj[k] = xg[k];
    }
    const double* pg = par_rows.row(g);
    const double* pj = par_rows.row(j);
    for (int l = 0; l < n_par; ++l) {
      if (pg[l] != pj[l]) rs->par_vary_flag[l] = 1;
    }
    flags[j] = 1;
    rs->has_replicates = 1;
    ++merged;
  }

  // 7. Parametric variables constant and varying within groups.
  int vary = 0;
  for (int l = 0; l < n_par; ++l) vary += rs->par_vary_flag[l] ? 1 : 0;
  rs->n_par_vary = vary;
  rs->n_par_const = n_par - vary;

  // 8. Distinct points, and the centre of their bounding box.
  rs->n_unique = n_rows - merged;
  if (rs->n_null >= rs->n_unique) return kFitTooFewPoints;
  if (rs->centre) bounding_box_centre(x, n_rows, d, rs->centre);

  // 9. Keep only the distinct points (standard path).
  if (vary == 0 && rs->has_replicates) {
    compact_rows(x, n_rows, d, d, flags, x);
    compact_rows(par, n_rows, rs->n_par_const, n_par, flags, par);
  }

  // 10. FREQ in sorted order.
  if (rs->reordered && freq) permute_rows(freq, n_rows, perm, 0, 1);
  return 0;
}

void replicate_weights(const int32_t* flags, double* out, int n_rows, const double* freq) {
  int k = -1;
  for (int i = 0; i < n_rows; ++i) {
    const double w = freq ? freq[i] : 1.0;
    if (flags[i] == 0 || k < 0) {
      out[++k] = w;
    } else {
      out[k] += w;
    }
  }
  for (int i = 0; i <= k; ++i) out[i] = std::sqrt(out[i]);
}

int collapse_responses(double* y, int n_rows, int n_unique, const double* sqrt_w,
                       const int32_t* flags, const double* freq, double* pure_error) {
  double pe = 0.0;
  int start = 0;
  for (int k = 0; k < n_unique && start < n_rows; ++k) {
    int end = start + 1;
    while (end < n_rows && flags[end] == 1) ++end;
    double sum_fy = 0.0;
    double sum_f = 0.0;
    for (int r = start; r < end; ++r) {
      const double f = freq ? freq[r] : 1.0;
      sum_fy += f * y[r];
      sum_f += f;
    }
    if (end - start > 1) {
      const double mean = sum_fy / sum_f;
      for (int r = start; r < end; ++r) {
        const double f = freq ? freq[r] : 1.0;
        const double e = y[r] - mean;
        pe += f * e * e;
      }
    }
    y[k] = sum_fy / sqrt_w[k];
    start = end;
  }
  *pure_error = pe;
  return 0;
}

int build_null_space_matrix(int m, int n_pts, int d, const double* x, const double* par,
                            int n_parcols, int n_poly, double* out, int extra_stride,
                            int* start_work, const double* centre) {
  if (start_work == nullptr && n_poly > 1) return -1;
  const int ld = n_poly + n_parcols;
  // Column count first, so that a miscount never writes past a row.
  if (count_monomials(m, d, n_poly, start_work) != n_poly) return 1;
  const int par_ld = n_parcols + extra_stride;
  const MatrixRef rows(out, n_pts, ld);
  const ConstMatrixRef points(x, n_pts, d);
  const ConstMatrixRef par_rows(par, n_pts, n_parcols, par_ld);
  for (int i = 0; i < n_pts; ++i) {
    double* row = rows.row(i);
    const double* xi = points.row(i);
    row[0] = 1.0;
    if (n_poly > 1) {
      int col = 1;
      for (int j = 0; j < d; ++j) {
        const double v = centre ? xi[j] - centre[j] : xi[j];
        if (!(std::fabs(v) <= DBL_MAX)) return 3;
        row[col++] = v;
        start_work[j] = j + 1;
      }
      for (int deg = 2; deg <= m - 1; ++deg) {
        const int last = col - 1;
        for (int j = 0; j < d; ++j) {
          const int first_new = col;
          const double v = row[1 + j];
          for (int c = start_work[j]; c <= last; ++c) {
            if (std::fabs(v) > kBigCoordinate || std::fabs(row[c]) > kBigCoordinate) return 3;
            row[col++] = v * row[c];
          }
          start_work[j] = first_new;
        }
      }
    }
    const double* pi = par ? par_rows.row(i) : nullptr;
    for (int k = 0; k < n_parcols; ++k) row[n_poly + k] = pi[k];
  }
  return 0;
}

void monomial_exponents(int m, int d, int n_poly, int* exps, int* start_work) {
  for (Index i = 0; i < Index{n_poly} * d; ++i) exps[i] = 0;
  if (n_poly <= 1) return;
  const MatrixView<int> e_rows(exps, n_poly, d);
  int col = 1;
  for (int j = 0; j < d; ++j) {
    e_rows(col++, j) = 1;
    start_work[j] = j + 1;
  }
  for (int deg = 2; deg <= m - 1 && col < n_poly; ++deg) {
    const int last = col - 1;
    for (int j = 0; j < d; ++j) {
      const int first_new = col;
      for (int c = start_work[j]; c <= last && col < n_poly; ++c) {
        int* e = e_rows.row(col++);
        for (int k = 0; k < d; ++k) e[k] = e_rows(c, k);
        ++e[j];
      }
      start_work[j] = first_new;
    }
  }
}

void uncentre_polynomial(int n_poly, int d, const int* exps, const double* centre,
                         const double* coef, double* out) {
  // coef_a (x - c)^a = coef_a prod_k sum_{b_k <= a_k} C(a_k, b_k) x_k^b_k (-c_k)^(a_k - b_k).
  // A term is formed in logarithms first: one beyond e^690 leaves its
  // coefficient missing, and a sum of such terms cannot overflow.
  constexpr double kLogLimit = 690.0;
  const double missing = host_missing();
  const MatrixView<const int> e_rows(exps, n_poly, d);
  for (int i = 0; i < n_poly; ++i) {
    const int* b = e_rows.row(i);
    double sum = 0.0;
    bool representable = true;
    for (int j = 0; j < n_poly && representable; ++j) {
      const int* a = e_rows.row(j);
      if (coef[j] == 0.0) continue;
      double log_factor = 0.0;
      double sign = coef[j] < 0.0 ? -1.0 : 1.0;
      bool zero = false;
      for (int k = 0; k < d && !zero; ++k) {
        const int e = a[k] - b[k];
        if (e < 0 || (e > 0 && centre[k] == 0.0)) zero = true;
        if (zero || e == 0) continue;
        double binom = 1.0;
        for (int t = 1; t <= e; ++t) binom = binom * (b[k] + t) / t;
        log_factor += std::log(binom) + e * std::log(std::fabs(centre[k]));
        if (centre[k] > 0.0 && e % 2 == 1) sign = -sign;
      }
      if (zero) continue;
      const double log_term = log_factor + std::log(std::fabs(coef[j]));
      if (log_term > kLogLimit) {
        representable = false;
      } else if (log_factor <= kLogLimit) {
        double factor = 1.0;
        for (int k = 0; k < d; ++k) {
          const int e = a[k] - b[k];
          if (e == 0) continue;
          double binom = 1.0;
          for (int t = 1; t <= e; ++t) binom = binom * (b[k] + t) / t;
          factor *= binom * std::pow(-centre[k], e);
        }
        sum += coef[j] * factor;
      } else {
        sum += sign * std::exp(log_term);
      }
    }
    out[i] = representable ? sum : missing;
  }
}

namespace {

// Squared distances from point pi to the n points q_j (rows of d values),
// summed over the coordinates in order, as the other kernel loops do. In two
// variables four at a time, a loop the compiler vectorises.
void squared_distances(const double* pi, const double* __restrict q, int d, int n,
                       double* __restrict r2) {
  if (d == 2) {
    const double px = pi[0], py = pi[1];
    int j = 0;
    for (; j + 4 <= n; j += 4) {
      const double* qj = q + 2 * Index{j};
      for (int t = 0; t < 4; ++t) {
        const double dx = px - qj[2 * t], dy = py - qj[2 * t + 1];
        r2[j + t] = dx * dx + dy * dy;
      }
    }
    for (; j < n; ++j) {
      const double dx = px - q[2 * Index{j}], dy = py - q[2 * Index{j} + 1];
      r2[j] = dx * dx + dy * dy;
    }
    return;
  }
  for (int j = 0; j < n; ++j) {
    const double* qj = q + Index{j} * d;
    double s = 0.0;
    for (int k = 0; k < d; ++k) {
      const double diff = pi[k] - qj[k];
      s += diff * diff;
    }
    r2[j] = s;
  }
}

// The kernel for pairs that passed kernel_tests_pass, d even, with
// kernel_logs: the squared distances of all pairs first, then block by block
// their logarithms and the kernel by the operations of
// kernel_value_unchecked (r^2 to the first power, in two variables, in one
// loop the compiler vectorises).
void kernel_rows_fast_log(const KernelForm& f, int n_rows, int d, const double* p, int n_cols,
                          const double* q, double* out) {
  const ConstMatrixRef p_rows(p, n_rows, d);
  const MatrixRef out_rows(out, n_rows, n_cols);
  for (int i = 0; i < n_rows; ++i) squared_distances(p_rows.row(i), q, d, n_cols, out_rows.row(i));
  alignas(32) double r2[kLogBlock], lr[kLogBlock], e[kLogBlock];
  const Index total = Index{n_rows} * n_cols;
  for (Index b = 0; b < total; b += kLogBlock) {
    const int nb = total - b < kLogBlock ? static_cast<int>(total - b) : kLogBlock;
    std::memcpy(r2, out + b, sizeof(double) * nb);
    for (int j = nb; j < kLogBlock; ++j) r2[j] = 1.0;
    kernel_logs(kLogBlock, r2, lr);
    if (f.power == 1.0) {
      // At r = 0 the product is a zero of either sign (the stand-in
      // logarithm there is finite); adding +0 makes it the kernel's +0 and
      // leaves every other value as it is.
      for (int j = 0; j < kLogBlock; ++j) e[j] = f.theta * r2[j] * (0.5 * lr[j]) + 0.0;
    } else {
      for (int j = 0; j < nb; ++j) {
        const double v = scaled_power(f, r2[j]) * (0.5 * lr[j]);
        e[j] = r2[j] > 0.0 ? v : 0.0;
      }
    }
    std::memcpy(out + b, e, sizeof(double) * nb);
  }
}

}  // namespace

bool avx2_usable() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool fma_usable() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

void log_block(const double* __restrict in, double* __restrict out, uint64_t* below_normal) {
  uint64_t below = 0;
  for (int j = 0; j < kLogBlock; ++j) out[j] = reduced_log(in[j], &below);
  *below_normal |= below;
}

void lattice_tile(int n, const double* __restrict dx2, const double* __restrict dy2,
                  const double* __restrict c, double theta, double* __restrict sums,
                  uint64_t* below_normal) {
  lattice_tile_sums(n, dx2, dy2, c, theta, sums, below_normal);
}

void kernel_logs(int n, const double* x, double* out) {
  static const bool wide = avx2_usable();
  // Block by block through arrays of the function's own, which the compiler
  // knows do not overlap; a last part block is filled with ones.
  alignas(32) double in[kLogBlock], res[kLogBlock];
  for (int i = 0; i < n; i += kLogBlock) {
    const int nb = n - i < kLogBlock ? n - i : kLogBlock;
    std::memcpy(in, x + i, sizeof(double) * nb);
    for (int j = nb; j < kLogBlock; ++j) in[j] = 1.0;
    uint64_t below_normal = 0;
    if (wide)
      log_block_avx2(in, res, &below_normal);
    else
      log_block(in, res, &below_normal);
    // Subnormal arguments (points closer than 1.5e-154) by std::log; zero
    // keeps its stand-in.
    if (below_normal)
      for (int j = 0; j < nb; ++j)
        if (in[j] > 0.0 && in[j] < 0x1p-1022) res[j] = std::log(in[j]);
    std::memcpy(out + i, res, sizeof(double) * nb);
  }
}

bool semi_kernel_shape(int m, int d, double* theta, double* power, bool* with_log) {
  const KernelForm f = kernel_form(m, d);
  *theta = f.theta;
  *power = f.power;
  *with_log = f.even;
  return f.usable;
}

int semi_kernel_matrix(int m, int n_rows, int d, const double* p, int n_cols, const double* q,
                       double* out, KernelLog log) {
  const KernelForm f = kernel_form(m, d);
  const ConstMatrixRef p_rows(p, n_rows, d);
  const ConstMatrixRef q_rows(q, n_cols, d);
  const MatrixRef out_rows(out, n_rows, n_cols);
  if (kernel_tests_pass(f, d, p, n_rows, q, n_cols)) {
    if (log == KernelLog::Fast && f.even) {
      kernel_rows_fast_log(f, n_rows, d, p, n_cols, q, out);
      return 0;
    }
    for (int i = 0; i < n_rows; ++i) {
      double* row = out_rows.row(i);
      squared_distances(p_rows.row(i), q, d, n_cols, row);
      for (int j = 0; j < n_cols; ++j) row[j] = kernel_value_unchecked(f, row[j]);
    }
    return 0;
  }
  for (int i = 0; i < n_rows; ++i) {
    const double* pi = p_rows.row(i);
    double* row = out_rows.row(i);
    for (int j = 0; j < n_cols; ++j) {
      double r2;
      if (!squared_distance(pi, q_rows.row(j), d, &r2)) return -1;
      if (!kernel_value(f, r2, &row[j])) return -1;
    }
  }
  return 0;
}

int64_t lattice_work_size(int nx, int ny, int n) {
  const int64_t tiles = (ny + kLatticeLanes - 1) / kLatticeLanes;
  return int64_t{nx} * n + tiles * kLatticeLanes * n + (nx + 7) / 8;  // the last: nx flags
}

// A faster equivalent of the kernel rows with the fast logarithm and their dot
// product with c (kernel_rows_fast_log, predict_core): each lattice point
// still costs one logarithm per design point, but the squared distances come
// from two small tables (the lattice's rows and columns against the design
// points; the same sums as squared_distances), the logarithms are taken
// kLatticeLanes points at a time with fused multiply-adds, and each kernel
// value goes straight into its point's sum, in the same order: no kernel block
// is written and read back. The values differ from the rows' dot product only
// by rounding.
int semi_kernel_lattice_sums(int m, int d, int nx, int ny, const double* p, int n, const double* q,
                             const double* c, double* work, double* out) {
  const KernelForm f = kernel_form(m, d);
  if (d != 2 || nx <= 0 || ny <= 0 || n <= 0 || !f.even || f.power != 1.0) return 1;
  const ConstMatrixRef p_rows(p, Index{nx} * ny, 2);
  const ConstMatrixRef q_rows(q, n, 2);
  // Point a * ny + b must be (x_a, y_b): x from row a's first point, y from
  // row 0.
  for (int a = 0; a < nx; ++a)
    for (int b = 0; b < ny; ++b) {
      const double* pt = p_rows.row(Index{a} * ny + b);
      if (!(pt[0] == p_rows(Index{a} * ny, 0) && pt[1] == p_rows(b, 1))) return 1;
    }
  if (!kernel_tests_pass(f, 2, p, nx * ny, q, n)) return 1;
  // dx2: nx x n, (x_a - q_k0)^2; dy2: per tile of kLatticeLanes columns, n x
  // kLatticeLanes, (y_b - q_k1)^2, the lanes past the last column repeating it.
  const int tiles = (ny + kLatticeLanes - 1) / kLatticeLanes;
  const MatrixRef dx2(work, nx, n);
  double* dy2 = work + Index{nx} * n;
  uint8_t* close_rows = reinterpret_cast<uint8_t*>(dy2 + Index{tiles} * n * kLatticeLanes);
  for (int a = 0; a < nx; ++a) {
    const double xa = p_rows(Index{a} * ny, 0);
    double* row = dx2.row(a);
    bool close = false;
    for (int k = 0; k < n; ++k) {
      const double dx = xa - q_rows(k, 0);
      row[k] = dx * dx;
      close |= row[k] < 0x1p-1022;
    }
    close_rows[a] = close;
  }
  for (int tile = 0; tile < tiles; ++tile) {
    const MatrixRef lanes(dy2 + Index{tile} * n * kLatticeLanes, n, kLatticeLanes);
    for (int k = 0; k < n; ++k)
      for (int t = 0; t < kLatticeLanes; ++t) {
        const int b = std::min(tile * kLatticeLanes + t, ny - 1);
        const double dy = p_rows(b, 1) - q_rows(k, 1);
        lanes(k, t) = dy * dy;
      }
  }
  static const bool wide = fma_usable();
  const MatrixRef out_rows(out, nx, ny);
  for (int tile = 0; tile < tiles; ++tile) {
    const ConstMatrixRef lanes(dy2 + Index{tile} * n * kLatticeLanes, n, kLatticeLanes);
    const int b0 = tile * kLatticeLanes;
    const int nb = std::min(kLatticeLanes, ny - b0);
    for (int a = 0; a < nx; ++a) {
      alignas(32) double sums[kLatticeLanes];
      uint64_t below_normal = 0;
      // r2 = dx2 + dy2 is below 2^-1022 only where dx2 is: the rows without
      // such a dx2 (all but those on a design point's x) skip the tracking.
      uint64_t* track = close_rows[a] ? &below_normal : nullptr;
      if (wide)
        lattice_tile_fma(n, dx2.row(a), lanes.data, c, f.theta, sums, track);
      else
        lattice_tile(n, dx2.row(a), lanes.data, c, f.theta, sums, track);
      // Points closer than 1.5e-154 to a design point: their sums again,
      // with std::log for a subnormal r2 (as kernel_logs).
      for (int t = 0; below_normal && t < nb; ++t) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
          const double r2 = dx2(a, k) + lanes(k, t);
          uint64_t below = 0;
          double lr = reduced_log_fused(r2, &below);
          if (below && r2 > 0.0) lr = std::log(r2);
          sum = lattice_term(sum, f.theta, r2, lr, c[k]);
        }
        sums[t] = sum;
      }
      std::memcpy(out_rows.row(a) + b0, sums, sizeof(double) * nb);
    }
  }
  return 0;
}

int semi_kernel_packed(int m, int n, int d, const double* x, double* out) {
  const KernelForm f = kernel_form(m, d);
  const ConstMatrixRef points(x, n, d);
  Index pos = 0;
  for (int i = 0; i < n; ++i) {
    const double* xi = points.row(i);
    for (int j = 0; j <= i; ++j) {
      double r2;
      if (!squared_distance(xi, points.row(j), d, &r2)) return -1;
      if (!kernel_value(f, r2, &out[pos++])) return -1;
    }
  }
  return 0;
}

void compact_rows(const double* a, int rows, int width, int stride, const int32_t* flags,
                  double* out) {
  const ConstMatrixRef src_rows(a, rows, width, stride);
  Index o = 0;
  for (int i = 0; i < rows; ++i) {
    if (flags[i] != 0) continue;
    const double* src = src_rows.row(i);
    for (int k = 0; k < width; ++k) out[o + k] = src[k];
    o += width;
  }
}

}  // namespace vm
