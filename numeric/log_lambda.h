// The smoothing value on its two scales: lambda, and log10(n lambda) for n
// observations. Every conversion goes through these two, so that the guards
// are the same wherever a value is shown, fitted or drawn.
#pragma once
#include <cfloat>
#include <cmath>

namespace vm {

// log10(n * lambda), or `none` where it has no logarithm (lambda or n not a
// positive finite number). A product beyond the double range is taken as the
// sum of the two logarithms, so it stays finite. Quiet comparisons: a NaN
// operand raises no trap.
inline double log10_n_lambda(double n, double lambda, double none) {
  if (!std::isgreater(lambda, 0.0) || !std::isgreater(n, 0.0) || !std::isfinite(lambda) ||
      !std::isfinite(n))
    return none;
  return lambda <= DBL_MAX / n ? std::log10(lambda * n) : std::log10(lambda) + std::log10(n);
}

// lambda = 10^e / n, or `none` where 10^e leaves the double range (|e| > 308)
// or n is not positive.
inline double lambda_of_log10_n(double e, double n, double none) {
  if (!std::islessequal(std::fabs(e), 308.0) || !std::isgreater(n, 0.0)) return none;
  return std::pow(10.0, e) / n;
}

}  // namespace vm
