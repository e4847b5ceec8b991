// How the fit statistics table and the diagnostics panel show the residual
// sum of squares and the root error variance.
#pragma once

#include <cmath>

#include "state/fit_state.h"

namespace vm {

// RSS as shown: 0 when the fit put it at rounding level of the response's
// centred sum of squares (then sigma is 0). A cut-off in absolute terms would
// make a well-fitted response measured in small units look like an exact fit.
inline double shown_rss(double rss, double sigma) { return sigma == 0.0 ? 0.0 : rss; }

// sqrt(RSS / tr(I - A)) as shown, for a trace the caller found not to vanish.
// The fit forms sigma before its square can underflow, so it is taken as it
// stands wherever the fit's trace floor does not apply.
inline double shown_root_variance(double rss, double trace, double sigma) {
  if (sigma == 0.0) return 0.0;
  if (!std::isless(trace, kSigmaTraceFloor)) return sigma;
  return std::sqrt(rss / trace);
}

}  // namespace vm
