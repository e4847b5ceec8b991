// The fit workspace and the per-dependent result arrays of one BY group.
// Every array lives in the BY-group pool and disappears with the group.
#pragma once
#include <cstdint>

namespace vm {

// Evaluations the smoothing-parameter search may spend when none is set.
constexpr int32_t kSearchBudget = 50;
// Searches whose trials are recorded one after the other (kTrialSearches x
// the budget): the golden section and, when a scan of the interval finds a
// lower value, the golden section again around it.
constexpr int32_t kTrialSearches = 2;

// sigma^2 = RSS / tr(I - A) takes the trace as at least this, so that a fit
// close to interpolation keeps a finite sigma.
constexpr double kSigmaTraceFloor = 1e-10;

struct PartialWorkspace;
struct OneVariableFit;
struct CertifiedDesign;

struct FitWorkspace {
  // Design as the fit sees it (the group arrays x_saved, par_work, response and
  // freq are filled by observation reading).
  double* x_work;      // n_rows x d working copy: sorted, then the distinct points
  double* par_saved;   // n_rows x n_par: copy of par_work in input row order
  double* freq_saved;  // per-dependent driver: FREQ values of the group as read
  int32_t d;
  int32_t n_rows;
  int32_t n_unique;
  double n_total;  // N, the sum of FREQ (n_rows without FREQ); always integral
  int32_t n_par_const;
  int32_t n_par_vary;
  int32_t n_poly;
  int32_t n_null;
  // The midpoint of the design points' bounding box: the polynomial columns
  // are formed from x - centre (the model does not change, and the
  // standard-error formula no longer cancels for data far from the origin).
  double* centre;  // d values

  // Design reduction.
  int32_t* perm;            // perm[i]: 1-based input position of sorted row i
  int32_t* replicate_flag;  // per sorted row: merged into an earlier row
  int32_t* par_vary_flag;   // per parametric variable: varies inside a group
  uint8_t reordered;
  uint8_t has_replicates;
  uint8_t merged_near;  // this fit moved near points onto one (merge_near was set)

  // Smoothing-parameter settings.
  double* log_lambda_eval;
  int32_t n_lambda_eval;
  int32_t n_lambda_slots;
  uint8_t fixed_lambda;
  double fixed_log_nlambda;
  double df_tol;
  double search_bounds[2];
  int32_t search_budget;  // 0: kSearchBudget
  int32_t n_trials;
  uint8_t record_trials;
  uint8_t need_hat_diag;
  uint8_t need_posterior;
  double merge_distance;
  double qr_tol;

  // Evaluation grid of the fit and contour graphs.
  int32_t plot_grid_points;
  double* grid_x;
  double* grid_z;
  uint8_t want_fitted_by_lambda;
  uint8_t want_grid_by_lambda;
  uint8_t want_grid_se_by_lambda;
  uint8_t want_grid_fit;
  uint8_t want_grid_se;
  int32_t n_dep_fit;  // dependents in the fit workspace

  // Decomposition of the standard path (once per design).
  double* sqrt_w;       // n_unique: sqrt of the point weights (weighted fits only)
  double* t_qr;         // n x p: Householder factors of W^1/2 T
  double* rdiag_t;      // p: diagonal of R
  double* b_matrix;     // n x n: Q^T K~ Q; trailing q x q block holds evecs
  double* evecs;        // b_matrix + p*n + p, leading dimension n
  double* svals;        // q singular values, decreasing
  double* hat_update;   // p x n: Q diag(I_p, evecs) = diag(I_p, evecs) - Y hat_update
  double* b12_evecs;    // p x q: B12 * evecs
  int32_t* null_start;  // d integers for the null-space builder
  int32_t n_components;
  // The factored route: B22 = Q_B B Q_B^T with B banded (band_kd
  // off-diagonals), Q_B's reflectors in b_matrix's trailing block beyond the
  // band; evecs, hat_update and b12_evecs are not formed (evecs is null), and
  // svals holds the largest singular value only.
  uint8_t factored;
  int32_t band_kd;
  double* band;      // (band_kd + 1) x q: B in band storage
  double* band_tau;  // q: reflector factors of Q_B (q - band_kd used)
  // Order q of the reduced penalty from which the factored route is taken
  // when it applies; 0 means the fit's default.
  int32_t factored_min_order;
  // Band width of the factored route in place of the fit's choice for its
  // order, at most kBandWidthTest; 0 means the fit's choice.
  int32_t factored_band_kd;
  // Eigenpairs the certified route may hold at most, in place of its memory
  // cap, for its tests; 0 means the cap.
  int32_t certified_basis_max;

  // The one-variable route of the standard fit (fit/one_variable.h) while
  // its design is current, and the request to take the dense route instead.
  OneVariableFit* one_variable;
  uint8_t dense_only;

  // Per-dependent solution (copied out by store_dependent_results).
  double* coef;  // n_null null-space coefficients, then n_unique kernel coefficients
  double* fitted;
  double* hat_diag;
  double* criterion_at_list;  // n_lambda_slots + 1
  double* qty;                // transformed response Q^T y~ (z in p .. p+l-1)
  double penalty;
  double rss;
  double trace_i_minus_a;
  double pure_error_ss;
  double n_lambda;  // the chosen N*lambda
  double lambda;
  double gcv_value;
  // The likelihood criterion at the choice and its own sigma-hat (SELECT=ML
  // or REML; 0 otherwise).
  double like_value;
  double like_sigma;
  double sigma;    // sqrt(RSS / tr(I - A)), formed where its square would underflow
  int32_t n_kept;  // l: leading components with s^2 above the noise floor

  // Posterior matrices for standard-error factors.
  double* post_null;  // p x p, followed by p x p of scratch
  double* post_kernel_inv;
  PartialWorkspace* partial;   // the partial fit's workspace while it runs
  CertifiedDesign* certified;  // the certified route's design while it runs

  // Current prediction request.
  const double* pred_x;    // n_pred x d
  const double* pred_par;  // n_pred x (n_par_const + n_par_vary)
  int32_t n_pred;
  double* pred_out;
  double* pred_se_out;  // may be null
  uint8_t pred_want_se;
  int32_t n_pred_unusable;  // out: points whose null-space row or kernel overflowed (missing)
};

// Rows of fit_stats_all.
constexpr int kFitStatRows = 8;

struct FitResults {
  double* fitted_all;
  double* hat_diag_all;
  double* criterion_list_all;
  // Per statistic a row of n_dep values: lambda, penalty, RSS, tr(I - A),
  // pure-error sum of squares, sigma (the root error variance, 0 for a fit
  // whose RSS is at rounding level of the response's centred sum of squares),
  // then with SELECT=ML or REML the criterion at the choice and its sigma-hat.
  double* fit_stats_all;
  // Per statistic a row of n_dep values: components, coefficients, null
  // space, points, and 1 for a fit on the certified route.
  int32_t* fit_counts_all;
  int32_t* n_trials_all;
  int32_t* dep_rows;
  int32_t* dep_unique;
  double* dep_total;
  int32_t* dep_status;
  double** fitted_by_lambda;
  double** grid_pred;
  double** grid_se;
  double** grid_pred_by_lambda;
  double** grid_se_by_lambda;
  double** trial_log_nlambda;
  double** trial_value;
  double** sigma_by_lambda;  // per dependent: sqrt(RSS / tr(I - A)) at the list entries
};

}  // namespace vm
