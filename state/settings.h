// Run settings, plot requests and per-SCORE arrays: what statement
// interpretation makes of the parsed step. Every later stage reads these and
// never the statement nodes.
#pragma once
#include <cstdint>

#include "host/types.h"

namespace vm {

// The criteria of SELECT= (their definitions: fit/fit.h, likelihood_criterion).
enum SmoothingCriterion : uint8_t { kCriterionGcv = 0, kCriterionMl = 1, kCriterionReml = 2 };

struct RunSettings {
  StatementNode* statements;
  DataSet* data_in;
  int32_t n_data_vars;
  int32_t n_by;
  int32_t* by_vars;
  uint8_t has_by;
  int32_t n_freq;
  int32_t freq_var;
  uint8_t has_freq;
  int32_t n_id;
  int32_t* id_vars;
  uint8_t has_id;
  int32_t n_weight;
  int32_t* weight_vars;
  int32_t n_dep;
  int32_t* dep_vars;
  int32_t n_par;
  int32_t* par_vars;
  uint8_t has_par;
  int32_t n_smooth;
  int32_t* smooth_vars;
  uint8_t has_smooth;
  double* lambda_list;
  int32_t n_lambda_list;
  uint8_t has_lambda_list;
  double* log_lambda_list;
  int32_t n_log_lambda_list;
  uint8_t has_log_lambda_list;
  double lambda0;
  uint8_t has_lambda0;
  double log_lambda0;
  uint8_t has_log_lambda0;
  double df_target;  // -1 when absent
  uint8_t has_df;
  int32_t m_order;
  double alpha;
  double distance;
  uint8_t merge_near;  // DISTANCE= asks for near points to be merged
  uint8_t no_intercept;
  uint8_t has_range;
  double range_lo;
  double range_hi;
  int32_t k_value;
  uint8_t p_flag;
  uint8_t method_fast;
  // The fit's route for two or more smoothing variables: 0 chosen by size,
  // 1 the exact fit (EXACT), 2 the certified fit from leading eigenpairs
  // (CERTIFIED).
  uint8_t fit_route;
  // The criterion that chooses the smoothing value where neither DF= nor a
  // fixed value does (SELECT=): a SmoothingCriterion (defined in fit/fit.h).
  uint8_t criterion;
  DataSet* output_out;
  uint8_t has_output;
  int32_t n_out_stats;
  uint8_t out_pred, out_std, out_resid, out_lclm, out_uclm, out_adiag, out_coef;
  uint8_t out_need_stderr;
  int32_t n_score;
  uint8_t has_score_data;
  uint8_t has_score_out;
  // Per SCORE statement (n_score entries each, step pool).
  DataSet** score_data;
  DataSet** score_out;
  uint8_t* score_pred;
  uint8_t* score_std;
  uint8_t* score_lclm;
  uint8_t* score_uclm;
  uint8_t* score_need_stderr;
  uint8_t* score_no_by_match;
};

// One byte per plot request; 0 off, non-zero on.
struct PlotRequests {
  uint8_t plot_unpack;
  uint8_t plot_fitpanel, plot_fitpanel_unpack, plot_fitpanel_obs, plot_fitpanel_clm;
  uint8_t plot_fit, plot_fit_obs, plot_fit_clm;
  uint8_t plot_residuals, plot_residuals_unpack, plot_residuals_smooth;
  uint8_t plot_rbys, plot_rbys_unpack, plot_rbys_smooth;
  uint8_t plot_diagnostics, plot_diagnostics_unpack;
  uint8_t plot_rhist, plot_qq, plot_rbyp, plot_obyp, plot_rf;
  uint8_t plot_score, plot_scorepanel, plot_scorepanel_unpack;
  uint8_t plot_criterion, plot_criterion_nopath;
};

}  // namespace vm
