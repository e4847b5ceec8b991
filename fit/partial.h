// Partial fit: the fit used when a parametric variable takes different values
// inside a group of replicated design points. Every row is kept (repeated
// FREQ times) and the penalised problem is solved as a ridge regression on the
// distinct points' kernel basis.
//
// Coefficients are a (polynomial and constant parametric terms, h values),
// beta (the varying parametric variables, f values) and theta, the kernel
// coefficients c = Q2 theta restricted to the orthogonal complement of the
// null-space columns at the n distinct points. With the reduced penalty
// B22 = Q2^T K Q2 = E diag(s^2) E^T, theta = E diag(1/s) g turns the penalty
// into |g|^2; the part of K Q2 E diag(1/s) that lies in the null-space columns
// is absorbed by a, so the penalised design columns are (Q2 E)_k s_j at the
// point k of each row, free of the 1/s growth of the small components.
#pragma once
#include <cstdint>

#include "fit/fit.h"

namespace vm {

struct PartialWorkspace {
  int32_t n_exp;     // N: rows after FREQ expansion
  int32_t n_pts;     // n: distinct design points
  int32_t h;         // monomials plus constant parametric variables
  int32_t f;         // varying parametric variables
  int32_t p;         // h + f unpenalised columns
  int32_t l;         // kept components of the reduced penalty
  int32_t hc;        // kept components of the penalised design
  int32_t v;         // p + l design columns
  int32_t n_design;  // design rows: max(N, p + l) (padding rows are zero)

  // Rows and points.
  int32_t* point_of;   // N: distinct point of each expanded row
  int32_t* first_exp;  // n_rows: first expanded copy of each input row
  double* pts;         // n x d: the distinct points
  double* par_exp;     // N x (n_par_const + f): constant variables first
  double* t_exp;       // N x p: null-space row of every expanded row

  // Distinct-point factorisation.
  double* t_u_qr;     // n x h: Householder factors of T at the points
  double* t_u_rdiag;  // h
  double* b_matrix;   // n x n: Q^T K Q; trailing block holds the eigenvectors
  double* svals;      // q singular values of the reduced penalty
  double* hat_basis;  // n x n: Q diag(I_h, E)

  // Design and its spectral form.
  double* design;       // n_design x v by rows
  double* unpen_rdiag;  // p
  double* svals_p;      // l singular values of the penalised block
  double* right_vecs;   // l x l, column j belongs to svals_p[j]
  double* zbasis;       // (p + hc) vectors of N values: Q_u diag(I_p, U)

  // Per dependent.
  double* y;  // N: expanded response, then Q_u^T y
  double* fit_exp;
  double* hat_exp;

  // Posterior matrices (standard-error factors at new points).
  double* post_kernel_inv;  // packed N x N: (K + nu I)^-1
  double* post_null;        // packed p x p: (T^T (K + nu I)^-1 T)^-1
  double post_nu;           // nu at which they were formed (0: not formed)
};

// Expands the rows by FREQ, finds the distinct point of every row and orders
// the parametric columns (constant first). x_work, par_work and freq are in
// input row order; perm and replicate_flag as reduce_design_points left them.
// Returns 0, or kFitPartialMemory when memory cannot be obtained.
int prepare_partial_fit(PartialWorkspace* pw, RunState* rs);

// Bytes that decompose_partial, the fits of the dependents and (when the
// step wants them) the posterior matrices take beside what prepare_partial_fit
// took, counting every component kept: an estimate from above, for the memory
// check before the decomposition (pw as prepare_partial_fit left it).
int64_t partial_fit_peak_bytes(const PartialWorkspace* pw, const RunState* rs);

// Factors the design. Returns 0 or a kFitPartial code: no memory, miscounted
// null-space columns, null-space or unpenalised columns rank deficient,
// overflow in the design or kernel, reduced penalty indefinite, a singular
// value decomposition failed.
int decompose_partial(PartialWorkspace* pw, RunState* rs);

// Fits the current dependent (expanded response in pw->y). Leaves the
// results per input row in rs->fitted and rs->hat_diag (first expanded copy),
// the coefficients (a, beta, c on the distinct points) in rs->coef.
// Returns 0, kFitOverflow (no memory) or a search failure code.
int fit_partial(PartialWorkspace* pw, RunState* rs);

// Standard-error factors of the partial path for count points whose
// null-space rows (count x p, fit's column order) and kernel values to the
// distinct points (count x n) are given; a negative factor marks a point too
// far from the data. Returns 0, or kFitPredictMemory.
int partial_se_factors(PartialWorkspace* pw, RunState* rs, const double* tstar, const double* kstar,
                       int count, double* se);

}  // namespace vm
