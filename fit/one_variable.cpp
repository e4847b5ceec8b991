// The one-variable route of the standard fit: the smoothing spline as the
// state-space least-squares problem of fit/one_variable.h, reduced by Givens
// rotations (square-root information form) and solved backwards.
//
// Notation: points t_0 < ... < t_{n-1} (the distinct design points mapped to
// [0, 1] by t = (x - x_0)/range), gaps h_k = t_{k+1} - t_k, states s_k in
// R^m (derivatives with respect to t), parametric coefficients b in R^p.
// With F(h) the Taylor shift (F_ij = h^(j-i)/(j-i)!), Q(h) the covariance of
// m-fold integrated white noise over a gap, Q(h) = h D_h Q(1) D_h with
// D_h = diag(h^(m-1-i)), and Q(1) = L L^T, the problem is
//   min  sum_k W_k (ybar_k - s_k[0] - z_k^T b)^2
//      + nu_e sum_k |h_k^-1/2 L^-1 (D_k^-1 s_{k+1} - F(1) D_k^-1 s_k)|^2,
// because D_h^-1 F(h) = F(1) D_h^-1. The second sum is the integral of
// (f^(m))^2 over the data's range; outside it the natural spline is a
// polynomial and costs nothing, which is the diffuse start.
#include "fit/one_variable.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fit/fit.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {

namespace {

constexpr int kMaxM = kOneVariableMaxOrder;
constexpr int kMaxP = kOneVariableMaxPar;
constexpr int kMaxJ = kMaxM + kMaxP;            // joint state of a point and b
constexpr int kMaxRow = 2 * kMaxM + kMaxP + 1;  // a row of the reduction

}  // namespace

struct OneVariableFit {
  int n = 0;    // distinct points
  int m = 0;    // order
  int p = 0;    // parametric columns
  int rec = 0;  // doubles per point of the reduction record
  double x0 = 0.0, range = 1.0;
  double nu_to_e = 1.0;  // nu_e = nu * nu_to_e
  double theta = 0.0;    // the semi-kernel's constant: E(r) = theta r^(2m-1)
  double n_total = 0.0;
  double* t = nullptr;           // n points on [0, 1]
  double* inv_root_h = nullptr;  // n - 1 values h_k^-1/2
  double* sw = nullptr;          // n values sqrt(W_k)
  double* z = nullptr;           // n x p parametric values of the points
  double* y = nullptr;           // n collapsed weighted responses sqrt(W) ybar
  double* record = nullptr;      // n x rec: D_k (m x m), U_k (m x m), S_k (m x p), c_k (m)
  double* f = nullptr;           // n fitted values (unweighted)
  double* hat = nullptr;         // n weighted hat diagonal a_kk
  double* t_qr = nullptr;        // n x (M + p): QR of the weighted null-space matrix
  double* rdiag = nullptr;
  double rbb[kMaxP * (kMaxP + 1)] = {};  // the rows left in b alone, and their right side
  double b[kMaxP] = {};
  double cov_scale = 1.0;  // covariance = cov_scale (R^T R)^-1 for the last reduction
  double nu_e = -1.0;      // smoothing value of the last reduction (nu_e scale)
  double penalty_t = 0.0;  // integral of f^(m)^2 on the t scale, of the last solve
  double pen_scale = 1.0;  // ... for the responses divided by this
  // Constants of the order.
  double h0[kMaxM * kMaxM] = {};  // L^-1
  double rn[kMaxM * kMaxM] = {};  // upper triangular, rn^T rn = Q(1)^-1
  double q1[kMaxM * kMaxM] = {};  // Q(1)
  double s_largest = 0.0;
  double s_smallest = -1.0;  // estimated on request
};

namespace {

// nu_e = nu nu_to_e with both nu and nu_e saturating at 1e300: near
// log10(n lambda) = 308 the product, or nu times a point's variance in the
// filters, overflows, and beyond 1e300 the fit is the null-space fit to
// every digit.
inline double nu_e_of(const OneVariableFit* w, double nu) {
  const double v = std::fmin(nu, 1e300);
  return w->nu_to_e >= 1.0 && v > 1e300 / w->nu_to_e ? 1e300 : v * w->nu_to_e;
}

// Row rotation: eliminates b[col] against a[col]; columns col..len-1 change.
inline void rotate(double* a, double* b, int col, int len) {
  const double y = b[col];
  if (y == 0.0) return;
  const double x = a[col];
  const double ax = x < 0.0 ? -x : x, ay = y < 0.0 ? -y : y;
  const double big = ax > ay ? ax : ay;
  // Squares of entries beyond 1e150 would overflow (a trap): hypot then.
  const double r = big < 1e150 && big > 1e-150 ? std::sqrt(x * x + y * y) : std::hypot(x, y);
  const double c = x / r, s = y / r;
  a[col] = r;
  b[col] = 0.0;
  for (int j = col + 1; j < len; ++j) {
    const double u = a[j], v = b[j];
    a[j] = c * u + s * v;
    b[j] = c * v - s * u;
  }
}

long double factorial(int k) {
  long double f = 1;
  for (int i = 2; i <= k; ++i) f *= i;
  return f;
}

// Q(1), its Cholesky factor's inverse L^-1 and the upper triangular factor
// of Q(1)^-1, in long double.
void order_constants(OneVariableFit* w) {
  const int m = w->m;
  long double q[kMaxM][kMaxM], l[kMaxM][kMaxM] = {}, li[kMaxM][kMaxM] = {};
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      q[i][j] = 1.0L / ((2 * m - 1 - i - j) * factorial(m - 1 - i) * factorial(m - 1 - j));
  for (int j = 0; j < m; ++j) {
    long double s = q[j][j];
    for (int k = 0; k < j; ++k) s -= l[j][k] * l[j][k];
    l[j][j] = std::sqrt(s);
    for (int i = j + 1; i < m; ++i) {
      long double v = q[i][j];
      for (int k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      l[i][j] = v / l[j][j];
    }
  }
  for (int c = 0; c < m; ++c) {
    for (int i = 0; i < m; ++i) {
      long double v = i == c ? 1.0L : 0.0L;
      for (int k = 0; k < i; ++k) v -= l[i][k] * li[k][c];
      li[i][c] = v / l[i][i];
    }
  }
  // Q(1)^-1 = L^-T L^-1 and its upper triangular factor.
  long double qi[kMaxM][kMaxM], rn[kMaxM][kMaxM] = {};
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      long double v = 0;
      for (int k = 0; k < m; ++k) v += li[k][i] * li[k][j];
      qi[i][j] = v;
    }
  for (int j = 0; j < m; ++j) {
    long double v = qi[j][j];
    for (int k = 0; k < j; ++k) v -= rn[k][j] * rn[k][j];
    rn[j][j] = std::sqrt(v);
    for (int i = j + 1; i < m; ++i) {
      long double u = qi[j][i];
      for (int k = 0; k < j; ++k) u -= rn[k][j] * rn[k][i];
      rn[j][i] = u / rn[j][j];
    }
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) {
      w->rn[i * m + j] = static_cast<double>(rn[i][j]);
      w->h0[i * m + j] = static_cast<double>(li[i][j]);
      w->q1[i * m + j] = static_cast<double>(q[i][j]);
    }
  }
}

// F(h), the Taylor shift of the states over h: entries h^(j-i)/(j-i)!.
void taylor_shift(int m, double h, double* f) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      double v = 0.0;
      if (j >= i) {
        v = 1.0;
        for (int l = 1; l <= j - i; ++l) v = v * h / l;
      }
      f[i * m + j] = v;
    }
}

// Folds the observation of point k into the information rows rbar (m rows
// of width m + p + 1: states, b, right side) and the b-rows.
template <int M, bool P>
void fold_observation(const OneVariableFit* w, int k, double so, double* rbar, double* rbb,
                      const double* yk_override) {
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0, len = m + p + 1;
  double o[(2 * M + kPMax + 1)];
  const double a = w->sw[k] * so;
  o[0] = a;
  for (int j = 1; j < m; ++j) o[j] = 0.0;
  const double* zk = w->z + static_cast<Index>(k) * p;
  for (int j = 0; j < p; ++j) o[m + j] = a * zk[j];
  o[m + p] = (yk_override ? *yk_override : w->y[k]) * so;
  for (int j = 0; j < m; ++j) rotate(rbar + j * len, o, j, len);
  if (p == 0) return;
  // What is left involves b alone.
  const int lb = p + 1;
  for (int j = 0; j < p; ++j) rotate(rbb + j * lb, o + m, j, lb);
}

// The time update over a gap h of the information rows rbar (m rows over
// s_k, b and the right side) to rows over s_{k+1}; the rows retired with the
// noise w_k go to rec when it is given.
template <int M, bool P>
void time_update(const OneVariableFit* w, double h, double inv_root_h, double st, double* rbar,
                 double* rec) {
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0;
  const int len = m + p + 1;
  const int wide = 2 * m + p + 1;
  double stack[2 * M][(2 * M + kPMax + 1)];
  double fm[M * M];
  taylor_shift(m, -h, fm);
  // Noise rows: st h^-1/2 rn D_h^-1 (upper triangular in w_k).
  double dinv[M];
  dinv[m - 1] = st * inv_root_h;
  for (int j = m - 2; j >= 0; --j) dinv[j] = dinv[j + 1] / h;
  for (int i = 0; i < m; ++i) {
    double* r = stack[i];
    for (int j = 0; j < m; ++j) r[j] = j < i ? 0.0 : w->rn[i * m + j] * dinv[j];
    for (int j = m; j < wide; ++j) r[j] = 0.0;
  }
  // Information rows: A = R F(-h) over s_{k+1}, -A over w_k.
  for (int i = 0; i < m; ++i) {
    double* r = stack[m + i];
    const double* src = rbar + i * len;
    for (int j = 0; j < m; ++j) {
      double a = 0.0;
      for (int l = i; l <= j; ++l) a += src[l] * fm[l * m + j];
      r[j] = -a;
      r[m + j] = a;
    }
    for (int j = 0; j < p + 1; ++j) r[2 * m + j] = src[m + j];
  }
  // Eliminate w_k (information row i has entries in columns i and beyond),
  // column j against noise row j by information rows j, j - 1, ..., 0. Row j
  // goes first, while the noise row is still zero over s_{k+1}; row i then
  // gains from the noise row only what rows i + 1 .. j left there, right of
  // its column i. So the information rows keep their triangle over s_{k+1}
  // and need no rotations among themselves, and the columns' rotations wait
  // less on each other (m (m + 1)/2 rotations instead of m^2; whole fit,
  // BM_OneVariableFit n = 1e5, m = 2: 2.02 s to 1.69 s).
  for (int j = 0; j < m; ++j)
    for (int i = j; i >= 0; --i) rotate(stack[j], stack[m + i], j, wide);
  for (int i = 0; rec && i < m; ++i) {
    const double* r = stack[i];
    for (int j = 0; j < m; ++j) rec[i * m + j] = r[j];
    for (int j = 0; j < m; ++j) rec[m * m + i * m + j] = r[m + j];
    for (int j = 0; j < p; ++j) rec[2 * m * m + i * p + j] = r[2 * m + j];
    rec[2 * m * m + m * p + i] = r[2 * m + p];
  }
  // The information rows, now in s_{k+1} and b.
  for (int i = 0; i < m; ++i) {
    double* dst = rbar + i * len;
    const double* r = stack[m + i];
    for (int j = 0; j < len; ++j) dst[j] = r[m + j];
  }
}

// Reduces the problem at nu_e for the responses y (n values, weighted scale);
// leaves the records and the b-rows. Observation rows are scaled by so and
// noise rows by st so that neither weight leaves the double range.
//
// The transition is written in its noise: s_{k+1} = F(h) s_k + w_k with w_k
// of covariance Q(h)/nu_e, so the information rows on s_k, R s_k = r, become
// R F(-h) (s_{k+1} - w_k) = r, and the noise has the rows
// h^-1/2 rn D_h^-1 w_k = 0. A polynomial of degree below m has w = 0
// exactly: the rounding of the stiff noise rows (weights up to h^(1/2 - m)
// for a gap h) never touches the null space of the penalty, which a
// difference of rounded transition rows would. Record k holds the rows
// retired with w_k: D (m x m, upper), U (over s_{k+1}), S (over b), c.
template <int M, bool P>
void reduce(OneVariableFit* w, double nu_e, const double* y) {
  const int n = w->n;
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0;
  const int len = m + p + 1;  // a row of states, b and right side
  double so, st;
  if (nu_e >= 1.0) {
    so = 1.0 / std::sqrt(nu_e);
    st = 1.0;
    w->cov_scale = 1.0 / nu_e;
  } else {
    so = 1.0;
    st = std::sqrt(nu_e);
    w->cov_scale = 1.0;
  }
  w->nu_e = nu_e;
  std::memset(w->rbb, 0, sizeof w->rbb);
  double rbar[M * (M + kPMax + 1)] = {};
  double yk = y[0];
  fold_observation<M, P>(w, 0, so, rbar, w->rbb, &yk);
  const MatrixRef records(w->record, n, w->rec);
  for (int k = 0; k + 1 < n; ++k) {
    const double h = w->t[k + 1] - w->t[k];
    time_update<M, P>(w, h, w->inv_root_h[k], st, rbar, records.row(k));
    yk = y[k + 1];
    fold_observation<M, P>(w, k + 1, so, rbar, w->rbb, &yk);
  }
  double* rec = records.row(n - 1);
  for (int i = 0; i < m; ++i) {
    const double* r = rbar + i * len;
    for (int j = 0; j < m; ++j) rec[i * m + j] = r[j];
    for (int j = 0; j < m; ++j) rec[m * m + i * m + j] = 0.0;
    for (int j = 0; j < p; ++j) rec[2 * m * m + i * p + j] = r[m + j];
    rec[2 * m * m + m * p + i] = r[m + p];
  }
}

// The criterion's two filters run in lockstep: lane 0 of a two-double
// register carries the left-to-right filter and lane 1 the right-to-left one,
// so that their chains of square roots and divisions, each waiting on the
// last, overlap. Each point is met first by the lane nearer its end, which
// leaves its rows in the records; the other lane meets it later and
// combines. Each lane does one filter's operations in their order. The whole
// fit (BM_OneVariableFit, n = 1e5, m = 2) takes 2.54 s instead of 3.89 s
// against the filters run one after the other.
using Lane = double __attribute__((vector_size(16)));

inline Lane lane_sqrt(Lane v) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(v);
#else
  return Lane{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

inline Lane lanes(double a, double b) { return Lane{a, b}; }

using LaneMask = decltype(Lane{} == Lane{});

inline bool lane_all(LaneMask v) {
#if defined(__SSE2__)
  return _mm_movemask_pd(reinterpret_cast<__m128d>(v)) == 3;
#else
  return v[0] && v[1];
#endif
}

inline bool lane_any(LaneMask v) {
#if defined(__SSE2__)
  return _mm_movemask_pd(reinterpret_cast<__m128d>(v)) != 0;
#else
  return v[0] || v[1];
#endif
}

// The lane kernels are inlined into one loop, where the two lanes' chains
// and the combination at a point overlap.
#define VM_LANE_INLINE inline __attribute__((always_inline))

// That loop also in a copy for processors with AVX2, chosen when the program
// loads; products and sums are not fused there, so both copies round alike
// (whole fit, BM_OneVariableFit n = 1e5, m = 2: 2.17 s to 2.02 s).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VM_LANE_CLONES \
  __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("fp-contract=off")))
#else
#define VM_LANE_CLONES
#endif

// rotate() in both lanes: a lane whose b[col] is zero is left as it is (a
// rotation by the identity), and a lane beyond the range of squares takes
// rotate() itself.
VM_LANE_INLINE void rotate_lanes(Lane* a, Lane* b, int col, int len) {
  const Lane y = b[col], x = a[col];
  const auto zero = y == 0.0;
  const Lane ax = x < 0.0 ? -x : x, ay = y < 0.0 ? -y : y;
  const Lane big = ax > ay ? ax : ay;
  const auto narrow = ~zero & ~((big < 1e150) & (big > 1e-150));
  if (lane_all(zero)) return;
  if (lane_any(narrow)) {
    for (int l = 0; l < 2; ++l) {
      double ra[kMaxRow] = {}, rb[kMaxRow] = {};
      for (int j = col; j < len; ++j) {
        ra[j] = a[j][l];
        rb[j] = b[j][l];
      }
      rotate(ra, rb, col, len);
      for (int j = col; j < len; ++j) {
        a[j][l] = ra[j];
        b[j][l] = rb[j];
      }
    }
    return;
  }
  const Lane one = {1.0, 1.0}, none = {0.0, 0.0};
  const Lane xs = zero ? one : x, ys = zero ? none : y;
  // 1/r as r/q: the square root and the division run side by side, not one
  // after the other, which shortens each filter's chain (whole fit,
  // BM_OneVariableFit n = 1e5, m = 2: 2.28 s to 2.17 s).
  const Lane q = xs * xs + ys * ys;
  const Lane r = lane_sqrt(q);
  const Lane ir = r * (1.0 / q);
  const Lane c = xs * ir, s = ys * ir;
  a[col] = zero ? x : r;
  b[col] = none;
  for (int j = col + 1; j < len; ++j) {
    const Lane u = a[j], v = b[j];
    a[j] = c * u + s * v;
    b[j] = c * v - s * u;
  }
}

// fold_observation() of point kf in lane 0 and kb in lane 1.
template <int M, bool P>
VM_LANE_INLINE void fold_lanes(const OneVariableFit* w, int kf, int kb, double so, const double* y,
                               Lane* rbar, Lane* rbb) {
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0, len = m + p + 1;
  Lane o[2 * M + kPMax + 1];
  const Lane a = lanes(w->sw[kf] * so, w->sw[kb] * so);
  o[0] = a;
  for (int j = 1; j < m; ++j) o[j] = Lane{0.0, 0.0};
  const double* zf = w->z + static_cast<Index>(kf) * p;
  const double* zb = w->z + static_cast<Index>(kb) * p;
  for (int j = 0; j < p; ++j) o[m + j] = a * lanes(zf[j], zb[j]);
  o[m + p] = lanes(y[kf] * so, y[kb] * so);
  for (int j = 0; j < m; ++j) rotate_lanes(rbar + j * len, o, j, len);
  if (p == 0) return;
  const int lb = p + 1;
  for (int j = 0; j < p; ++j) rotate_lanes(rbb + j * lb, o + m, j, lb);
}

// time_update() without records, over the gap h of each lane.
template <int M, bool P>
VM_LANE_INLINE void time_update_lanes(const OneVariableFit* w, Lane h, Lane inv_root_h, double st,
                                      Lane* rbar) {
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0;
  const int len = m + p + 1;
  const int wide = 2 * m + p + 1;
  Lane stack[2 * M][2 * M + kPMax + 1];
  // F(-h) by rows, as taylor_shift() forms it.
  Lane fm[M * M];
  const Lane mh = -h;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      Lane v = {0.0, 0.0};
      if (j >= i) {
        v = Lane{1.0, 1.0};
        for (int l = 1; l <= j - i; ++l) v = v * mh / static_cast<double>(l);
      }
      fm[i * m + j] = v;
    }
  Lane dinv[M];
  dinv[m - 1] = st * inv_root_h;
  for (int j = m - 2; j >= 0; --j) dinv[j] = dinv[j + 1] / h;
  for (int i = 0; i < m; ++i) {
    Lane* r = stack[i];
    for (int j = 0; j < m; ++j) r[j] = j < i ? Lane{0.0, 0.0} : w->rn[i * m + j] * dinv[j];
    for (int j = m; j < wide; ++j) r[j] = Lane{0.0, 0.0};
  }
  for (int i = 0; i < m; ++i) {
    Lane* r = stack[m + i];
    const Lane* src = rbar + i * len;
    for (int j = 0; j < m; ++j) {
      Lane a = {0.0, 0.0};
      for (int l = i; l <= j; ++l) a += src[l] * fm[l * m + j];
      r[j] = -a;
      r[m + j] = a;
    }
    for (int j = 0; j < p + 1; ++j) r[2 * m + j] = src[m + j];
  }
  // As in time_update(), information row j first into noise row j.
  for (int j = 0; j < m; ++j)
    for (int i = j; i >= 0; --i) rotate_lanes(stack[j], stack[m + i], j, wide);
  for (int i = 0; i < m; ++i) {
    Lane* dst = rbar + i * len;
    const Lane* r = stack[m + i];
    for (int j = 0; j < len; ++j) dst[j] = r[m + j];
  }
}

// Doubles of one filter's rows in the records: the upper triangles of the m
// rows over (s, b, right side) and of the p rows over (b, right side).
inline int lane_rows_size(int m, int p) {
  return m * (m + p + 1) - m * (m - 1) / 2 + p * (p + 1) - p * (p - 1) / 2;
}

// Stores lane l of the rows (rbar, rbb) at dst, upper triangles only.
template <int M, bool P>
VM_LANE_INLINE void store_rows(const OneVariableFit* w, const Lane* rbar, const Lane* rbb, int l,
                               double* dst) {
  const int p = P ? w->p : 0, len = M + p + 1, lb = p + 1;
  for (int i = 0; i < M; ++i)
    for (int j = i; j < len; ++j) *dst++ = rbar[i * len + j][l];
  for (int i = 0; i < p; ++i)
    for (int j = i; j < lb; ++j) *dst++ = rbb[i * lb + j][l];
}

// Loads rows stored by store_rows() into lane l.
template <int M, bool P>
VM_LANE_INLINE void load_rows(const OneVariableFit* w, const double* src, int l, Lane* rbar,
                              Lane* rbb) {
  const int p = P ? w->p : 0, len = M + p + 1, lb = p + 1;
  for (int i = 0; i < M; ++i)
    for (int j = i; j < len; ++j) rbar[i * len + j][l] = *src++;
  for (int i = 0; i < p; ++i)
    for (int j = i; j < lb; ++j) rbb[i * lb + j][l] = *src++;
}

// Sums over the points of one smoothing value, by lanes.
struct LaneSums {
  Lane rss, trace, a, b;
};

// The leave-one-out values at point kf (lane 0) and kb (lane 1) from the
// other observations' information: the left rows (lrbar, lrbb) and the
// right ones (rrbar, rrbb), as leave_one_out_lanes() says. With kf == kb lane 1
// repeats lane 0 and is not counted.
template <int M, bool P>
VM_LANE_INLINE void combine_lanes(const OneVariableFit* w, int kf, int kb, const double* y,
                                  double nu, double cov_scale, double inv_scale, const Lane* lrbar,
                                  const Lane* lrbb, const Lane* rrbar, const Lane* rrbb,
                                  LaneSums* sums, double* f, double* hat) {
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0;
  const int len = m + p + 1, lb = p + 1, jn = m + p, lr = jn + 1;
  const Lane zero = {0.0, 0.0}, one = {1.0, 1.0};
  Lane r[(M + kPMax) * (M + kPMax + 1)];
  for (int i = 0; i < jn * lr; ++i) r[i] = zero;
  for (int i = 0; i < m; ++i)
    for (int j = i; j < len; ++j) r[i * lr + j] = lrbar[i * len + j];
  for (int i = 0; i < p; ++i)
    for (int j = i; j < lb; ++j) r[(m + i) * lr + m + j] = lrbb[i * lb + j];
  // The right rows from the last: row i starts at pivot i, which the rows
  // after it never touch, so that its rotations overlap theirs (whole fit,
  // BM_OneVariableFit n = 1e5, m = 2: 1.69 s to 1.51 s).
  for (int i = jn - 1; i >= 0; --i) {
    Lane row[M + kPMax + 1];
    for (int j = 0; j < lr; ++j) row[j] = zero;
    if (i < m) {
      for (int j = i; j < len; ++j) row[j] = rrbar[i * len + j];
      for (int j = 1; j < m; j += 2) row[j] = -row[j];
    } else {
      for (int j = i - m; j < lb; ++j) row[m + j] = rrbb[(i - m) * lb + j];
    }
    // Entries left of i are zero in both lanes: rotate() would leave them.
    for (int j = i; j < jn; ++j) rotate_lanes(r + j * lr, row, j, lr);
  }
  Lane x[M + kPMax] = {}, g[M + kPMax] = {};
  LaneMask singular = zero < zero;  // all false
  for (int i = jn - 1; i >= 0; --i) {
    Lane v = r[i * lr + jn];
    for (int j = i + 1; j < jn; ++j) v -= r[i * lr + j] * x[j];
    const Lane piv = r[i * lr + i];
    const auto nonzero = piv != 0.0;
    singular |= ~nonzero;
    x[i] = nonzero ? v / (nonzero ? piv : one) : zero;
  }
  const double* zf = w->z + static_cast<Index>(kf) * p;
  const double* zb = w->z + static_cast<Index>(kb) * p;
  Lane pred = x[0];
  for (int j = 0; j < p; ++j) pred += lanes(zf[j], zb[j]) * x[m + j];
  Lane var = zero;
  for (int i = 0; i < jn; ++i) {
    Lane v = i == 0 ? one : (i >= m ? lanes(zf[i - m], zb[i - m]) : zero);
    for (int j = 0; j < i; ++j) v -= r[j * lr + i] * g[j];
    g[i] = singular ? zero : v / (singular ? one : r[i * lr + i]);
    var += g[i] * g[i];
  }
  const Lane sw = lanes(w->sw[kf], w->sw[kb]);
  const Lane yk = lanes(y[kf], y[kb]);
  const auto weighted = sw > 0.0;
  const Lane sws = weighted ? sw : one;
  const Lane u = sw * sw * var * cov_scale;
  const Lane ybar = weighted ? yk / sws : zero;
  Lane one_minus = singular ? zero : one / (one + u);
  const Lane res = singular ? zero : sw * (ybar - pred) * one_minus;
  Lane per_nu = singular ? zero : one / (nu + nu * u);
  const Lane rs = res * inv_scale;
  Lane rss = rs * rs;
  const Lane bn = singular ? zero : sw * (ybar - pred) * per_nu * inv_scale;
  Lane bb = bn * bn;
  if (f) {
    const Lane fk = singular ? ybar : ybar - res / sws;
    const Lane hk = one - one_minus;
    f[kf] = fk[0];
    hat[kf] = hk[0];
    if (kb != kf) {
      f[kb] = fk[1];
      hat[kb] = hk[1];
    }
  }
  if (kb == kf) {
    one_minus[1] = rss[1] = per_nu[1] = bb[1] = 0.0;
  }
  sums->trace += one_minus;
  sums->rss += rss;
  sums->a += per_nu;
  sums->b += bb;
}

// Leave-one-out form of the fit at nu_e for the responses y (weighted
// scale), by an information filter from the left and one from the right
// (the right one on reversed time, whose states are S s with S =
// diag((-1)^j)). Their rows at point k, before its observation is folded in,
// are the information on (s_k, b) from every other observation; with h =
// (e_0, z_k), pred_k = h^T x^(-k) and V_k = Var(h^T x | y_(-k)), the point's
// weighted residual and the diagonal of I - A are
//   sqrt(W_k) (ybar_k - pred_k) / (1 + W_k V_k)  and  1 / (1 + W_k V_k),
// both without cancellation at any nu: tr(I - A) and RSS keep their relative
// accuracy where the fit interpolates. Fills out (residuals divided by
// scale) and, when f is given, the fitted values and the weighted hat
// diagonal.
template <int M, bool P>
VM_LANE_CLONES void leave_one_out(OneVariableFit* w, double nu_e, const double* y, double scale,
                                  RouteValues* out, double* f, double* hat) {
  const int n = w->n;
  constexpr int kPMax = P ? kMaxP : 0;
  constexpr int kRbar = M * (M + kPMax + 1), kRbb = kPMax * (kPMax + 1) + 1;
  const double so = nu_e >= 1.0 ? 1.0 / std::sqrt(nu_e) : 1.0;
  const double st = nu_e >= 1.0 ? 1.0 : std::sqrt(nu_e);
  w->cov_scale = nu_e >= 1.0 ? 1.0 / nu_e : 1.0;
  const double nu = nu_e / w->nu_to_e;
  // scale is a power of two: its reciprocal is exact.
  const double inv_scale = 1.0 / scale;
  const MatrixRef records(w->record, n, w->rec);
  Lane rbar[kRbar] = {}, rbb[kRbb] = {};
  LaneSums sums{};
  for (int s = 0; s < n; ++s) {
    const int kf = s, kb = n - 1 - s;
    if (kf < kb) {
      store_rows<M, P>(w, rbar, rbb, 0, records.row(kf));
      store_rows<M, P>(w, rbar, rbb, 1, records.row(kb));
    } else {
      // Lane 0 meets the rows the right filter left at kf, lane 1 the left
      // filter's at kb; at the middle point the lanes meet each other.
      Lane lrbar[kRbar], lrbb[kRbb], rrbar[kRbar], rrbb[kRbb];
      for (int i = 0; i < kRbar; ++i) lrbar[i] = rrbar[i] = rbar[i];
      for (int i = 0; i < kRbb; ++i) lrbb[i] = rrbb[i] = rbb[i];
      if (kf > kb) {
        load_rows<M, P>(w, records.row(kb), 1, lrbar, lrbb);
        load_rows<M, P>(w, records.row(kf), 0, rrbar, rrbb);
      } else {
        for (int i = 0; i < kRbar; ++i) {
          lrbar[i][1] = lrbar[i][0];
          rrbar[i][0] = rrbar[i][1];
        }
        for (int i = 0; i < kRbb; ++i) {
          lrbb[i][1] = lrbb[i][0];
          rrbb[i][0] = rrbb[i][1];
        }
      }
      combine_lanes<M, P>(w, kf, kb, y, nu, w->cov_scale, inv_scale, lrbar, lrbb, rrbar, rrbb,
                          &sums, f, hat);
    }
    if (s + 1 == n) break;
    fold_lanes<M, P>(w, kf, kb, so, y, rbar, rbb);
    const Lane h = lanes(w->t[kf + 1] - w->t[kf], w->t[kb] - w->t[kb - 1]);
    const Lane irh = lanes(w->inv_root_h[kf], w->inv_root_h[kb - 1]);
    time_update_lanes<M, P>(w, h, irh, st, rbar);
  }
  out->rss = sums.rss[0] + sums.rss[1];
  out->trace = (w->n_total - n) + (sums.trace[0] + sums.trace[1]);
  out->a = sums.a[0] + sums.a[1];
  out->b = sums.b[0] + sums.b[1];
}

// Upper triangular solve D x = v in place (D m x m by rows); a zero pivot
// gives a zero component.
inline void upper_solve(const double* d, int m, double* v) {
  for (int i = m - 1; i >= 0; --i) {
    double s = v[i];
    for (int j = i + 1; j < m; ++j) s -= d[i * m + j] * v[j];
    const double piv = d[i * m + i];
    v[i] = piv != 0.0 ? s / piv : 0.0;
  }
}

// Per interval of the backward sweep: the joint covariance of (s_k, s_{k+1},
// b) and the states, for predictions between the points.
struct SweepPoint {
  int k;
  const double* s_k;
  const double* s_next;  // null for the last point
  const double* cov;     // joint covariance, order j = 2m + p (m + p for the last point)
  int order;
};

// Visitor of the backward sweep; may be null.
struct SweepVisitor {
  void (*visit)(void* ctx, const SweepPoint& sp);
  void* ctx;
};

// The backward sweep: b, the states (over the right sides of the records),
// fitted values, the penalty, and with want_cov the hat diagonal (weighted
// scale). Record k gives w_k = D^-1 (c - [U S] J) for J = (s_{k+1}, b), and
// s_k = F(-h) (s_{k+1} - w_k). With X = D^-1 [U S], Y = F(-h) (E + X) (E
// picks s_{k+1} out of J) and Z = F(-h) D^-1,
//   Cov(s_k) = Y Cov(J) Y^T + Z Z^T,  Cov(s_k, J) = Y Cov(J),
// a sum of positive semi-definite terms (at the last point, whose record
// is its information, X = D^-1 S, Cov(s) = X Cov(b) X^T + D^-1 D^-T and
// Cov(s, b) = -X Cov(b)). Returns the sum of the hat diagonal.
template <int M, bool P>
double solve_back(OneVariableFit* w, bool want_cov, const SweepVisitor* visitor) {
  const int n = w->n;
  constexpr int m = M;
  constexpr int kPMax = P ? kMaxP : 0;
  const int p = P ? w->p : 0;
  const int lb = p + 1;
  // b from its rows.
  for (int i = p - 1; i >= 0; --i) {
    double s = w->rbb[i * lb + p];
    for (int j = i + 1; j < p; ++j) s -= w->rbb[i * lb + j] * w->b[j];
    const double piv = w->rbb[i * lb + i];
    w->b[i] = piv != 0.0 ? s / piv : 0.0;
  }
  double cj[(M + kPMax) * (M + kPMax)] =
      {};  // Cov(J), J = (s_{k+1}, b), order m + p (p at the start)
  double cn[(2 * M + kPMax) * (2 * M + kPMax)];  // joint (s_k, s_{k+1}, b)
  int oj = p;
  if (want_cov && p > 0) {
    double rinv[kMaxP * kMaxP] = {};
    for (int c = 0; c < p; ++c) {
      double v[kMaxP] = {};
      v[c] = 1.0;
      for (int i = p - 1; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < p; ++j) s -= w->rbb[i * lb + j] * v[j];
        const double piv = w->rbb[i * lb + i];
        v[i] = piv != 0.0 ? s / piv : 0.0;
      }
      for (int i = 0; i < p; ++i) rinv[i * p + c] = v[i];
    }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        double s = 0.0;
        for (int k = 0; k < p; ++k) s += rinv[i * p + k] * rinv[j * p + k];
        cj[i * p + j] = s * w->cov_scale;
      }
  }
  const MatrixRef records(w->record, n, w->rec);
  double trace = 0.0, penalty = 0.0;
  const double* s_next = nullptr;
  double fm[M * M];
  for (int k = n - 1; k >= 0; --k) {
    double* rec = records.row(k);
    const double* d = rec;
    const double* u = rec + m * m;
    const double* sk = rec + 2 * m * m;   // S, m x p
    double* c = rec + 2 * m * m + m * p;  // becomes s_k
    const double h = s_next ? w->t[k + 1] - w->t[k] : 0.0;
    if (s_next) taylor_shift(m, -h, fm);
    // w_k (or s_{n-1}) = D^-1 (c - U s_{k+1} - S b).
    double v[M];
    for (int i = 0; i < m; ++i) {
      double a = c[i];
      if (s_next)
        for (int j = 0; j < m; ++j) a -= u[i * m + j] * s_next[j];
      for (int j = 0; j < p; ++j) a -= sk[i * p + j] * w->b[j];
      v[i] = a;
    }
    upper_solve(d, m, v);
    if (s_next) {
      // Penalty share |h^-1/2 rn D^-1 w_k|^2, then s_k = F(-h) (s_{k+1} - w_k).
      double dinv[M];
      dinv[m - 1] = w->inv_root_h[k];
      for (int j = m - 2; j >= 0; --j) dinv[j] = dinv[j + 1] / h;
      for (int i = 0; i < m; ++i) {
        double r = 0.0;
        for (int j = i; j < m; ++j) r += w->rn[i * m + j] * dinv[j] * v[j];
        r /= w->pen_scale;
        penalty += r * r;
      }
      double diff[M];
      for (int j = 0; j < m; ++j) diff[j] = s_next[j] - v[j];
      for (int i = 0; i < m; ++i) {
        double a = 0.0;
        for (int j = i; j < m; ++j) a += fm[i * m + j] * diff[j];
        c[i] = a;
      }
    } else {
      for (int i = 0; i < m; ++i) c[i] = v[i];
    }
    const double* zk = w->z + static_cast<Index>(k) * p;
    double fk = c[0];
    for (int j = 0; j < p; ++j) fk += zk[j] * w->b[j];
    w->f[k] = fk;
    if (want_cov) {
      const int mj = s_next ? m : 0;
      oj = mj + p;
      // X = D^-1 [U S] over the columns of J; Y = F(-h)(E + X) (X itself at the last point).
      double x[M * (M + kPMax)], ymat[M * (M + kPMax)];
      for (int col = 0; col < oj; ++col) {
        double t[M];
        for (int i = 0; i < m; ++i) t[i] = col < mj ? u[i * m + col] : sk[i * p + col - mj];
        upper_solve(d, m, t);
        for (int i = 0; i < m; ++i) x[i * (M + kPMax) + col] = t[i];
      }
      // Z = F(-h) D^-1, or D^-1 at the last point.
      double zmat[M * M];
      for (int col = 0; col < m; ++col) {
        double t[M] = {};
        t[col] = 1.0;
        upper_solve(d, m, t);
        for (int i = 0; i < m; ++i) zmat[i * m + col] = t[i];
      }
      if (s_next) {
        for (int col = 0; col < oj; ++col) {
          for (int i = 0; i < m; ++i) {
            double a = 0.0;
            for (int j = i; j < m; ++j)
              a += fm[i * m + j] * (x[j * (M + kPMax) + col] + (col == j ? 1.0 : 0.0));
            ymat[i * (M + kPMax) + col] = a;
          }
        }
        double zz[M * M];
        for (int col = 0; col < m; ++col)
          for (int i = 0; i < m; ++i) {
            double a = 0.0;
            for (int j = i; j < m; ++j) a += fm[i * m + j] * zmat[j * m + col];
            zz[i * m + col] = a;
          }
        std::memcpy(zmat, zz, sizeof zz);
      } else {
        for (int col = 0; col < oj; ++col)
          for (int i = 0; i < m; ++i) ymat[i * (M + kPMax) + col] = -x[i * (M + kPMax) + col];
      }
      // YC = Y Cov(J) (m x oj).
      double yc[M * (M + kPMax)];
      for (int i = 0; i < m; ++i)
        for (int col = 0; col < oj; ++col) {
          double a = 0.0;
          for (int l = 0; l < oj; ++l) a += ymat[i * (M + kPMax) + l] * cj[l * oj + col];
          yc[i * (M + kPMax) + col] = a;
        }
      const int on = m + oj;
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j <= i; ++j) {
          double a = 0.0;
          for (int l = 0; l < m; ++l) a += zmat[i * m + l] * zmat[j * m + l];
          a *= w->cov_scale;
          for (int l = 0; l < oj; ++l) a += yc[i * (M + kPMax) + l] * ymat[j * (M + kPMax) + l];
          cn[i * on + j] = cn[j * on + i] = a;
        }
        for (int col = 0; col < oj; ++col)
          cn[i * on + m + col] = cn[(m + col) * on + i] = yc[i * (M + kPMax) + col];
      }
      for (int a = 0; a < oj; ++a)
        for (int bb = 0; bb < oj; ++bb) cn[(m + a) * on + m + bb] = cj[a * oj + bb];
      // Hat diagonal: W (e_0, z_k)^T Cov (e_0, z_k) over (s_k, b).
      double hv = cn[0];
      for (int j = 0; j < p; ++j) {
        const int bj = m + mj + j;
        hv += 2.0 * zk[j] * cn[bj];
        for (int l = 0; l < p; ++l) hv += zk[j] * zk[l] * cn[bj * on + m + mj + l];
      }
      const double a = w->sw[k] * w->sw[k] * hv;
      w->hat[k] = a;
      trace += a;
      if (visitor) visitor->visit(visitor->ctx, SweepPoint{k, c, s_next, cn, on});
      const int onew = m + p;
      double cnew[(M + kPMax) * (M + kPMax)];
      for (int i = 0; i < onew; ++i) {
        const int si = i < m ? i : m + mj + (i - m);
        for (int j = 0; j < onew; ++j) {
          const int sj = j < m ? j : m + mj + (j - m);
          cnew[i * onew + j] = cn[si * on + sj];
        }
      }
      std::memcpy(cj, cnew, sizeof(double) * onew * onew);
      oj = onew;
    }
    s_next = c;
  }
  w->penalty_t = penalty;
  return trace;
}

// The engine's entry points for the order and the presence of parametric
// columns of w: each instance has its loops of fixed length.
template <class F>
decltype(auto) dispatch(const OneVariableFit* w, F&& f) {
  const bool par = w->p > 0;
  switch (w->m) {
    case 1:
      return par ? f.template operator()<1, true>() : f.template operator()<1, false>();
    case 2:
      return par ? f.template operator()<2, true>() : f.template operator()<2, false>();
    case 3:
      return par ? f.template operator()<3, true>() : f.template operator()<3, false>();
    case 4:
      return par ? f.template operator()<4, true>() : f.template operator()<4, false>();
    case 5:
      return par ? f.template operator()<5, true>() : f.template operator()<5, false>();
    default:
      return par ? f.template operator()<6, true>() : f.template operator()<6, false>();
  }
}

void reduce_any(OneVariableFit* w, double nu_e, const double* y) {
  dispatch(w, [&]<int M, bool P>() { reduce<M, P>(w, nu_e, y); });
}

double solve_back_any(OneVariableFit* w, bool want_cov, const SweepVisitor* visitor) {
  return dispatch(w, [&]<int M, bool P>() { return solve_back<M, P>(w, want_cov, visitor); });
}

void leave_one_out_any(OneVariableFit* w, double nu_e, const double* y, double scale,
                       RouteValues* out, double* f, double* hat) {
  dispatch(w, [&]<int M, bool P>() { leave_one_out<M, P>(w, nu_e, y, scale, out, f, hat); });
}

// Weighted fitted values sqrt(W) f of the responses v at nu (spec scale) into
// out; the null-space part of the result is removed with the QR of the
// weighted null-space matrix (work: n doubles).
void smooth_projected(OneVariableFit* w, double nu, const double* v, double* out, double* work) {
  const int n = w->n, pp = w->m + w->p;
  reduce_any(w, nu_e_of(w, nu), v);
  solve_back_any(w, false, nullptr);
  for (int k = 0; k < n; ++k) out[k] = w->sw[k] * w->f[k];
  qr_apply_qt(5, n, pp, 1, pp, n, w->t_qr, out, work);
  for (int j = 0; j < pp; ++j) out[j] = 0.0;
  apply_q(n, pp, pp, w->t_qr, out);
}

double norm_of(const double* v, int n) {
  double s = 0.0;
  for (int k = 0; k < n; ++k) s += v[k] * v[k];
  return std::sqrt(s);
}

// Largest (want_largest) or smallest eigenvalue of the reduced penalty B22
// (spec scale) by power iteration on the influence matrix A(nu) restricted to
// the complement of the null space, whose eigenvalues are s^2/(s^2 + nu) with
// B22's eigenvectors: nu follows the estimate so that the wanted eigenvalue
// sits near 1/2, where it is best separated from the others and computed
// without cancellation. The largest converges at (s_2/s_1)^4 per step; the
// smallest lies in a cluster and is only estimated (from above).
double penalty_extreme(OneVariableFit* w, bool want_largest, double* v, double* av, double* work,
                       int max_steps) {
  const int n = w->n, pp = w->m + w->p;
  for (int k = 0; k < n; ++k) {
    const double tk = w->t[k];
    double base = 1.0;
    for (int j = 0; j < w->m; ++j) base *= tk;
    v[k] = w->sw[k] * (want_largest ? base + 1e-3 * std::sin(0.7 * k) : ((k & 1) ? 1.0 : -1.0));
  }
  qr_apply_qt(5, n, pp, 1, pp, n, w->t_qr, v, work);
  for (int j = 0; j < pp; ++j) v[j] = 0.0;
  apply_q(n, pp, pp, w->t_qr, v);
  double nv = norm_of(v, n);
  if (!(nv > 0.0)) return 0.0;
  for (int k = 0; k < n; ++k) v[k] /= nv;
  double nu = 1.0, mu_prev = -1.0, est = 0.0;
  // Converged, the estimate wanders by the rounding of its sums over the n
  // points, about sqrt(n) units of roundoff: a change within that, twice,
  // ends the iteration. (At n = 1e5 it wandered by 2e-15 for ever against
  // 4 units, 8.9e-16, and took all 400 steps, 4.7 s, where 9 would do.)
  const double settle = 4.0 * kUnitRoundoff * std::fmax(1.0, std::sqrt(static_cast<double>(n)));
  bool frozen = false;
  int settled = 0;
  for (int step = 0; step < max_steps; ++step) {
    smooth_projected(w, nu, v, av, work);
    double mu = 0.0;
    for (int k = 0; k < n; ++k) mu += v[k] * av[k];
    // For the smallest eigenvalue iterate with I - A: its top is nu/(s_q^2 + nu).
    if (!want_largest) {
      for (int k = 0; k < n; ++k) av[k] = v[k] - av[k];
      mu = 1.0 - mu;
    }
    const double a = want_largest ? mu : 1.0 - mu;  // s^2/(s^2 + nu)
    if (!(a > 0.0) || a >= 1.0) {
      // nu far from the eigenvalue: move by eight decades towards it.
      nu = a >= 1.0 ? nu * 1e8 : nu / 1e8;
      mu_prev = -1.0;
      if (!(nu > 1e-290 && nu < 1e290)) break;
    } else {
      est = nu * a / (1.0 - a);
      if (!frozen) {
        if (std::fabs(est / nu - 1.0) < 1e-2) frozen = true;
        if (a > 0.999 || a < 0.001 || !frozen) nu = est;
      }
    }
    const double na = norm_of(av, n);
    if (!(na > 0.0)) break;
    for (int k = 0; k < n; ++k) v[k] = av[k] / na;
    if (frozen && mu_prev >= 0.0 && std::fabs(mu - mu_prev) <= settle * mu) {
      if (++settled >= 2) break;
    } else {
      settled = 0;
    }
    mu_prev = frozen ? mu : -1.0;
  }
  return est;
}

// ---- the likelihood criteria -------------------------------------------------
//
// With A the stacked rows of the reduction (the observations weighted by
// sqrt(W_k), the whitened transitions by sqrt(nu_e)) in the states and b,
// the restricted likelihood of the state-space model equals the kernel
// form's (the same prior, written in other coordinates), so that
//   D(nu) = log det(I + B22/nu) = L(nu) - L(inf),
//   L(nu) = log det(A^T A) - (n - 1) m log nu_e,
// the second term being log det+ of the transitions' prior precision, up to
// a constant. log det(A^T A) is twice the sum of the logarithms of the
// reduction's triangular diagonal: the records' D (the change from states to
// the transition noises has determinant 1), the last point's rows and the
// b-rows; the reduction scales the rows (see reduce), which adds
// (n m + p) log nu_e for nu_e >= 1. L(inf) is L at a nu far above s_1^2,
// where D is below 1e-18 q.

// L(nu_e) after reduce at nu_e.
double reduction_log_det(const OneVariableFit* w, double nu_e) {
  const int n = w->n, m = w->m, p = w->p;
  const ConstMatrixRef records(w->record, n, w->rec);
  double sum = 0.0;
  // A zero pivot (no information in a direction) counts as the smallest
  // normal number rather than minus infinity.
  auto add = [&sum](double d) { sum += std::log(std::fmax(std::fabs(d), DBL_MIN)); };
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < m; ++i) add(records.row(k)[i * m + i]);
  for (int i = 0; i < p; ++i) add(w->rbb[i * (p + 1) + i]);
  const double log_nu = std::log(nu_e);
  const double rows = static_cast<double>(n) * m + p;
  return 2.0 * sum + (nu_e >= 1.0 ? rows * log_nu : 0.0) - static_cast<double>(n - 1) * m * log_nu;
}

// Q - RSS = nu J of the responses divided by scale (from the solution at
// nu_e) and D at nu_e into out; l_inf caches L(inf) (NaN: not yet known).
void likelihood_terms(OneVariableFit* w, double nu_e, double scale, double* l_inf,
                      RouteValues* out) {
  if (std::isnan(*l_inf)) {
    const double s2 = std::fmax(w->s_largest * w->s_largest, 1e-280);
    const double far = nu_e_of(w, std::fmin(s2 * 1e18, 1e250));
    reduce_any(w, far, w->y);
    *l_inf = reduction_log_det(w, far);
  }
  reduce_any(w, nu_e, w->y);
  const double l_nu = reduction_log_det(w, nu_e);
  solve_back_any(w, false, nullptr);
  // nu J = nu_e penalty_t pen_scale^2; divided by scale^2.
  const double ratio = w->pen_scale / scale;
  out->quad = out->rss + nu_e * w->penalty_t * ratio * ratio;
  out->logdet = std::fmax(0.0, l_nu - *l_inf);
}

// Route evaluation record of the criterion.
struct RouteCtx {
  OneVariableFit* w;
  RunState* rs;
  const double* route_scale;
  bool have_last = false;
  double last_nu = 0.0, last_scale = 1.0;
  RouteValues last{};
  double l_inf = std::nan("");  // L(inf) of likelihood_terms
};

int route_evaluate(void* ctx, double nu, RouteValues* out) {
  auto* rc = static_cast<RouteCtx*>(ctx);
  OneVariableFit* w = rc->w;
  // A search on a degenerate interval asks for the same value again and
  // again: the last evaluation is kept.
  const double scale = rc->route_scale ? *rc->route_scale : 1.0;
  if (rc->have_last && nu == rc->last_nu && scale == rc->last_scale) {
    *out = rc->last;
    return 0;
  }
  leave_one_out_any(w, nu_e_of(w, nu), w->y, scale, out, nullptr, nullptr);
  if (!std::isfinite(out->rss) || !std::isfinite(out->trace)) return 1;
  if (rc->rs->criterion != kCriterionGcv) {
    likelihood_terms(w, nu_e_of(w, nu), scale, &rc->l_inf, out);
    if (!std::isfinite(out->quad) || !std::isfinite(out->logdet)) return 1;
  }
  rc->have_last = true;
  rc->last_nu = nu;
  rc->last_scale = scale;
  rc->last = *out;
  return 0;
}

double route_smallest(void* ctx) {
  auto* rc = static_cast<RouteCtx*>(ctx);
  OneVariableFit* w = rc->w;
  if (w->s_smallest < 0.0) {
    const int n = w->n;
    // Three vectors of n for the iteration, held for this call only.
    double* work = static_cast<double*>(fit_scratch(rc->rs, 8 * 3 * Index{n}));
    double s2 = 0.0;
    if (work) s2 = penalty_extreme(w, false, work, work + n, work + 2 * Index{n}, 60);
    fit_release(rc->rs, work);
    w->s_smallest = s2 > 0.0 ? std::sqrt(s2) : w->s_largest;
  }
  // The dense route keeps components above rounding relative to the largest.
  return std::fmax(w->s_smallest, std::sqrt(kUnitRoundoff) * w->s_largest);
}

// Kernel coefficients c_k = W_k (ybar_k - f_k)/nu and the null-space
// coefficients (polynomial in x - centre, then b) of the last solve, into
// coef: the polynomial part f - sum c_k E(|x - x_k|) has degree below m, its
// Taylor coefficients at the point nearest the centre follow from that
// point's state and the kernel's derivatives there.
void coefficients_of_solve(const OneVariableFit* w, const RunState* rs, double nu, double* coef) {
  const int n = w->n, m = w->m, p = w->p;
  const int pp = m + p;
  double* c = coef + pp;
  for (int k = 0; k < n; ++k) {
    const double r = w->sw[k] * (w->y[k] - w->sw[k] * w->f[k]);
    // A coefficient beyond the double range (a tiny nu) saturates.
    c[k] = nu >= 1.0 || std::fabs(r) < nu * DBL_MAX ? r / nu : std::copysign(DBL_MAX, r);
  }
  const double centre = rs->centre ? rs->centre[0] : 0.0;
  const double* x = rs->x_work;
  int kc = static_cast<int>(std::lower_bound(x, x + n, centre) - x);
  if (kc >= n) kc = n - 1;
  if (kc > 0 && centre - x[kc - 1] < x[kc] - centre) --kc;
  const double* state = w->record + static_cast<Index>(kc) * w->rec + 2 * m * m + m * p;
  // a_j = P^(j)(x_kc)/j!.
  double a[kMaxM];
  const int deg = 2 * m - 1;
  double inv_range_pow = 1.0;
  long double jfact = 1;
  for (int j = 0; j < m; ++j) {
    if (j > 0) {
      inv_range_pow /= w->range;
      jfact *= j;
    }
    // d^j/du^j of theta |u|^deg = theta deg!/(deg - j)! |u|^(deg - j) sign(u)^j.
    long double falling = 1;
    for (int i = 0; i < j; ++i) falling *= deg - i;
    long double sum = 0;
    const double xc = x[kc];
    for (int k = 0; k < n; ++k) {
      const double u = xc - x[k];
      if (u == 0.0) continue;
      long double term = std::pow(static_cast<long double>(std::fabs(u)), deg - j);
      if (u < 0 && (j & 1)) term = -term;
      sum += static_cast<long double>(c[k]) * term;
    }
    const long double kern = static_cast<long double>(w->theta) * falling * sum;
    const long double aj = (static_cast<long double>(state[j]) * inv_range_pow - kern) / jfact;
    a[j] = std::fabs(aj) < DBL_MAX ? static_cast<double>(aj)
                                   : std::copysign(DBL_MAX, static_cast<double>(aj > 0 ? 1 : -1));
  }
  // Taylor shift from x_kc to the centre: (x - x_kc)^j = (y + g)^j, y = x - centre.
  const double g = centre - x[kc];
  for (int i = 0; i < m; ++i) {
    long double v = 0, binom = 1, gp = 1;
    for (int j = i; j < m; ++j) {
      if (j > i) {
        binom = binom * j / (j - i);
        gp *= g;
      }
      v += a[j] * binom * gp;
    }
    coef[i] = std::fabs(v) < DBL_MAX ? static_cast<double>(v)
                                     : std::copysign(DBL_MAX, v > 0 ? 1.0 : -1.0);
  }
  for (int j = 0; j < p; ++j) coef[m + j] = w->b[j];
}

// Penalty c~^T K~ c~ of the last solve: J(f)/alpha, J on the t scale
// carrying range^(1 - 2m).
double penalty_of_solve(const OneVariableFit* w) {
  // penalty_t is of the responses divided by pen_scale (a power of two).
  const double s2 = w->pen_scale * w->pen_scale;
  const double p = w->penalty_t * w->nu_to_e;
  return s2 <= 1.0 || p < DBL_MAX / s2 ? p * s2 : DBL_MAX;
}

// Points of a prediction, sorted, and their outputs, visited by the sweep.
struct PredictCtx {
  const OneVariableFit* w;
  const double* tp;      // points on the t scale
  const double* zp;      // their parametric values (n_pts x p)
  const int32_t* order;  // indices sorted by tp
  int n_pts;
  int next;  // next position of order (from the end) to serve
  double* pred;
  double* se;
  double nu_e;
};

// Prediction at the t-point tp between the states of the sweep point (or
// beyond the ends): mean and variance of f + z^T b.
void predict_one(const PredictCtx* pc, const SweepPoint& sp, double tp, const double* zp,
                 double* pred, double* se) {
  const OneVariableFit* w = pc->w;
  const int m = w->m, p = w->p;
  const int k = sp.k;
  const double tk = w->t[k];
  // Coefficient vector over the joint (s_k, s_{k+1}, b) or (s_k, b).
  double coefv[2 * kMaxM + kMaxP] = {};
  const int mj = sp.s_next ? m : 0;
  double extra = 0.0;  // independent variance of the noise between the states
  double mean = 0.0;
  const double q00 = w->q1[0];
  if (sp.s_next && tp > tk) {
    // Between s_k and s_{k+1}: E[s* | s_k, s_{k+1}] = F(d1) s_k + G (s_{k+1} - F(h) s_k),
    // g^T = e_0^T G with g_i = rho^m h^i [Q0^-1 F(1 - rho) D_rho Q0 e_0]_i.
    const double h = w->t[k + 1] - tk;
    const double d1 = tp - tk;
    const double rho = d1 / h;
    double dr[kMaxM];  // D_rho
    dr[m - 1] = 1.0;
    for (int i = m - 2; i >= 0; --i) dr[i] = dr[i + 1] * rho;
    double f1r[kMaxM * kMaxM];
    taylor_shift(m, 1.0 - rho, f1r);
    double v[kMaxM], u[kMaxM];
    for (int i = 0; i < m; ++i) v[i] = dr[i] * w->q1[i * m];
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s += f1r[i * m + j] * v[j];
      u[i] = s;
    }
    // Q0^-1 u = L^-T L^-1 u.
    double lu[kMaxM];
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = 0; j <= i; ++j) s += w->h0[i * m + j] * u[j];
      lu[i] = s;
    }
    double g[kMaxM];
    double rm = 1.0;
    for (int i = 0; i < m; ++i) rm *= rho;
    double hp = 1.0;
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = i; j < m; ++j) s += w->h0[j * m + i] * lu[j];
      g[i] = rm * hp * s;  // acts on state component i (scale h^i)
      hp *= h;
    }
    // e_0^T F(d1) - g^T F(h) over s_k; g over s_{k+1}.
    double fh[kMaxM * kMaxM], fd[kMaxM * kMaxM];
    taylor_shift(m, h, fh);
    taylor_shift(m, d1, fd);
    for (int j = 0; j < m; ++j) {
      double s = fd[j];
      for (int i = 0; i < m; ++i) s -= g[i] * fh[i * m + j];
      coefv[j] = s;
      coefv[m + j] = g[j];
    }
    // Bridge variance e_0^T (Q(d1) - G F(h2) Q(d1)) e_0 / nu_e.
    double fq[kMaxM];  // F(h2) Q(d1) e_0 = d1^m F(h2) D_{d1} Q0 e_0 (entries i)
    double fh2[kMaxM * kMaxM];
    taylor_shift(m, h - d1, fh2);
    double dd1[kMaxM];
    dd1[m - 1] = 1.0;
    for (int i = m - 2; i >= 0; --i) dd1[i] = dd1[i + 1] * d1;
    double d1m = 1.0;
    for (int i = 0; i < m; ++i) d1m *= d1;
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s += fh2[i * m + j] * dd1[j] * w->q1[j * m];
      fq[i] = d1m * s;
    }
    double q_d1 = q00;
    for (int i = 0; i < 2 * m - 1; ++i) q_d1 *= d1;
    double gfq = 0.0;
    for (int i = 0; i < m; ++i) gfq += g[i] * fq[i];
    extra = std::fmax(q_d1 - gfq, 0.0) / pc->nu_e;
    for (int j = 0; j < m; ++j) mean += coefv[j] * sp.s_k[j] + coefv[m + j] * sp.s_next[j];
  } else {
    // At s_k, or beyond an end: the polynomial continuation and the noise of the
    // gap to the nearest point.
    const double d = tp - tk;
    double fd[kMaxM * kMaxM];
    taylor_shift(m, d, fd);
    for (int j = 0; j < m; ++j) coefv[j] = fd[j];
    if (d != 0.0) {
      double q = q00;
      const double ad = std::fabs(d);
      for (int i = 0; i < 2 * m - 1; ++i) q *= ad;
      extra = q / pc->nu_e;
    }
    for (int j = 0; j < m; ++j) mean += coefv[j] * sp.s_k[j];
  }
  for (int j = 0; j < p; ++j) {
    coefv[m + mj + j] = zp[j];
    mean += zp[j] * w->b[j];
  }
  *pred = mean;
  if (!se) return;
  const int on = sp.order;
  double var = extra;
  for (int i = 0; i < on; ++i) {
    if (coefv[i] == 0.0) continue;
    double s = 0.0;
    for (int j = 0; j < on; ++j) s += sp.cov[i * on + j] * coefv[j];
    var += coefv[i] * s;
  }
  *se = var;
}

// Serves the points in [t_k, t_{k+1}) (all points beyond for the last point,
// all points before for the first).
void predict_visit(void* ctx, const SweepPoint& sp) {
  auto* pc = static_cast<PredictCtx*>(ctx);
  const OneVariableFit* w = pc->w;
  const double tk = w->t[sp.k];
  while (pc->next >= 0) {
    const int i = pc->order[pc->next];
    const double tp = pc->tp[i];
    if (tp < tk && sp.k > 0) break;
    predict_one(pc, sp, tp, pc->zp + static_cast<Index>(i) * w->p, pc->pred + i,
                pc->se ? pc->se + i : nullptr);
    --pc->next;
  }
}

}  // namespace

bool one_variable_route(const RunState* rs) {
  if (rs->dense_only || rs->d != 1 || rs->n_par_vary != 0) return false;
  const int m = rs->m_order;
  if (m < 1 || m > kMaxM || rs->n_par_const > kMaxP || rs->n_poly != m) return false;
  const int n = rs->n_unique;
  if (n < 2) return false;
  const double* x = rs->x_work;
  const double range = x[n - 1] - x[0];
  if (!(range > 0.0) || !std::isfinite(range)) return false;
  // Gaps so small against the range that the whitened transition would leave
  // the double range: the dense route.
  double hmin = 1.0;
  for (int k = 0; k + 1 < n; ++k) hmin = std::fmin(hmin, (x[k + 1] - x[k]) / range);
  return hmin > 0.0 && (m - 0.5) * std::log10(hmin) > -100.0;
}

int decompose_one_variable(RunState* rs) {
  const int n = rs->n_unique;
  const int m = rs->m_order;
  const int p = rs->n_par_const;
  const int pp = m + p;
  const bool weighted = rs->has_replicates || rs->has_freq;
  const double* x = rs->x_work;
  auto* w = static_cast<OneVariableFit*>(fit_scratch(rs, sizeof(OneVariableFit)));
  if (!w) return kFitDecomposeMemory;
  *w = OneVariableFit{};
  w->n = n;
  w->m = m;
  w->p = p;
  // The records hold the reduction's retired rows, or the left information
  // rows of the leave-one-out form.
  w->rec = std::max(2 * m * m + m * p + m, m * (m + p + 1) + p * (p + 1));
  w->n_total = rs->n_total;
  const Index per_point = 7 + w->rec + pp;
  double* block = static_cast<double*>(fit_scratch(rs, 8 * (per_point * n + pp + 4)));
  double* svals = static_cast<double*>(fit_scratch(rs, 8 * 2));
  int32_t* start = static_cast<int32_t*>(fit_scratch(rs, 4 * 2));
  if (!block || !svals || !start) return kFitDecomposeMemory;
  w->t = block;
  w->inv_root_h = w->t + n;
  w->sw = w->inv_root_h + n;
  w->y = w->sw + n;
  w->f = w->y + n;
  w->hat = w->f + n;
  double* work = w->hat + n;  // n doubles
  w->record = work + n;
  w->t_qr = w->record + static_cast<Index>(n) * w->rec;
  w->rdiag = w->t_qr + static_cast<Index>(n) * pp;
  w->z = rs->par_work;
  rs->one_variable = w;
  rs->svals = svals;
  rs->sqrt_w = w->sw;

  // 1. Point weights.
  if (weighted) {
    replicate_weights(rs->replicate_flag, w->sw, rs->n_rows, rs->has_freq ? rs->freq : nullptr);
  } else {
    for (int k = 0; k < n; ++k) w->sw[k] = 1.0;
  }
  // 2. The dense route's null-space matrix and its rank test.
  const int t_rc = build_null_space_matrix(m, n, 1, x, rs->par_work, p, rs->n_poly, w->t_qr, 0,
                                           start, rs->centre);
  if (t_rc == -1) return kFitDecomposeMemory;
  if (t_rc == 1) return kFitNullColumns;
  if (t_rc == 3) return kFitOverflow;
  const MatrixRef tm(w->t_qr, n, pp);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < pp; ++j) tm(k, j) *= w->sw[k];
  double norms[kMaxJ];
  for (int j = 0; j < pp; ++j) norms[j] = norm2_scaled(n, pp, w->t_qr + j);
  qr_householder(n, pp, 0, pp, 1, rs->qr_tol, w->t_qr, nullptr, w->rdiag);
  for (int j = 0; j < pp; ++j) {
    if (!(std::fabs(w->rdiag[j]) > 100.0 * rs->qr_tol * norms[j])) return kFitNullRank;
  }
  // 3. The kernel's constant and its range: the dense route refuses a design
  //    whose kernel would overflow.
  const double range = x[n - 1] - x[0];
  const double one = 1.0, zero = 0.0;
  double e1 = 0.0;
  semi_kernel_matrix(m, 1, 1, &one, 1, &zero, &e1);
  const double log_top = (2 * m - 1) * std::log10(range) + std::log10(std::fabs(e1));
  if (range > 1.0715086071862673e301 || range * range > 1.1579208923731618e77 || log_top > 307.0)
    return kFitOverflow;
  w->x0 = x[0];
  w->range = range;
  w->theta = e1;
  // E_exact = (-1)^m r^(2m-1) / (2 (2m-1)!) is the Green's function of the
  // penalty; the dense route's constant differs from it by alpha (its pi is
  // rounded), so nu there is nu/alpha here; on the t scale nu_e also carries
  // range^(1 - 2m).
  const double theta_exact =
      static_cast<double>((m % 2 == 0 ? 1.0L : -1.0L) / (2.0L * factorial(2 * m - 1)));
  const double alpha = e1 / theta_exact;
  w->nu_to_e = std::pow(range, 1.0 - 2 * m) / alpha;
  for (int k = 0; k < n; ++k) w->t[k] = (x[k] - x[0]) / range;
  for (int k = 0; k + 1 < n; ++k) w->inv_root_h[k] = 1.0 / std::sqrt(w->t[k + 1] - w->t[k]);
  order_constants(w);
  // 4. The largest singular value of the reduced penalty.
  double* v = w->y;
  double* av = w->f;
  const double s2 = penalty_extreme(w, true, v, av, work, 400);
  if (!(s2 > 0.0)) return kFitPenaltyNotPositive;
  w->s_largest = std::sqrt(s2);
  svals[0] = w->s_largest;
  svals[1] = 0.0;
  rs->n_components = n - pp;
  rs->n_kept = n - pp;
  return 0;
}

void release_one_variable(RunState* rs) {
  OneVariableFit* w = rs->one_variable;
  rs->one_variable = nullptr;
  if (!w) return;
  if (rs->sqrt_w == w->sw) rs->sqrt_w = nullptr;
  fit_release(rs, w->t);
  fit_release(rs, w);
}

int predict_one_variable(RunState* rs, const double* x, const double* par, int count, double* pred,
                         double* se, double nu) {
  OneVariableFit* w = rs->one_variable;
  if (count <= 0) return 0;
  const int m = w->m, p = w->p;
  // A point so far away that a monomial or a kernel value of the dense
  // route would overflow has no usable prediction: missing, no standard
  // error, counted in rs->n_pred_unusable.
  const double lo = rs->x_work[0], hi = rs->x_work[w->n - 1];
  const double log_theta = std::log10(std::fabs(w->theta));
  auto unusable = [&](double xi) {
    const double far = std::fmax(std::fabs(xi - lo), std::fabs(xi - hi));
    return !(far <= 1.3407807929942596e154) || far * far > 1.1579208923731618e77 ||
           (far > 1.0 && (2 * m - 1) * std::log10(far) + log_theta > 307.0);
  };
  double* tp = static_cast<double*>(fit_scratch(rs, 8 * Index{count}));
  int32_t* order = static_cast<int32_t*>(fit_scratch(rs, 4 * Index{count}));
  if (!tp || !order) {
    fit_release(rs, tp);
    fit_release(rs, order);
    return kFitPredictMemory;
  }
  int n_unusable = 0;
  for (int i = 0; i < count; ++i) {
    const bool bad = unusable(x[i]);
    n_unusable += bad ? 1 : 0;
    tp[i] = bad ? 0.0 : (x[i] - w->x0) / w->range;
    order[i] = i;
  }
  std::sort(order, order + count, [tp](int32_t a, int32_t b) { return tp[a] < tp[b]; });
  const double nu_e = nu_e_of(w, nu);
  reduce_any(w, nu_e, w->y);
  PredictCtx pc{w, tp, par, order, count, count - 1, pred, se, nu_e};
  static const double no_par[1] = {0.0};
  if (!par || p == 0) pc.zp = no_par;
  SweepVisitor visitor{predict_visit, &pc};
  solve_back_any(w, true, &visitor);
  if (n_unusable > 0) {
    const double missing = host_missing();
    for (int i = 0; i < count; ++i) {
      if (!unusable(x[i])) continue;
      pred[i] = missing;
      if (se) se[i] = -1.0;
    }
    rs->n_pred_unusable += n_unusable;
  }
  if (se) {
    // A point so far from the data that the dense route's quadratic forms
    // would overflow (a kernel value or monomial beyond kLargestSquarable)
    // has no standard error (a negative factor says so).
    const double log_big = std::log10(kLargestSquarable);
    for (int i = 0; i < count; ++i) {
      const double far = std::fmax(std::fabs(x[i] - lo), std::fabs(x[i] - hi));
      const double ax = std::fabs(x[i] - (rs->centre ? rs->centre[0] : 0.0));
      const bool beyond = (far > 1.0 && (2 * m - 1) * std::log10(far) + log_theta > log_big) ||
                          (ax > 1.0 && (m - 1) * std::log10(ax) > log_big);
      if (beyond || !(se[i] <= 1e280)) se[i] = -1.0;
    }
  }
  fit_release(rs, order);
  fit_release(rs, tp);
  return 0;
}

int fit_one_variable(RunState* rs) {
  OneVariableFit* w = rs->one_variable;
  const int n = w->n;
  const int pp = w->m + w->p;
  const int n_rows = rs->n_rows;
  const int dep = rs->current_dep;
  const double n_total = rs->n_total;
  const bool weighted = rs->has_replicates || rs->has_freq;
  const bool spread = static_cast<double>(n) != n_total;
  const double* freq = rs->has_freq ? rs->freq : nullptr;
  double* y = rs->fitted;
  if (!responses_in_range(y, n_rows, freq, n_total)) return kFitResponsesTooLarge;
  double ss_unit = 1.0;
  const double ss_centred = centred_sum_of_squares(y, n_rows, freq, &ss_unit);
  // 1-2. Sorted order, replicates collapsed.
  if (rs->reordered) permute_rows(y, n_rows, rs->perm, 0, 1);
  double pe = 0.0;
  if (weighted) collapse_responses(y, n_rows, n, w->sw, rs->replicate_flag, freq, &pe);
  rs->pure_error_ss = pe;
  std::memcpy(w->y, y, sizeof(double) * Index{n});

  // 5-6. Smoothing parameter, the criterion from this route.
  RouteCtx rctx{w, rs, nullptr};
  CriterionRoute route{&rctx, route_evaluate, route_smallest, 0.0, 1.0, 0};
  rctx.route_scale = &route.scale;
  for (int k = 0; k < n; ++k) route.size = std::fmax(route.size, std::fabs(w->y[k]));
  // Every solve's penalty is summed on the scale of the responses.
  w->pen_scale =
      route.size > 0.0 && std::isfinite(route.size) ? std::ldexp(1.0, std::ilogb(route.size)) : 1.0;
  SearchContext ctx{};
  ctx.s = rs->svals;
  ctx.z = rs->svals;
  ctx.l = 1;
  ctx.route = &route;
  ctx.ev = criterion_data(n_total, pp, pe, ss_centred, ss_unit);
  search_list_targets(rs, dep, &ctx);
  SmoothingResult sel;
  const int s_rc = choose_smoothing(rs, &ctx, dep, n_total, &sel);
  if (s_rc != 0) return s_rc;
  if (route.failed) return kFitResponsesTooLarge;
  const double nu = sel.nu;

  // 7. Fits at the list entries.
  const int n_list = rs->n_lambda_eval;
  const int g_points = rs->plot_grid_points;
  const ListFitTargets targets = list_fit_targets(rs, dep);
  double* fbl = targets.fits;
  double* gbl = targets.grid;
  double* gsbl = targets.grid_se;
  const MatrixRef fits(fbl, n_list, n_rows);
  const MatrixRef grid_fits(gbl, n_list, g_points);
  const MatrixRef grid_ses(gsbl, n_list, g_points);
  if (n_list > 0 && (fbl || gbl)) {
    for (int e = 0; e < n_list; ++e) {
      const double nu_l = nu_of_log(rs->log_lambda_eval[e]);
      if (fbl) {
        reduce_any(w, nu_e_of(w, nu_l), w->y);
        solve_back_any(w, false, nullptr);
        double* row = fits.row(e);
        for (int k = 0; k < n; ++k) row[k] = w->sw[k] * w->f[k];
      }
      if (gbl && g_points > 0 &&
          predict_grid(rs, nu_l, grid_fits.row(e), gsbl ? grid_ses.row(e) : nullptr, g_points) ==
              kGridNoMemory)
        return kFitPredictMemory;
    }
  }

  // 8-10. Coefficients, fitted values and hat diagonal at the choice (the
  // penalty's squares on the scale of the responses).
  // The hat diagonal from the leave-one-out form, which keeps 1 - a_kk
  // accurate where the fit interpolates; then the solution itself.
  if (rs->need_hat_diag) {
    RouteValues rv{};
    leave_one_out_any(w, nu_e_of(w, nu), w->y, 1.0, &rv, w->f, rs->hat_diag);
  }
  reduce_any(w, nu_e_of(w, nu), w->y);
  solve_back_any(w, false, nullptr);
  coefficients_of_solve(w, rs, nu, rs->coef);
  rs->penalty = penalty_of_solve(w);
  for (int k = 0; k < n; ++k) rs->fitted[k] = w->sw[k] * w->f[k];

  // 11. Back from points to rows.
  if (spread) {
    expand_to_rows(rs->fitted, n_rows, n, rs->replicate_flag, w->sw, false);
    if (rs->need_hat_diag) expand_to_rows(rs->hat_diag, n_rows, n, rs->replicate_flag, w->sw, true);
    if (fbl && n_list > 0) {
      for (int e = 0; e < n_list; ++e)
        expand_to_rows(fits.row(e), n_rows, n, rs->replicate_flag, w->sw, false);
    }
  }

  // 12. Grid at the choice.
  double* gp = (rs->want_grid_fit && rs->grid_pred && rs->grid_x) ? rs->grid_pred[dep] : nullptr;
  double* gs = (gp && rs->want_grid_se && rs->grid_se) ? rs->grid_se[dep] : nullptr;
  if (gp && g_points > 0 && predict_grid(rs, nu, gp, gs, g_points) == kGridNoMemory)
    return kFitPredictMemory;

  // 13. Back into input row order.
  if (rs->reordered) {
    permute_rows(rs->fitted, n_rows, rs->perm, 1, 1);
    if (fbl && n_list > 0) {
      for (int e = 0; e < n_list; ++e) permute_rows(fits.row(e), n_rows, rs->perm, 1, 1);
    }
    if (rs->need_hat_diag) permute_rows(rs->hat_diag, n_rows, rs->perm, 1, 1);
  }
  return 0;
}

}  // namespace vm
