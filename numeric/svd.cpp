// Singular value decomposition by Householder bidiagonalization and implicitly
// shifted QR iteration (Golub-Reinsch), with sign normalization and sorting.
//
// The matrices are stored by rows, so the reflector updates are carried out
// row by row (the dot products of all trailing columns are accumulated while
// walking the rows, so the inner loops run along contiguous rows), and the
// plane rotations of the QR iteration are recorded and applied in batches to
// blocks of rows copied into a column-major tile. Every element still
// undergoes the same rotations in the same order, since a rotation of two
// columns acts on each row separately.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/bits.h"
#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {
namespace {

constexpr double kTiny = 2.225073858507202e-308;
constexpr int kSumBlock = 512;  // trailing columns whose sums stay in L1
constexpr int kTileRows = 32;   // rows of U or V per rotation tile

#define VM_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// s[l] = sum_{r=r0}^{r1-1} u[r*incu]*x[r*ldx + l] for l < ncol.
VM_CLONES void col_sums(int r0, int r1, const double* u, Index incu, const double* x, Index ldx,
                        int ncol, double* s) {
  for (int c0 = 0; c0 < ncol; c0 += kSumBlock) {
    const int nc = std::min(kSumBlock, ncol - c0);
    double* sc = s + c0;
    for (int l = 0; l < nc; ++l) sc[l] = 0.0;
    for (int r = r0; r < r1; ++r) {
      const double ur = u[r * incu];
      const double* xr = x + r * ldx + c0;
      for (int l = 0; l < nc; ++l) sc[l] += ur * xr[l];
    }
  }
}

// x[r*ldx + l] += s[l]*w[r*incw] for r0 <= r < r1, l < ncol.
VM_CLONES void col_update(int r0, int r1, const double* w, Index incw, double* x, Index ldx,
                          int ncol, const double* s) {
  for (int r = r0; r < r1; ++r) {
    const double wr = w[r * incw];
    double* xr = x + r * ldx;
    for (int l = 0; l < ncol; ++l) xr[l] += s[l] * wr;
  }
}

// Dot product with sixteen partial sums (the order a vectorised BLAS uses).
inline double dot_blocked(const double* x, const double* y, int n) {
  double acc[16] = {};
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    for (int q = 0; q < 16; ++q) acc[q] += x[k + q] * y[k + q];
  }
  double sum = 0.0;
  for (; k < n; ++k) sum += x[k] * y[k];
  for (int q = 0; q < 8; ++q) acc[q] += acc[q + 8];
  for (int q = 0; q < 4; ++q) acc[q] += acc[q + 4];
  return sum + ((acc[0] + acc[2]) + (acc[1] + acc[3]));
}

// Rows r0..r1-1 of A during bidiagonalization step i: the column reflector
// update (factors cs, when given), the rescaling of A(r, i) by sigma_c, then
// the row reflector (row vector u, scaled vector ev, when given).
VM_CLONES void fused_rows(int r0, int r1, MatrixRef a, int i, const double* cs, double sigma_c,
                          const double* u, const double* ev) {
  const int len = a.cols - i - 1;
  for (int r = r0; r < r1; ++r) {
    double* row = a.row(r);
    const double vr = row[i];
    double* tail = row + i + 1;
    if (cs != nullptr) {
      for (int l = 0; l < len; ++l) tail[l] += cs[l] * vr;
    }
    row[i] = vr * sigma_c;
    if (ev != nullptr) {
      const double beta = dot_blocked(tail, u, len);
      if (!zero_or_nan(beta)) {
        for (int l = 0; l < len; ++l) tail[l] += beta * ev[l];
      }
    }
  }
}

// Applies n_rot recorded rotations to every row of x, columns lo..hi. Entry q of rot holds
// (p, q, c, s): columns p and q become (c*a + s*b, c*b - s*a); q < 0 means
// "negate column p".
VM_CLONES void apply_rotations(const double* rot, int n_rot, int lo, int hi, MatrixRef x,
                               double* tile) {
  const int ncol = hi - lo + 1;
  const int nrows = x.rows;
  for (int r0 = 0; r0 < nrows; r0 += kTileRows) {
    const int nr = std::min(kTileRows, nrows - r0);
    for (int t = 0; t < nr; ++t) {
      const double* xr = x.row(r0 + t) + lo;
      for (int j = 0; j < ncol; ++j) tile[j * kTileRows + t] = xr[j];
    }
    for (int t = nr; t < kTileRows; ++t) {
      for (int j = 0; j < ncol; ++j) tile[j * kTileRows + t] = 0.0;
    }
    for (int q = 0; q < n_rot; ++q) {
      const double* e = rot + 4 * q;
      double* p = tile + (static_cast<int>(e[0]) - lo) * kTileRows;
      if (e[1] < 0.0) {
        for (int t = 0; t < kTileRows; ++t) p[t] = -p[t];
        continue;
      }
      double* pq = tile + (static_cast<int>(e[1]) - lo) * kTileRows;
      const double c = e[2];
      const double s = e[3];
      for (int t = 0; t < kTileRows; ++t) {
        const double va = p[t];
        const double vb = pq[t];
        p[t] = c * va + s * vb;
        pq[t] = c * vb - s * va;
      }
    }
    for (int t = 0; t < nr; ++t) {
      double* xr = x.row(r0 + t) + lo;
      for (int j = 0; j < ncol; ++j) xr[j] = tile[j * kTileRows + t];
    }
  }
}

// Rotations of one matrix (U or V) recorded for later application.
struct RotationBatch {
  double* rot = nullptr;
  int cap = 0;
  int count = 0;
  int lo = 0;
  int hi = -1;
  MatrixRef x;  // the matrix the rotations act on (columns p and q)
  double* tile = nullptr;

  void flush() {
    if (count > 0) apply_rotations(rot, count, lo, hi, x, tile);
    count = 0;
    lo = 1 << 30;
    hi = -1;
  }
  void add(int p, int q, double c, double s) {
    if (count == cap) flush();
    double* e = rot + 4 * count++;
    e[0] = p;
    e[1] = q;
    e[2] = c;
    e[3] = s;
    lo = std::min(lo, q < 0 ? p : std::min(p, q));
    hi = std::max(hi, std::max(p, q));
  }
};

// Workspace layout: sums (n), U rotations, V rotations, tile.
int rotation_capacity(int n) { return 8 * std::max(n, 16); }

// max(|f|, |h|)*sqrt(1 + (min/max)^2); 0 when the larger magnitude is at most tiny.
double guarded_hypot(double f, double h) {
  const double af = std::fabs(f);
  const double ah = std::fabs(h);
  if (af >= ah) {
    if (af <= kTiny) return 0.0;
    const double q = h / f;
    return af * std::sqrt(1.0 + q * q);
  }
  if (ah <= kTiny) return 0.0;
  const double q = f / h;
  return ah * std::sqrt(1.0 + q * q);
}

// The rotation (c, s) that takes (f, h) to (r, 0); returns r. A negligible r
// gives the identity.
double plane_rotation(double f, double h, double* c, double* s) {
  const double r = guarded_hypot(f, h);
  if (std::fabs(r) > kTiny) {
    *c = f / r;
    *s = h / r;
  } else {
    *c = 1.0;
    *s = 0.0;
  }
  return r;
}

// Householder quotient x/a/g with the underflow guards of the accumulation
// steps: x/a/g when |a| > tiny; otherwise x/(a*g) when |a| < 1 and |a*g| > tiny;
// otherwise 0.
double guarded_quotient(double x, double a, double g) {
  if (std::fabs(a) > kTiny) return x / a / g;
  const double gp = std::fabs(a) < 1.0 ? a * g : 0.0;
  return std::fabs(gp) > kTiny ? x / gp : 0.0;
}

}  // namespace

int svd_work_size(int m, int n) {
  (void)m;
  const int nn = std::max(n, 16);
  return nn + 2 * 4 * rotation_capacity(n) + nn * kTileRows + 64;
}

double svd_bidiagonalize(bool want_u, int m, int n, int lda, int ldv, double* a, double* v,
                         double* s, double* e, double* work) {
  const MatrixRef A(a, m, n, lda);
  const MatrixRef V(v, n, n, ldv);
  double* sums = work;
  double g = 0.0;
  double sigma = 0.0;
  double bnorm = 0.0;
  for (int i = 0; i < n; ++i) {
    e[i] = sigma * g;
    // Column part: annihilate A(i+1..m-1, i).
    double sigma_c = 0.0;
    double g_c = 0.0;
    double* cs = nullptr;
    for (int r = i; r < m; ++r) sigma_c += std::fabs(A(r, i));
    if (sigma_c > kTiny) {
      double t = 0.0;
      for (int r = i; r < m; ++r) {
        A(r, i) /= sigma_c;
        t += A(r, i) * A(r, i);
      }
      const double f = A(i, i);
      g_c = f >= 0.0 ? -std::sqrt(t) : std::sqrt(t);
      A(i, i) = f - g_c;
      const double h = g_c * f - t;
      if (std::fabs(h) > kTiny && i + 1 < n) {
        col_sums(i, m, &A(0, i), lda, &A(0, i + 1), lda, n - i - 1, sums);
        for (int l = 0; l < n - i - 1; ++l) sums[l] /= h;
        cs = sums;
      }
    } else {
      sigma_c = 0.0;
    }
    s[i] = sigma_c * g_c;
    // Row i: column update and rescaling; the other rows follow below, fused
    // with the row reflector.
    if (i < m) fused_rows(i, i + 1, A, i, cs, sigma_c, nullptr, nullptr);
    // Row part: annihilate A(i, i+2..n-1).
    sigma = 0.0;
    g = 0.0;
    const double* ev = nullptr;
    if (i < m) {
      double* rowi = A.row(i);
      for (int k = i + 1; k < n; ++k) sigma += std::fabs(rowi[k]);
      if (sigma > kTiny) {
        double t = 0.0;
        for (int k = i + 1; k < n; ++k) {
          rowi[k] /= sigma;
          t += rowi[k] * rowi[k];
        }
        const double f = rowi[i + 1];
        g = f >= 0.0 ? -std::sqrt(t) : std::sqrt(t);
        rowi[i + 1] = f - g;
        const double h = g * f - t;
        if (std::fabs(h) > kTiny) {
          for (int k = i + 1; k < n; ++k) e[k] = rowi[k] / h;
          ev = e + i + 1;
        }
      } else {
        sigma = 0.0;
        g = 0.0;
      }
    }
    if (i + 1 < m) fused_rows(i + 1, m, A, i, cs, sigma_c, A.row(i) + i + 1, ev);
    if (i < m && sigma > kTiny) {
      double* rowi = A.row(i);
      for (int k = i + 1; k < n; ++k) rowi[k] *= sigma;
    }
    bnorm = std::max(bnorm, std::fabs(s[i]) + std::fabs(e[i]));
  }

  // Right transformations.
  if (v != nullptr) {
    const int mn = std::min(m, n);
    for (int j = n - 1; j >= 0; --j) {
      if (j < mn && std::fabs(g) > kTiny) {
        const double aj = A(j, j + 1 < n ? j + 1 : j);
        for (int k = j + 1; k < n; ++k) V(k, j) = guarded_quotient(A(j, k), aj, g);
        const int len = n - j - 1;
        if (len > 0) {
          // Row k of V contributes A(j, k)*V(k, l) to the sum of column l.
          col_sums(0, len, A.row(j) + j + 1, 1, &V(j + 1, j + 1), ldv, len, sums);
          col_update(0, len, &V(j + 1, j), ldv, &V(j + 1, j + 1), ldv, len, sums);
        }
      }
      for (int k = j + 1; k < n; ++k) {
        V(j, k) = 0.0;
        V(k, j) = 0.0;
      }
      V(j, j) = 1.0;
      g = e[j];
    }
  }

  // Left transformations, in place of A.
  if (want_u) {
    const int mn = std::min(m, n);
    for (int j = mn - 1; j >= 0; --j) {
      const double gj = s[j];
      for (int k = j + 1; k < n; ++k) A(j, k) = 0.0;
      if (std::fabs(gj) > kTiny) {
        const int ncol = mn - j - 1;
        if (j + 1 < m && ncol > 0) {
          const double ajj = A(j, j);
          col_sums(j + 1, m, &A(0, j), lda, &A(0, j + 1), lda, ncol, sums);
          for (int l = 0; l < ncol; ++l) sums[l] = guarded_quotient(sums[l], ajj, gj);
          col_update(j, m, &A(0, j), lda, &A(0, j + 1), lda, ncol, sums);
        }
        for (int r = j; r < m; ++r) A(r, j) /= gj;
      } else {
        for (int r = j; r < m; ++r) A(r, j) = 0.0;
      }
      A(j, j) += 1.0;
    }
  }
  return bnorm;
}

int svd_diagonalize(bool want_u, int m, int n, int lda, int ldv, double* a, double* v, double* s,
                    double* e, double bnorm, double* work) {
  const double tol = std::max(m, n) * kUnitRoundoff * bnorm;
  const bool want_v = v != nullptr;
  // Rotations of U (columns of A) and of V, recorded and applied in batches.
  const int cap = rotation_capacity(n);
  double* rot = work + std::max(n, 16);
  double* tile = rot + 2 * 4 * cap;
  RotationBatch ub;
  ub.rot = rot;
  ub.cap = cap;
  ub.x = MatrixRef(a, m, n, lda);
  ub.tile = tile;
  ub.flush();
  RotationBatch vb;
  vb.rot = rot + 4 * cap;
  vb.cap = cap;
  vb.x = MatrixRef(v, n, n, ldv);
  vb.tile = tile;
  vb.flush();
  auto finish = [&](int code) {
    ub.flush();
    vb.flush();
    return code;
  };

  for (int k = n - 1; k >= 0; --k) {
    int sweeps = 0;
    for (;;) {
      // Split test.
      int l = k;
      bool cancel = false;
      for (; l >= 0; --l) {
        if (std::fabs(e[l]) <= tol || l == 0) break;
        if (std::fabs(s[l - 1]) <= tol) {
          cancel = true;
          break;
        }
      }
      if (cancel) {
        // Cancellation of e[l] by rotations with s[l-1] from the left.
        double c = 0.0;
        double sg = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = sg * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) <= tol) break;
          const double g = s[i];
          double h;
          if (std::fabs(f) <= std::fabs(g)) {
            if (std::fabs(g) <= kTiny) return finish(-(k + 1));
            const double q = f / g;
            h = std::fabs(g) * std::sqrt(1.0 + q * q);
          } else {
            const double q = g / f;
            h = std::fabs(f) * std::sqrt(1.0 + q * q);
            if (h == 0.0) return finish(-(k + 1));
          }
          s[i] = h;
          c = g / h;
          sg = -f / h;
          if (want_u) ub.add(l - 1, i, c, sg);
        }
      }
      // Convergence test.
      const double z = s[k];
      if (l == k) {
        if (z < 0.0) {
          s[k] = -z;
          if (want_v) vb.add(k, -1, -1.0, 0.0);
        }
        break;
      }
      if (sweeps == 50) return finish(-(k + 1));
      ++sweeps;
      // Shift from the trailing 2x2 block.
      double x = s[l];
      double y = s[k - 1];
      double g = e[k - 1];
      double h = e[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      double r;
      if (std::fabs(f) > 1.0) {
        r = f + f * std::sqrt(1.0 + 1.0 / (f * f));
      } else {
        const double root = std::sqrt(f * f + 1.0);
        r = f >= 0.0 ? f + root : f - root;
      }
      f = ((x - z) * (x + z) + h * (y / r - h)) / x;
      // QR sweep.
      double c = 1.0;
      double sg = 1.0;
      for (int i = l; i <= k - 1; ++i) {
        g = e[i + 1];
        y = s[i + 1];
        h = sg * g;
        g = c * g;
        e[i] = plane_rotation(f, h, &c, &sg);
        f = x * c + g * sg;
        g = g * c - x * sg;
        h = y * sg;
        y = y * c;
        if (want_v) vb.add(i, i + 1, c, sg);
        s[i] = plane_rotation(f, h, &c, &sg);
        f = c * g + sg * y;
        x = c * y - sg * g;
        if (want_u) ub.add(i, i + 1, c, sg);
      }
      e[l] = 0.0;
      e[k] = f;
      s[k] = x;
    }
  }
  finish(0);
  return max_abs_unit(e, n) > std::sqrt(tol) ? 1 : 0;
}

void svd_normalize_sort(bool want_u, int m, int n, int lda, int ldv, double* u, double* v,
                        double* s, bool zero_small) {
  const double theta = n * 1.110223024625157e-14;
  const double sign_tol = 1.053671212772351e-8;
  const MatrixRef U(u, m, n, lda);
  const MatrixRef V(v, n, n, ldv);
  for (int j = 0; j < n; ++j) {
    double sum = 0.0;
    auto clean = [&](double* col, Index inc, int len) {
      for (int r = 0; r < len; ++r) {
        double& x = col[r * inc];
        if (std::fabs(x) <= theta) {
          if (zero_small) x = 0.0;
        } else {
          sum += x;
        }
      }
    };
    if (want_u) clean(&U(0, j), lda, m);
    if (v != nullptr) clean(&V(0, j), ldv, n);
    bool negate = false;
    if (sum >= sign_tol) {
      negate = false;
    } else if (sum <= -sign_tol) {
      negate = true;
    } else {
      double best = 0.0;
      double best_mag = 0.0;
      auto scan = [&](const double* col, Index inc, int len) {
        for (int r = 0; r < len; ++r) {
          const double x = col[r * inc];
          if (std::fabs(x) > best_mag + sign_tol) {
            best = x;
            best_mag = std::fabs(x);
          }
        }
      };
      if (want_u) scan(&U(0, j), lda, m);
      if (v != nullptr) scan(&V(0, j), ldv, n);
      negate = best < 0.0;
    }
    if (negate) {
      if (want_u) {
        for (int r = 0; r < m; ++r) U(r, j) = -U(r, j);
      }
      if (v != nullptr) {
        for (int r = 0; r < n; ++r) V(r, j) = -V(r, j);
      }
    }
  }
  for (int i = 0; i + 1 < n; ++i) {
    int best = -1;
    double best_value = s[i];
    for (int k = i + 1; k < n; ++k) {
      if (s[k] > best_value) {
        best_value = s[k];
        best = k;
      }
    }
    if (best < 0) continue;
    std::swap(s[i], s[best]);
    if (want_u) {
      for (int r = 0; r < m; ++r) std::swap(U(r, i), U(r, best));
    }
    if (v != nullptr) {
      for (int r = 0; r < n; ++r) std::swap(V(r, i), V(r, best));
    }
  }
}

int svd_decompose(int m, int n, double* a, double* v, double* s, double* e, int lda, double* work) {
  const bool want_u = v != a;
  const int ldv = v == a ? lda : n;
  const double bnorm = svd_bidiagonalize(want_u, m, n, lda, ldv, a, v, s, e, work);
  const int rc = svd_diagonalize(want_u, m, n, lda, ldv, a, v, s, e, bnorm, work);
  if (rc != 0) return rc;
  svd_normalize_sort(want_u, m, n, lda, ldv, a, v, s);
  return 0;
}

}  // namespace vm
