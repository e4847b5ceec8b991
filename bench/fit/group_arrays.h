// What the fit benchmarks share: the group arrays of one dependent bound into
// a run state as observation reading leaves it (the fit sets up its results).
#pragma once

#include <cstdint>
#include <vector>

#include "fit/fit.h"

namespace vmbench {

struct GroupArrays {
  std::vector<int32_t> missing;

  explicit GroupArrays(int n) : missing(n) {}

  // A fresh run state for n points in d smoothing variables (x, row-major)
  // with response y, penalty order m and standard errors asked for; the
  // caller adds any parametric variable.
  void bind(vm::RunState* r, int n, double* x, double* y, int d = 2, int m = 2) {
    *r = vm::RunState{};
    r->n_dep = 1;
    r->n_smooth = d;
    r->d = d;
    r->m_order = m;
    r->search_budget = vm::kSearchBudget;
    r->out_need_stderr = 1;
    r->n_obs_group = n;
    r->n_obs_used = n;
    r->x_saved = x;
    r->response = y;
    r->dep_missing = missing.data();
  }
};

}  // namespace vmbench
