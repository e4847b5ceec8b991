// The standard fit with one smoothing variable in time and memory linear in
// the number of distinct points.
//
// With d = 1 the thin-plate spline of order m is the natural smoothing spline
// of degree 2m - 1, the posterior mean of the state-space model whose state
// at x is (f, f', ..., f^(m-1)) and whose m-th derivative is white noise
// (diffuse at the first point). The penalised least-squares problem is
// written in the states at the distinct points: one row per point for the
// observation, m rows per interval for the whitened state transition, and
// one column per parametric variable. That problem is block bidiagonal and
// is reduced by Givens rotations in one sweep from the first point to the
// last, then solved backwards; the covariance of the states is formed in the
// same backward sweep as a sum of positive semi-definite terms. No step
// divides by a gap between points, so clustered points and high orders keep
// their digits, and each smoothing value costs O(n (m + p)^3) operations with
// p the parametric columns.
#pragma once
#include <cstdint>

#include "state/run_state.h"

namespace vm {

// Orders and parametric columns the route handles; others take the dense
// route.
constexpr int kOneVariableMaxOrder = 6;
constexpr int kOneVariableMaxPar = 8;

struct OneVariableFit;

// True when the current standard fit takes this route: one smoothing
// variable, m and the parametric columns within the limits above, and the
// dense route not asked for.
bool one_variable_route(const RunState* rs);

// Obtains the route's workspace and factors the design: the weights, the
// rank test of the null-space matrix (the dense route's), and the largest
// singular value of the reduced penalty into rs->svals[0]. Returns 0 or a
// FitCode of decompose_standard.
int decompose_one_variable(RunState* rs);

// Returns the route's workspace to the group's pool and leaves the route.
void release_one_variable(RunState* rs);

// fit_standard on this route (response in rs->fitted). Returns 0 or a FitCode
// of fit_standard.
int fit_one_variable(RunState* rs);

// Predictions and standard-error factors at count points (one smoothing value
// and the parametric values of each, by rows) at the smoothing value nu of
// the coefficients in rs->coef. se may be null. Returns 0, kFitPredictMemory
// or kFitOverflow.
int predict_one_variable(RunState* rs, const double* x, const double* par, int count, double* pred,
                         double* se, double nu);

}  // namespace vm
