// The thin-plate fit without the dense reduced penalty: the leading
// eigenpairs of B22 = Q2^T K~ Q2 by block Lanczos with full
// reorthogonalisation, products with K~ supplied by the caller (a fast
// multipole method for large n), and certified intervals for every quantity
// of the fit at a smoothing value nu from those eigenpairs and exact tail
// sums:
//   tr(B22) = -tr(Q1^T K~ Q1), as tr(K~) = 0 (E(0) = 0);
//   |Q2^T y~|^2 and y2^T B22 y2 (one product);
//   every tail eigenvalue mu lies in [0, mu_top], so each tail shrinkage
//   factor mu/(mu + nu) lies in [mu/(mu_top + nu), mu/nu].
// The Ritz pairs are not exact eigenpairs: with Y the kept Ritz vectors and
// E = Y_perp^T B22 Y (|E|_F = eps from the Ritz residuals), B22 differs from
// Y Theta Y^T + Y_perp C Y_perp^T by a matrix of nuclear norm 2 sqrt(r) eps
// and spectral norm eps, and the intervals are widened by what that can
// change (Lidskii for traces, resolvent differences for the rest).
// mu_top is the Ritz value just below the kept ones plus its residual (never
// above tr(C)): the intervals hold when block Lanczos from a random start
// missed no eigenvalue above it, which fails with probability zero.
#pragma once
#include <cstdint>
#include <vector>

namespace vm {

// out := K~ in for nrhs vectors, n x nrhs by rows. Returns 0 or a failure.
using KernelProduct = int (*)(void* context, int nrhs, const double* in, double* out);

struct Interval {
  double lo = 0.0, hi = 0.0;
  double mid() const { return 0.5 * lo + 0.5 * hi; }
  double width() const { return hi - lo; }
};

// The certified values of the fit at one nu.
struct CertifiedValues {
  Interval trace_a;          // tr(A) = p + sum s^2/(s^2 + nu): the model's degrees of freedom
  Interval trace_i_minus_a;  // N - tr(A)
  Interval rss;
  Interval gcv;  // N RSS / tr(I - A)^2
  // Estimates inside trace_a and rss: from the tail's second moments once
  // estimate_tail_moments has run for the kept pairs, else the midpoints.
  double trace_a_est = 0.0, rss_est = 0.0;
};

class CertifiedPenalty {
 public:
  // n points, p null-space columns with the factors of qr_householder of
  // T~ (n x p by rows, leading dimension p, rdiag separately), the product
  // with K~, the weighted collapsed response y~ (n values), N and the
  // residual floor (pure-error sum of squares). block: Lanczos block size.
  // Returns 0; -1 no memory; -2 a product failed; -3 arguments out of range.
  int init(int n, int p, const double* t_qr, KernelProduct product, void* context, const double* y,
           double n_total, double floor, int block, unsigned seed);

  // Adds Lanczos blocks (at most q vectors in all). Returns 0, -1, -2, or 1
  // when the Krylov space is exhausted (every eigenpair is then known).
  int grow(int blocks);

  // Recomputes the Ritz pairs and which are kept (residual at most
  // keep_tol * s_1^2: on small test problems 1e-6 gave intervals 2 to 4
  // times narrower than 1e-10 or 1e-4). Returns 0 or -1.
  int refresh(double keep_tol = 1e-6);
  // Chooses the kept pairs again from the Ritz pairs of the last refresh
  // (cheap: no eigendecomposition). Returns 0 or -1.
  int select_kept(double keep_tol);

  CertifiedValues at(double nu) const;

  // The tail's second moments for estimates sharper than the midpoints:
  // with P the projection off the kept Ritz vectors and C = P B22 P,
  // |C P y2|^2 and (P y2)^T C (P y2) exactly and tr(C^2) by probes - 1
  // random sign vectors (one product of probes vectors). In the tail,
  // mu/(mu + nu) = mu/nu - mu^2/nu^2 + O(mu^3/nu^3) and (nu/(mu + nu))^2 =
  // 1 - 2 mu/nu + 3 mu^2/nu^2 + O(mu^3/nu^3), so where nu is well above
  // mu_top (the choice, once the intervals are narrow) the estimates err by
  // the third-order terms and the probes' noise, both far below the
  // intervals' widths. Not certified; always clamped into the intervals.
  // Valid until the kept pairs change. Returns 0, -1 no memory, -2 a
  // product failed.
  int estimate_tail_moments(int probes, unsigned seed);

  // Hat-matrix diagonal intervals at nu (weighted scale) for every point.
  // Forms the kept Ritz vectors on the first call. Returns 0 or -1.
  int hat_diagonal(double nu, Interval* out);

  // Solves (B22 + nu I) w = y2 by conjugate gradients preconditioned with the
  // kept Ritz pairs, until |residual| <= tol |y2|; writes the weighted
  // fitted values (n) and kernel coefficients c~ (n, weighted scale) and
  // the null-space part Q1^T y~ - B12 w into null_rhs (p). Returns the
  // iterations used, or -1 no memory, -2 a product failed, -4 no convergence
  // within max_iter; *residual gets |residual| / |y2|.
  int solve(double nu, double tol, int max_iter, double* fitted, double* coef_kernel,
            double* null_rhs, double* residual);

  // Solves (B22 + nu I) X = B for nrhs right-hand sides (B and X nrhs x q
  // by rows) by the conjugate gradients of solve, a few right-hand sides per
  // product, until each true residual is at most tol times its right-hand
  // side. Returns the most iterations one needed, or -1, -2, -4 as solve;
  // *worst gets the largest relative residual.
  int solve_many(double nu, int nrhs, const double* b, double* x, double tol, int max_iter,
                 double* worst);

  // The null-space block of the posterior covariance, H = B11 + nu I -
  // B12 (B22 + nu I)^-1 B21 (p x p, by rows), the solves to tol. Returns as
  // solve_many.
  int posterior_null_block(double nu, double tol, double* h, double* worst);

  // For c points with e = Q^T k~ (c x n by rows): kuk[i] = e2^T (B22 +
  // nu I)^-1 e2 and less[i] = e1 - B12 (B22 + nu I)^-1 e2 (c x p by rows),
  // e1 and e2 the first p and last q entries of row i. Returns as solve_many.
  int point_terms(double nu, int c, const double* e, double tol, double* kuk, double* less,
                  double* worst);

  int kept() const { return r_; }
  int basis_size() const { return m_; }
  int q() const { return q_; }
  double top_value() const { return theta_.empty() ? 0.0 : theta_[0]; }
  double tail_top() const { return mu_top_; }
  double residual_norm() const { return eps_; }
  double tail_trace() const { return tail_trace_; }
  double trace_b22() const { return trace_b22_; }

 private:
  int apply_b22(int b, const double* v, double* out);  // b x q by rows
  int n_ = 0, p_ = 0, q_ = 0, b_ = 0, m_ = 0, r_ = 0;
  bool exhausted_ = false;
  std::vector<double> t_qr_;
  KernelProduct product_ = nullptr;
  void* context_ = nullptr;
  double n_total_ = 0.0, floor_ = 0.0;
  std::vector<double> y_;    // y~ (n)
  std::vector<double> qty_;  // Q^T y~ (n)
  double y2_norm2_ = 0.0, y2_b_y2_ = 0.0, trace_b22_ = 0.0;
  std::vector<double> q1_;     // n x p by rows: the first p columns of Q
  std::vector<double> kq1_;    // n x p by rows: K~ Q1
  std::vector<double> h11_;    // p x p: Q1^T K~ Q1
  std::vector<double> basis_;  // m x q by rows: the Lanczos vectors
  std::vector<double> tri_;    // block tridiagonal, growing (m x m)
  std::vector<double> next_;   // b x q: the next block before normalisation
  std::vector<double> beta_;   // b x b: its coupling, next = beta^T X_{k+1}
  // Ritz data after refresh.
  std::vector<double> theta_;  // m values, decreasing
  std::vector<double> svec_;   // m x m eigenvectors of the tridiagonal (by rows)
  std::vector<double> rho_;    // m residual norms
  std::vector<double> by_;     // m: the Lanczos basis times y2
  std::vector<double> z_;      // r: y2 in the kept Ritz vectors
  double mu_top_ = 0.0, eps_ = 0.0, tail_trace_ = 0.0, tail_norm2_ = 0.0;
  double tail_quad_lo_ = 0.0, tail_quad_hi_ = 0.0;
  // The tail moments of estimate_tail_moments, for the kept set moments_r_.
  double mom_c2_ = 0.0, mom_quad_ = 0.0, mom_cy2_ = 0.0;
  int moments_r_ = -1;
  std::vector<double> ritz_points_;  // n x r: Q [0; Y] (formed on demand)
  int ritz_points_r_ = -1;
};

}  // namespace vm
