// The fit workspace and the per-dependent result arrays of one BY group.
#pragma once
#include <cstdint>

namespace vm {

// Plain data without default values or a destructor. The pointers carry no lengths, so whoever
// fills the struct must keep the arrays in step with the counts and see to their release.
struct FitWorkspace {
  double* x_work;
  double* par_saved;
  int32_t d;
  int32_t n_rows;
  int32_t n_unique;
  double n_total;
  int32_t n_par_const;
  int32_t n_par_vary;
  int32_t n_poly;
  int32_t n_null;
  double* log_lambda_eval;
  int32_t n_lambda_eval;
  double* lambda_given;
  int32_t n_lambda_slots;
  uint8_t fixed_lambda;
  double fixed_log_nlambda;
  double df_tol;
  double search_bounds[2];
  int32_t search_budget;
  int32_t n_trials;
  uint8_t record_trials;
  uint8_t need_hat_diag;
  uint8_t need_posterior;
  double merge_distance;
  double qr_tol;
  int32_t plot_grid_points;
  double* grid_x;
  double* grid_z;
  uint8_t want_fitted_by_lambda;
  uint8_t want_grid_by_lambda;
  uint8_t want_grid_se_by_lambda;
  uint8_t want_grid_fit;
  uint8_t want_grid_se;
  uint8_t merged_near;
  int32_t n_dep_fit;  // dependents in the fit workspace
};

struct FitResults {
  double* fitted_all;
  double* hat_diag_all;
  double* criterion_list_all;
  double* fit_stats_all;
  int32_t* fit_counts_all;
  int32_t* n_trials_all;
  int32_t* dep_rows;
  int32_t* dep_unique;
  double* dep_total;
  int32_t* dep_status;
  // The double pointers add a level of indirection. fit_partial reads the like-named fields of
  // RunState by dependent index first, and there a null at either level means that no output is
  // written.
  double** fitted_by_lambda;
  double** grid_pred;
  double** grid_se;
  double** grid_pred_by_lambda;
  double** grid_se_by_lambda;
  double** trial_log_nlambda;
  double** trial_value;
  double** sigma2_by_lambda;
};

}  // namespace vm
