// The graph data tables of one dependent: OutputStatistics, one row per
// observation of the fit with its ID, model and dependent values, the fitted
// value and residual (and the residuals at every list entry), and
// graphStatistics, one row per point of the plotting grid with the fitted
// surfaces and their limits.
#include <cfloat>
#include <cmath>

#include "host/ods_names.h"
#include "output/graphics.h"

namespace vm {

// With pred 10, v 0.04, sigma 5 and z 1.96, r is 0.2 * 5 = 1 and the limits are 11.96 and 8.04.
// Both outputs are set to missing first, so callers may ignore the result.
bool confidence_limits(double pred, double v, double sigma, double z, double* upper,
                       double* lower) {
  *upper = *lower = host_missing();
  // The negated comparisons also reject NaN, which a plain v < 0.0 would let through. Zero passes
  // and gives limits equal to pred.
  if (is_missing(pred) || !std::isgreaterequal(v, 0.0) || !std::isgreaterequal(sigma, 0.0))
    return false;
  // sqrt(v) * sigma: sigma stays representable where its square would not.
  const double r = std::sqrt(v) * sigma;
  // Keeps |pred| and |z| * r each below a quarter of DBL_MAX, so their sum cannot overflow. The +
  // 1.0 avoids a division by zero when z is 0.
  const double bound = DBL_MAX / 4.0;
  if (!std::isless(r, bound / (std::fabs(z) + 1.0)) || !std::isless(std::fabs(pred), bound))
    return false;
  *upper = pred + z * r;
  *lower = pred - z * r;
  return true;
}

namespace {

// Moves to the next observation of the current group; false at its end.
bool next_observation(DataSet* ds) {
  // Stays null when no record is delivered, and that alone ends the caller's loop; a nonzero
  // status is reported separately.
  void* record = nullptr;
  const int status = ds_read_next(ds, &record);
  if (status != 0) ds_read_failed(ds, status, 1);
  return record != nullptr;
}

Attr name_entry(HostString* name) { return Attr::hstr(kKeyName, name); }
Attr label_entry(const char* text) { return Attr::hstr(kKeyLabel, ods_literal(text)); }
Attr variable_template() { return Attr::hstr(kKeyTemplate, ods_literal(col::Variable)); }
Attr descriptor_entry(const VariableDescriptor& v) {
  return Attr::ptr(kKeyVariable, kAttrDescriptor, &v);
}

// A model variable's column: template "Variable", the variable, its label.
void variable_column(Object* t, const VariableDescriptor& v, double* cell) {
  Attr a[3] = {variable_template(), descriptor_entry(v),
               Attr::hstr(kKeyLabel, text_label_or_name(v))};
  add_column(t, cell, 3, a);
}

}  // namespace

// Columns are bound to the addresses of cells, and each ods_add_row takes what the cells hold at
// that moment. Some cells are locals of this function, so all rows must be added before it
// returns.
int output_statistics(RunState* rs, GraphContext* cx) {
  const int32_t i = rs->current_dep;
  const int32_t np = rs->n_par, d = rs->n_smooth, nd = rs->n_dep;
  const int32_t nf = rs->has_freq ? 1 : 0;
  // One array holds the parametric, smoothing, frequency, dependent and ID values in that order.
  // With np = 1, d = 2 and a frequency, v_freq is at 3 and v_dep at 4; without one both are at 3,
  // so v_freq may be read only when nf is set.
  double* const v_par = rs->model_values;
  double* const v_smooth = v_par + np;
  double* const v_freq = v_smooth + d;
  double* const v_dep = v_freq + nf;
  const bool by_entry = rs->plot_rbys && cx->n_list > 0 && cx->resid_cells;

  // Serves as both the observation number shown and the count of rows paired with the fit so far.
  int32_t obs = 0;
  double pred = 0.0, resid = 0.0;

  // 1. Columns.
  Object* t = create_graph_table(rs, "OutputStatistics");
  Attr obs_col[2] = {name_entry(ods_literal(col::Obs)), Attr::i32(kKeyColumnType, 4)};
  add_column(t, &obs, 2, obs_col);
  if (rs->has_id && rs->id_slots) {
    // ID cells follow the dependents, and each takes id_slots[j] doubles. Slots of 1, 0 and 2 give
    // columns numbered 1 and 3, at offsets 0 and 1.
    double* cell = v_dep + nd;
    for (int32_t j = 0; j < rs->n_id; ++j) {
      if (rs->id_slots[j] <= 0) continue;  // no usable variable: no column, number not reused
      const VariableDescriptor& v = rs->id_desc[j];
      Attr a[5] = {Attr::hstr(kKeyTemplate, ods_literal(col::Id)), descriptor_entry(v),
                   name_entry(numbered(col::id, j + 1)),
                   Attr::hstr(kKeyLabel, text_label_or_name(v)),
                   Attr::i32(kKeyCharLength, v.length)};
      add_column(t, cell, 5, a);
      cell += rs->id_slots[j];
    }
  }
  Attr dep_col[4] = {variable_template(), descriptor_entry(*cx->dep),
                     name_entry(ods_literal(col::DepVar)), Attr::hstr(kKeyLabel, cx->dep_label)};
  add_column(t, &v_dep[i], 4, dep_col);
  for (int32_t j = 0; j < np; ++j) variable_column(t, rs->par_desc[j], &v_par[j]);
  for (int32_t j = 0; j < d; ++j) variable_column(t, rs->smooth_desc[j], &v_smooth[j]);
  Attr pred_col[3] = {name_entry(ods_literal(col::Pred)), Attr::i32(kKeyColumnType, 5),
                      label_entry("Predicted Value")};
  add_column(t, &pred, 3, pred_col);
  Attr resid_col[3] = {name_entry(ods_literal(col::Residual)), Attr::i32(kKeyColumnType, 5),
                       label_entry("Residual")};
  add_column(t, &resid, 3, resid_col);
  if (by_entry) {
    for (int32_t j = 0; j < cx->n_list; ++j) {
      Attr a[3] = {variable_template(), name_entry(numbered(col::R_LAMBDA, j)),
                   label_entry("Residual")};
      add_column(t, &cx->resid_cells[j], 3, a);
    }
  }
  ods_end_columns(t);
  Object* out = bind_graph_table(rs, t, tpl::OutputStatistics, &cx->ref_tables[0]);

  // 2. Where the fit keeps this dependent's values. In the per-dependent
  // mode the column is compacted to the dependent's rows, unless merging
  // stored the fitted values of every row of the group.
  const bool per_dep = rs->per_dep_rows != 0;
  // Without dep_rows the count is 0, and the table is delivered with its columns but no rows.
  const int32_t used_rows = per_dep ? (rs->dep_rows ? rs->dep_rows[i] : 0) : rs->n_rows;
  const bool full_column = per_dep && rs->dep_fitted_full && rs->dep_fitted_full[i];
  const double* by_lambda = by_entry && rs->fitted_by_lambda ? rs->fitted_by_lambda[i] : nullptr;
  const double missing = host_missing();

  // 3. The group's observations, with the skip rules of observation reading.
  DataSet* in = rs->data_in;
  ds_rewind_group(in, 66);
  int32_t group_row = 0;  // rows observation reading kept for the group
  while (next_observation(in)) {
    // The tests below read model_values, so the fetch must come first.
    ds_fetch(rs->in_binding);
    bool skip = false;
    for (int32_t j = 0; j < np + d && !skip; ++j) skip = is_missing(v_par[j]);
    if (skip) continue;
    // A frequency such as 0.9 drops the row, just as a missing one does.
    if (nf && (is_missing(v_freq[0]) || v_freq[0] < 1.0)) continue;
    bool all_missing = true;
    for (int32_t k = 0; k < nd && all_missing; ++k) all_missing = is_missing(v_dep[k]);
    if (all_missing) continue;
    // Counted before this dependent is tested, because a full column also has places for rows
    // where only this dependent is missing. If it is missing in the second of three rows, the
    // third has row 2 but k 1.
    const int32_t row = group_row++;
    if (is_missing(v_dep[i])) continue;
    if (obs >= used_rows) break;  // the fit kept fewer rows: nothing to pair
    const int32_t k = obs++;
    const int64_t at = full_column ? row : k;
    const double y = v_dep[i];
    // Stored row by row with nd values each: row 2 of dependent 1 among 3 is element 2 * 3 + 1 =
    // 7.
    pred = rs->fitted_all ? rs->fitted_all[at * nd + i] : missing;
    resid = is_missing(pred) ? missing : y - pred;
    if (by_entry) {
      for (int32_t j = 0; j < cx->n_list; ++j) {
        // Stored entry after entry, used_rows values each, and indexed by k even when fitted_all
        // is a full column. Entry 2, k 5 and 100 rows give element 205.
        const double f = by_lambda ? by_lambda[int64_t{j} * used_rows + k] : missing;
        cx->resid_cells[j] = is_missing(f) ? missing : y - f;
      }
    }
    ods_add_row(t);
  }

  // 4. Deliver.
  ods_end_rows(t, false);
  ods_publish(rs->ods_manager, out, nullptr);
  return kRcOk;
}

int graph_statistics(RunState* rs, GraphContext* cx) {
  const int32_t i = rs->current_dep;
  const int32_t d = rs->n_smooth, np = rs->n_par;
  const bool fit = rs->plot_fit != 0;
  const bool fit_clm = fit && rs->plot_fit_clm;
  // Without a list or its work cells the panel columns are left out; the selected fit's columns do
  // not depend on this.
  const bool panel = rs->plot_fitpanel && cx->n_list > 0 && cx->pgrid_cells;
  const bool panel_clm = panel && rs->plot_fitpanel_clm && cx->ucl_cells && cx->lcl_cells;
  double sel[3] = {0.0, 0.0, 0.0};  // PGRID_OPT_LBD, UCLM_OPT_LBD, LCLM_OPT_LBD

  // 1. Columns.
  Object* t = create_graph_table(rs, "graphStatistics");
  for (int32_t j = 0; j < d; ++j) {
    Attr a[3] = {variable_template(), name_entry(numbered(col::XGRID, j)),
                 Attr::hstr(kKeyLabel, text_label_or_name(rs->smooth_desc[j]))};
    add_column(t, &cx->grid_cells[j], 3, a);
  }
  // Parametric coordinates sit after the d smoothing ones in grid_cells; the row loop below must
  // fill them at the same offset.
  for (int32_t j = 0; j < np; ++j) {
    Attr a[3] = {variable_template(), name_entry(numbered(col::SGRID, j)),
                 Attr::hstr(kKeyLabel, text_label_or_name(rs->par_desc[j]))};
    add_column(t, &cx->grid_cells[d + j], 3, a);
  }
  auto number_column = [&](const char* name, const char* label, double* cell) {
    Attr a[3] = {name_entry(ods_literal(name)), Attr::i32(kKeyColumnType, 5), label_entry(label)};
    add_column(t, cell, 3, a);
  };
  if (fit) number_column(col::PGRID_OPT_LBD, "Predicted", &sel[0]);
  if (fit_clm) {
    number_column(col::UCLM_OPT_LBD, "Upper Band", &sel[1]);
    number_column(col::LCLM_OPT_LBD, "Lower Band", &sel[2]);
  }
  if (panel) {
    for (int32_t j = 0; j < cx->n_list; ++j) {
      Attr a[3] = {variable_template(), name_entry(numbered(col::PGRID_LBD, j)),
                   label_entry("Predicted")};
      add_column(t, &cx->pgrid_cells[j], 3, a);
      // Limits follow their own entry's prediction, so the column order is predicted, upper, lower
      // for each entry in turn.
      if (!panel_clm) continue;
      Attr u[3] = {name_entry(numbered(col::UCLM_LBD, j)), Attr::i32(kKeyColumnType, 5),
                   label_entry("Upper Band")};
      add_column(t, &cx->ucl_cells[j], 3, u);
      Attr l[3] = {name_entry(numbered(col::LCLM_LBD, j)), Attr::i32(kKeyColumnType, 5),
                   label_entry("Lower Band")};
      add_column(t, &cx->lcl_cells[j], 3, l);
    }
  }
  ods_end_columns(t);
  Object* out = bind_graph_table(rs, t, tpl::graphStatistics, &cx->ref_tables[1]);

  // 2. One row per grid point; none when the fit built no grid.
  const int32_t g = rs->grid_x ? rs->plot_grid_points : 0;
  const double missing = host_missing();
  // Folds a null outer array and a null entry for this dependent into one null, so each use below
  // needs a single test and shows missing values.
  auto dep_array = [&](double** arr) { return arr ? arr[i] : nullptr; };
  const double* gp = dep_array(rs->grid_pred);
  const double* gs = dep_array(rs->grid_se);
  const double* gpl = dep_array(rs->grid_pred_by_lambda);
  const double* gsl = dep_array(rs->grid_se_by_lambda);
  const double* sl = dep_array(rs->sigma_by_lambda);
  for (int32_t r = 0; r < g; ++r) {
    // Grid points are stored whole, one after another: with d = 2, point 4 is at elements 8 and 9.
    for (int32_t j = 0; j < d; ++j) cx->grid_cells[j] = rs->grid_x[int64_t{r} * d + j];
    for (int32_t j = 0; j < np; ++j)
      cx->grid_cells[d + j] = rs->grid_z ? rs->grid_z[int64_t{r} * np + j] : missing;
    if (fit) {
      sel[0] = gp ? gp[r] : missing;
      if (fit_clm)
        confidence_limits(sel[0], gs ? gs[r] : missing, cx->sigma, cx->z_alpha, &sel[1], &sel[2]);
    }
    if (panel) {
      for (int32_t j = 0; j < cx->n_list; ++j) {
        // List results are stored one whole grid per entry: entry 2, point 7 on a 50-point grid is
        // element 107.
        const int64_t at = int64_t{j} * rs->plot_grid_points + r;
        cx->pgrid_cells[j] = gpl ? gpl[at] : missing;
        // Each entry has its own sigma; cx->sigma belongs to the selected fit and would give
        // limits of the wrong width here.
        if (panel_clm)
          confidence_limits(cx->pgrid_cells[j], gsl ? gsl[at] : missing, sl ? sl[j] : missing,
                            cx->z_alpha, &cx->ucl_cells[j], &cx->lcl_cells[j]);
      }
    }
    ods_add_row(t);
  }
  ods_end_rows(t, false);
  ods_publish(rs->ods_manager, out, nullptr);
  return kRcOk;
}

}  // namespace vm
