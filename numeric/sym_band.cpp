// Band reduction of a symmetric matrix Q_B^T A Q_B = B by LAPACK's blocked
// first stage (every update a rank-2kd product at the speed of a matrix
// product), the application of Q_B to blocks of vectors, and what a fit needs
// of B itself: shifted Cholesky factors and solves, the trace of the shifted
// inverse, and its extreme eigenvalues. Together they let a fit use
// (A + nu I)^-1 = Q_B (B + nu I)^-1 Q_B^T without reducing B any further.
// With kd = 1 the reduction is the one-stage tridiagonal one, which leaves
// its reflectors in the same places.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/bits.h"
#include "numeric/fp_guard.h"
#include "numeric/kernels.h"

extern "C" {
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info);
void dsytrd_sy2sb_(const char* uplo, const int* n, const int* kd, double* a, const int* lda,
                   double* ab, const int* ldab, double* tau, double* work, const int* lwork,
                   int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info);
void dpbtrf_(const char* uplo, const int* n, const int* kd, double* ab, const int* ldab, int* info);
void dpbtrs_(const char* uplo, const int* n, const int* kd, const int* nrhs, const double* ab,
             const int* ldab, double* b, const int* ldb, int* info);
void dsbev_(const char* jobz, const char* uplo, const int* n, const int* kd, double* ab,
            const int* ldab, double* w, double* z, const int* ldz, double* work, int* info);
void dstev_(const char* jobz, const int* n, double* d, double* e, double* z, const int* ldz,
            double* work, int* info);
}

namespace vm {

// Our array by rows is LAPACK's by columns transposed, the same symmetric
// matrix, and LAPACK's lower triangle is our upper triangle. The band and the
// reflectors are kept there; our strict lower triangle is not touched.

namespace {

// Lanczos steps at most for an extreme eigenvalue.
constexpr int kLanczosSteps = 48;

}  // namespace

int sym_band_width(int q) {
  // A shifted factor and the trace of its inverse cost about q kd^2 each, and
  // a fit's search takes about 130 of them, where the one-stage tridiagonal
  // reduction (kd = 1) streams the whole trailing matrix for every column.
  // The whole fit with the hat diagonal (BM_WholeFitRoute, median of three,
  // alternating runs at load 30 on 15 cores): at q = 1000 0.13 s with kd = 1
  // against 0.20 s with kd = 32 on one thread, 0.12 s against 0.19 s on two;
  // at 2000 0.83 s both on one thread, 0.57 s against 0.67 s on two; at
  // 4000 6.7 s against 4.7 s on one thread; at 10,000 on two threads without
  // the hat diagonal 85-89 s of CPU against 43 s. The first stage alone on
  // two threads took at q = 4000 1.43 s with kd = 32 and 1.24 s with kd = 64,
  // at 10,000 23.6 s and 18.1 s.
  if (q < 4000) return 1;
  return q < 8000 ? 32 : 64;
}

int64_t sym_band_work_size(int q, int kd) {
  if (q <= 1) return 1;
  int info = 0, lwork = -1, lda = q, ldab = kd + 1;
  double best = 0.0, dummy = 0.0;
  {
    FpGuard guard;
    if (kd == 1) {
      dsytrd_("L", &q, &dummy, &lda, &dummy, &dummy, &dummy, &best, &lwork, &info);
    } else {
      dsytrd_sy2sb_("L", &q, &kd, &dummy, &lda, &dummy, &ldab, &dummy, &best, &lwork, &info);
    }
  }
  // The tridiagonal reduction's d and e beside its own workspace.
  const int64_t extra = kd == 1 ? 2 * int64_t{q} : 0;
  return std::max<int64_t>(static_cast<int64_t>(best), q) + extra;
}

int sym_band_reduce(int q, int kd, double* a, int lda, double* band, double* tau, double* work,
                    int64_t lwork) {
  if (q <= 0) return 0;
  const int ldab = kd + 1;
  if (q == 1) {
    band[0] = a[0];
    return finite_bits(band[0]) ? 0 : 2;
  }
  if (kd < 1 || kd >= q || work == nullptr || lwork < q || lda < q) return -1;
  int info = 0;
  if (kd == 1) {
    // The one-stage reduction leaves its reflectors where the first stage
    // would with kd = 1 (reflector j with its unit at row j + 1).
    if (lwork < 3 * int64_t{q}) return -1;
    double* d = work;
    double* e = d + q;
    const int lw = static_cast<int>(std::min<int64_t>(lwork - 2 * int64_t{q}, 2147483647));
    {
      FpGuard guard;
      dsytrd_("L", &q, a, &lda, d, e, tau, e + q, &lw, &info);
    }
    for (int j = 0; j < q; ++j) {
      band[2 * int64_t{j}] = d[j];
      band[2 * int64_t{j} + 1] = j + 1 < q ? e[j] : 0.0;
    }
  } else {
    const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
    FpGuard guard;
    dsytrd_sy2sb_("L", &q, &kd, a, &lda, band, &ldab, tau, work, &lw, &info);
  }
  if (info != 0) return q + 1;
  for (int j = 0; j < q; ++j) {
    const int top = std::min(kd, q - 1 - j);
    for (int i = 0; i <= top; ++i) {
      if (!finite_bits(band[int64_t{j} * ldab + i])) return q + 1;
    }
    for (int i = top + 1; i <= kd; ++i) band[int64_t{j} * ldab + i] = 0.0;
  }
  return 0;
}

int64_t sym_band_apply_work_size(int q, int kd, int nvec) {
  const int m = q - kd;
  if (m <= 0 || nvec <= 0) return 1;
  int info = 0, lwork = -1, lda = q, ldc = q;
  double best = 0.0, dummy = 0.0;
  {
    FpGuard guard;
    dormqr_("L", "T", &m, &nvec, &m, &dummy, &lda, &dummy, &dummy, &ldc, &best, &lwork, &info);
  }
  // The size the query reports leaves out the block reflector's triangular
  // factor that the blocked application also keeps in the workspace (64 x 65
  // at most), and with less the library applies the reflectors one by one.
  const int64_t blocked = int64_t{nvec} * 64 + 65 * 64;
  return std::max<int64_t>(static_cast<int64_t>(best), blocked);
}

int sym_band_apply(bool trans, int q, int kd, int nvec, const double* a, int lda, const double* tau,
                   double* c, int ldc, double* work, int64_t lwork) {
  if (q <= 1 || nvec <= 0) return 0;
  if (work == nullptr || lwork < nvec || lda < q || ldc < q || kd < 1 || kd >= q) return -1;
  // Reflector j has its unit at row j + kd and the rest below it in column j:
  // the reflectors of a QR factorisation of the rows kd .. q-1.
  const int m = q - kd;
  const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
  int info = 0;
  {
    FpGuard guard;
    dormqr_("L", trans ? "T" : "N", &m, &nvec, &m, a + kd, &lda, tau, c + kd, &ldc, work, &lw,
            &info);
  }
  return info == 0 ? 0 : q + 1;
}

int sym_band_columns(int q, int kd, int j0, int nvec, const double* a, int lda, const double* tau,
                     double* c, int ldc, double* work, int64_t lwork) {
  if (q <= 0 || nvec <= 0) return 0;
  if (work == nullptr || lwork < nvec || lda < q || ldc < q || j0 < 0 || j0 + nvec > q) return -1;
  for (int j = 0; j < nvec; ++j) {
    double* cj = c + int64_t{j} * ldc;
    std::memset(cj, 0, sizeof(double) * static_cast<size_t>(q));
    cj[j0 + j] = 1.0;
  }
  if (q <= 1) return 0;
  if (kd < 1 || kd >= q) return -1;
  // Q_B = H_0 ... H_{q-kd-1} and H_i leaves e_j alone for i > j - kd: column
  // j needs the reflectors 0 .. j - kd only.
  const int m = q - kd;
  const int k = std::min(j0 + nvec - kd, m);
  if (k <= 0) return 0;
  const int lw = static_cast<int>(std::min<int64_t>(lwork, 2147483647));
  int info = 0;
  {
    FpGuard guard;
    dormqr_("L", "N", &m, &nvec, &k, a + kd, &lda, tau, c + kd, &ldc, work, &lw, &info);
  }
  return info == 0 ? 0 : q + 1;
}

int band_shifted_factor(int q, int kd, const double* band, double nu, double* factor) {
  if (q <= 0) return 0;
  const int ldab = kd + 1;
  std::memcpy(factor, band, sizeof(double) * static_cast<size_t>(int64_t{ldab} * q));
  for (int j = 0; j < q; ++j) factor[int64_t{j} * ldab] += nu;
  int info = 0;
  {
    FpGuard guard;
    dpbtrf_("L", &q, &kd, factor, &ldab, &info);
  }
  return info;
}

void band_shifted_solve(int q, int kd, const double* factor, double* b) {
  if (q <= 0) return;
  const int ldab = kd + 1, one = 1;
  int info = 0;
  FpGuard guard;
  dpbtrs_("L", &q, &kd, &one, factor, &ldab, b, &q, &info);
}

void band_lower_solve_rows(int q, int kd, const double* factor, int ncols, double* b, int ldb) {
  const int64_t ldab = kd + 1;
  for (int j = 0; j < q; ++j) {
    double* row = b + int64_t{j} * ldb;
    for (int i = std::max(0, j - kd); i < j; ++i) {
      const double l = factor[i * ldab + (j - i)];
      if (l == 0.0) continue;
      const double* above = b + int64_t{i} * ldb;
      for (int k = 0; k < ncols; ++k) row[k] -= l * above[k];
    }
    const double scale = 1.0 / factor[j * ldab];
    for (int k = 0; k < ncols; ++k) row[k] *= scale;
  }
}

double band_inverse_trace(int q, int kd, const double* factor, double* z) {
  // Z = (L L^T)^-1 within the band, from the last row up: Z L = L^-T gives,
  // with v = L(i+1 .., i) / L(i, i),
  //   Z(i+1 .., i) = -Z(i+1 .., i+1 ..) v,  Z(i, i) = 1/L(i, i)^2 - v^T Z(i+1 .., i),
  // and the window Z(i+1 .., i+1 ..) lies within the band. Viewed with leading
  // dimension kd, band storage holds that window as a dense lower triangle.
  // q kd^2 multiply-adds, the order of the factor's own cost; the products
  // are our own loops, as the library's symmetric product (a call per row,
  // on as many threads as it is given) took longer on two threads than on one.
  if (q <= 0) return 0.0;
  if (kd > kBandWidthMax) return -1.0;
  const int64_t ldab = kd + 1;
  double v[kBandWidthMax];
  double trace = 0.0;
  for (int i = q - 1; i >= 0; --i) {
    const double* li = factor + i * ldab;
    double* zi = z + i * ldab;
    const double d = 1.0 / li[0];
    const int m = std::min(kd, q - 1 - i);
    double zii = d * d;
    if (m > 0) {
      for (int k = 0; k < m; ++k) {
        v[k] = li[k + 1] * d;
        zi[k + 1] = 0.0;
      }
      // zi[1..m] = -W v for the window W(a, b) = win[a + b kd] (a >= b).
      const double* win = z + (i + 1) * ldab;
      double* y = zi + 1;
      for (int b = 0; b < m; ++b) {
        const double* col = win + int64_t{b} * kd;
        const double vb = v[b];
        double sum = col[b] * vb;
        for (int a = b + 1; a < m; ++a) {
          y[a] += col[a] * vb;
          sum += col[a] * v[a];
        }
        y[b] += sum;
      }
      double s = 0.0;
      for (int k = 0; k < m; ++k) {
        y[k] = -y[k];
        s += v[k] * y[k];
      }
      zii -= s;
    }
    zi[0] = zii;
    trace += zii;
  }
  return trace;
}

void band_multiply(int q, int kd, const double* band, const double* x, double* y) {
  const int64_t ldab = kd + 1;
  for (int j = 0; j < q; ++j) y[j] = 0.0;
  for (int j = 0; j < q; ++j) {
    const double* col = band + j * ldab;
    const int m = std::min(kd, q - 1 - j);
    double sum = col[0] * x[j];
    const double xj = x[j];
    for (int i = 1; i <= m; ++i) {
      y[j + i] += col[i] * xj;
      sum += col[i] * x[j + i];
    }
    y[j] += sum;
  }
}

double band_quad_form(int q, int kd, const double* band, const double* x) {
  const int64_t ldab = kd + 1;
  double diag = 0.0, off = 0.0;
  for (int j = 0; j < q; ++j) {
    const double* col = band + j * ldab;
    const int m = std::min(kd, q - 1 - j);
    diag += col[0] * x[j] * x[j];
    double s = 0.0;
    for (int i = 1; i <= m; ++i) s += col[i] * x[j + i];
    off += s * x[j];
  }
  return diag + 2.0 * off;
}

int64_t band_extreme_work_size(int q, int kd) {
  const int64_t lanczos =
      int64_t{kLanczosSteps + 2} * q + int64_t{kLanczosSteps} * (kLanczosSteps + 6);
  const int64_t whole = int64_t{kd + 1} * q + 4 * int64_t{q};
  return std::max(lanczos, whole);
}

namespace {

// The largest eigenvalue of the symmetric operator op (y = op(x) for q-vectors)
// by Lanczos with full reorthogonalisation, to the bound |beta_k s_k| of the
// Ritz value's distance from an eigenvalue falling below a few units of
// rounding of it. Returns it; -1 when the iteration met a non-finite value
// and -2 when it did not reach that bound (a leading eigenvalue too close to
// the next).
template <class Op>
double lanczos_largest(int q, Op op, double* work) {
  const int steps = std::min(q, kLanczosSteps);
  double* v = work;                                // steps + 1 vectors
  double* w = v + int64_t{kLanczosSteps + 1} * q;  // q
  double* alpha = w + q;                           // steps
  double* beta = alpha + kLanczosSteps;            // steps
  double* td = beta + kLanczosSteps;               // steps
  double* te = td + kLanczosSteps;                 // steps
  double* swork = te + kLanczosSteps;              // 2 steps
  double* zz = swork + 2 * kLanczosSteps;          // steps^2
  // A fixed start with a part in every direction that a smooth matrix favours.
  double nrm = 0.0;
  for (int i = 0; i < q; ++i) {
    v[i] = 1.0 + 0.5 * std::sin(0.7 * i + 0.3);
    nrm += v[i] * v[i];
  }
  nrm = std::sqrt(nrm);
  for (int i = 0; i < q; ++i) v[i] /= nrm;
  double theta = 0.0;
  for (int k = 0; k < steps; ++k) {
    const double* vk = v + int64_t{k} * q;
    op(vk, w);
    double a = 0.0;
    for (int i = 0; i < q; ++i) a += vk[i] * w[i];
    alpha[k] = a;
    // Twice against every earlier vector: the Lanczos vectors stay orthogonal
    // to rounding, so no ghost copies of converged values appear.
    for (int pass = 0; pass < 2; ++pass) {
      for (int j = 0; j <= k; ++j) {
        const double* vj = v + int64_t{j} * q;
        double c = 0.0;
        for (int i = 0; i < q; ++i) c += vj[i] * w[i];
        for (int i = 0; i < q; ++i) w[i] -= c * vj[i];
      }
    }
    double b = 0.0;
    for (int i = 0; i < q; ++i) b += w[i] * w[i];
    b = std::sqrt(b);
    if (!std::isfinite(a) || !std::isfinite(b)) return -1.0;
    beta[k] = b;
    // Ritz values of the k + 1 steps so far.
    const int n = k + 1;
    std::memcpy(td, alpha, sizeof(double) * n);
    std::memcpy(te, beta, sizeof(double) * n);
    int info = 0;
    {
      FpGuard guard(FE_OVERFLOW);
      dstev_("V", &n, td, te, zz, &n, swork, &info);
    }
    if (info != 0) return -1.0;
    theta = td[n - 1];
    const double bound = std::fabs(b * zz[int64_t{n - 1} * n + (n - 1)]);
    if (!(bound > 4.0 * kUnitRoundoff * std::fabs(theta))) break;
    if (k + 1 == steps) return steps == q ? theta : -2.0;
    double* next = v + int64_t{k + 1} * q;
    for (int i = 0; i < q; ++i) next[i] = w[i] / b;
  }
  return theta;
}

}  // namespace

// Every eigenvalue of B by LAPACK dsbev (the band's own reduction to
// tridiagonal form, q^2 kd work at the speed of vector operations), for when
// the iteration does not settle: w (q values, increasing) at work + (kd+1) q.
int band_all_eigenvalues(int q, int kd, const double* band, double* work) {
  const int ldab = kd + 1, one = 1;
  double* ab = work;
  double* w = ab + int64_t{ldab} * q;
  double* dwork = w + q;
  std::memcpy(ab, band, sizeof(double) * static_cast<size_t>(int64_t{ldab} * q));
  int info = 0;
  FpGuard guard(FE_OVERFLOW);
  dsbev_("N", "L", &q, &kd, ab, &ldab, w, nullptr, &one, dwork, &info);
  return info;
}

double band_largest_eigenvalue(int q, int kd, const double* band, double* work) {
  if (q <= 0) return 0.0;
  if (q == 1) return band[0];
  const double top = lanczos_largest(
      q, [&](const double* x, double* y) { band_multiply(q, kd, band, x, y); }, work);
  if (top != -2.0) return top;
  if (band_all_eigenvalues(q, kd, band, work) != 0) return -1.0;
  return work[int64_t{kd + 1} * q + q - 1];
}

double band_smallest_eigenvalue(int q, int kd, const double* band, const double* factor,
                                double* work) {
  if (q <= 0) return 0.0;
  if (q == 1) return band[0];
  const double top = lanczos_largest(
      q,
      [&](const double* x, double* y) {
        std::memcpy(y, x, sizeof(double) * static_cast<size_t>(q));
        band_shifted_solve(q, kd, factor, y);
      },
      work);
  if (top > 0.0) return 1.0 / top;
  if (top != -2.0) return -1.0;
  if (band_all_eigenvalues(q, kd, band, work) != 0) return -1.0;
  return work[int64_t{kd + 1} * q];
}

}  // namespace vm
