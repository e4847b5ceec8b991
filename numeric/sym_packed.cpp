// Symmetric indefinite factorization A = U D U^T with diagonal pivoting
// (Bunch-Kaufman, 1x1 and 2x2 blocks) in packed storage, and the inverse
// computed in place from it.
#include <cmath>
#include <utility>

#include "numeric/kernels.h"
#include "numeric/matrix_view.h"

namespace vm {
namespace {

// Position of A(i, j), i <= j, in packed storage.
inline Index pk(int i, int j) { return Index{j} * (j + 1) / 2 + i; }

// Symmetric interchange of rows and columns r and k (r < k) within the leading
// block of order k+1; A(r, k) keeps its place.
void swap_sym(double* ap, int r, int k) {
  for (int j = 0; j < r; ++j) std::swap(ap[pk(j, r)], ap[pk(j, k)]);
  std::swap(ap[pk(r, r)], ap[pk(k, k)]);
  for (int j = r + 1; j < k; ++j) std::swap(ap[pk(r, j)], ap[pk(j, k)]);
}

// Replaces A(0..k-1, c) by B*w, w being its old contents (copied to work) and
// B the symmetric leading block of order k held in the upper triangle.
void update_column(double* ap, int k, int c, double* work) {
  double* col = ap + pk(0, c);
  for (int i = 0; i < k; ++i) work[i] = col[i];
  for (int j = 0; j < k; ++j) {
    const double* aj = ap + pk(0, j);
    double sum = 0.0;
    for (int i = 0; i <= j; ++i) sum += aj[i] * work[i];
    col[j] = sum;
    const double wj = work[j];
    for (int i = 0; i < j; ++i) col[i] += wj * aj[i];
  }
}

double dot_column(const double* x, const double* y, int n) {
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

}  // namespace

int sym_packed_factor(int n, double tol, double* ap, int* kpvt) {
  const double alpha = 0.6403882032022076;  // (1 + sqrt(17))/8
  int count = 0;
  int k = n - 1;
  while (k >= 0) {
    if (k == 0) {
      kpvt[0] = 0;
      if (std::fabs(ap[0]) <= tol) ++count;
      break;
    }
    double* colk = ap + pk(0, k);
    const double akk = std::fabs(colk[k]);
    int imax = 0;
    double colmax = std::fabs(colk[0]);
    for (int i = 1; i < k; ++i) {
      if (std::fabs(colk[i]) > colmax) {
        colmax = std::fabs(colk[i]);
        imax = i;
      }
    }
    int kstep = 1;
    bool swap = false;
    if (!(akk >= alpha * colmax)) {
      double rowmax = 0.0;
      for (int j = 0; j < imax; ++j) rowmax = std::fmax(rowmax, std::fabs(ap[pk(j, imax)]));
      for (int j = imax + 1; j <= k; ++j) rowmax = std::fmax(rowmax, std::fabs(ap[pk(imax, j)]));
      if (std::fabs(ap[pk(imax, imax)]) >= alpha * rowmax) {
        swap = true;
      } else if (akk >= alpha * colmax * (colmax / rowmax)) {
        swap = false;
      } else {
        kstep = 2;
        swap = imax != k - 1;
      }
    }
    const double big = std::fmax(akk, colmax);
    // A block that is zero is singular whatever the tolerance.
    if (big <= tol || big == 0.0) {
      kpvt[k] = k;
      ++count;
      if (kstep == 2) {
        kpvt[k - 1] = k - 1;
        ++count;
      }
      k -= kstep;
      continue;
    }
    if (kstep == 1) {
      if (swap) swap_sym(ap, imax, k);
      const double rho = -(1.0 / colk[k]);
      for (int j = k - 1; j >= 0; --j) {
        const double mu = colk[j] * rho;
        double* colj = ap + pk(0, j);
        for (int i = 0; i <= j; ++i) colj[i] += mu * colk[i];
        colk[j] = mu;
      }
      kpvt[k] = swap ? imax : k;
      k -= 1;
    } else {
      double* colk1 = ap + pk(0, k - 1);
      if (swap) {
        swap_sym(ap, imax, k - 1);
        std::swap(colk[imax], colk[k - 1]);
      }
      if (k - 1 > 0) {
        const double iota = 1.0 / colk[k - 1];
        const double ak = colk[k] * iota;
        const double ak1 = colk1[k - 1] * iota;
        const double delta = 1.0 / (1.0 - ak * ak1);
        for (int j = k - 2; j >= 0; --j) {
          const double bk = colk[j] * iota;
          const double bk1 = colk1[j] * iota;
          const double muk = (ak1 * bk - bk1) * delta;
          const double muk1 = (ak * bk1 - bk) * delta;
          double* colj = ap + pk(0, j);
          for (int i = 0; i <= j; ++i) colj[i] = (colk[i] * muk + colj[i]) + colk1[i] * muk1;
          colk[j] = muk;
          colk1[j] = muk1;
        }
      }
      const int code = swap ? -(imax + 1) : -k;
      kpvt[k] = code;
      kpvt[k - 1] = code;
      k -= 2;
    }
  }
  return count;
}

void sym_packed_invert(int n, double* ap, const int* kpvt, double* work) {
  int k = 0;
  while (k < n) {
    double* colk = ap + pk(0, k);
    int kstep;
    if (kpvt[k] >= 0) {
      if (colk[k] == 0.0) {
        // Exactly zero pivot of a singular position: its row and column of
        // the result are set to zero rather than dividing by zero.
        for (int i = 0; i <= k; ++i) colk[i] = 0.0;
      } else {
        colk[k] = 1.0 / colk[k];
        if (k > 0) {
          update_column(ap, k, k, work);
          colk[k] += dot_column(work, colk, k);
        }
      }
      kstep = 1;
    } else {
      double* colk1 = ap + pk(0, k + 1);
      const double t = std::fabs(colk1[k]);
      const double v = 1.0 / t;
      const double ak = v * colk[k];
      const double ak1 = v * colk1[k + 1];
      const double q = v / (ak * ak1 - 1.0);
      colk[k] = ak1 * q;
      colk1[k] = -(colk1[k] * v) * q;
      colk1[k + 1] = ak * q;
      if (k > 0) {
        update_column(ap, k, k + 1, work);
        colk1[k + 1] += dot_column(work, colk1, k);
        colk1[k] += dot_column(colk, colk1, k);
        update_column(ap, k, k, work);
        colk[k] += dot_column(work, colk, k);
      }
      kstep = 2;
    }
    const int code = kpvt[k];
    const int r = code >= 0 ? code : -code - 1;
    if (r != k && r < k) {
      swap_sym(ap, r, k);
      if (kstep == 2) std::swap(ap[pk(r, k + 1)], ap[pk(k, k + 1)]);
    }
    k += kstep;
  }
}

}  // namespace vm
