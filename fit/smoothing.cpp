// Smoothing-parameter selection on the scale x = log10(N lambda): golden-section
// search of the GCV criterion, bisection for a degrees-of-freedom target, or a
// fixed value; the criterion is also evaluated at the list of given values.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fit/certified.h"
#include "fit/fit.h"
#include "numeric/kernels.h"

namespace vm {

namespace {

constexpr double kLowerDefault = 1.053671212772351e-7;  // 10^(1 + log10(eps)/2)
constexpr double kGoldSmall = 0.3819660112501051;
constexpr double kGoldLarge = 0.6180339887498949;
// tr(I - A) below this leaves its square too close to the normal range for
// N RSS / tr(I - A)^2 to be formed.
constexpr double kTraceFormable = 1e-140;
// The largest criterion value reported: finite after the scaling back to the
// response's units (by at most 2^300 in either direction, see select_smoothing).
constexpr double kCriterionCap = 1e300;

inline void record_trial(SearchContext* c, int k, double x, double v) {
  if (c->record == 1 && c->trial_x && c->trial_v) {
    c->trial_x[c->trial_offset + k - 1] = x;
    c->trial_v[c->trial_offset + k - 1] = v;
  }
}

// V from RSS and tr(I - A), both left in ev.
double criterion_from(double rss, double trace, CriterionEval* ev) {
  ev->rss = rss;
  ev->trace = trace;
  // An RSS at rounding level with residual degrees of freedom left is an exact
  // fit: V = 0. Near interpolation both RSS and tr(I - A) vanish and their
  // ratio is what counts; a V of 0 there would draw every search to the end
  // of its interval that reaches furthest into interpolation.
  if (!(std::fabs(rss) > ev->zero) && trace >= 0.5) return 0.0;
  const double num = ev->n_total * rss;
  const double t2 = trace * trace;
  // A vanishing trace makes the criterion infinite; keep it representable.
  if (!(t2 > num / DBL_MAX)) return DBL_MAX;
  return num / t2;
}

// True when V = N RSS / tr(I - A)^2 cannot be formed from the two sums:
// tr(I - A)^2 at or below the normal range (nu far below every s_j^2 with no
// residual degrees of freedom outside the components).
inline bool trace_vanishes(double trace) { return !(trace > kTraceFormable); }

// V where tr(I - A) vanishes with nu. With N = l + p, tr(I - A) = nu a and
// RSS = r0 + nu^2 b for a = sum 1/(s_j^2 + nu) and b the squared norm of the
// scores divided by s_j^2 + nu, so V = N (r0 / (nu a)^2 + b / a^2): the
// second term is the criterion's finite limit as nu -> 0 (the fit
// interpolates and both sums vanish together), taken without nu. A positive
// floor r0 makes V grow without bound: it is capped at kCriterionCap.
double criterion_limit(double nu, double a, double b, CriterionEval* ev) {
  const double r0 = ev->r0 < 0.0 ? ev->zero : ev->r0;
  const double t = nu * a;
  double v = ev->n_total * (b / a) / a;
  if (r0 > 0.0) {
    const double root = std::sqrt(r0);
    if (!(t > root * 1e-150)) return kCriterionCap;
    v += ev->n_total * (r0 / t) / t;
  }
  return v < kCriterionCap ? v : kCriterionCap;
}

// log Q for Q = r0 + nu b (b = sum z_j^2/(s_j^2 + nu), so that nu b stays
// below the scores' squared norm): where Q leaves the normal range with nu,
// log nu + log(b + r0/nu).
double log_quad(double r0, double nu, double b) {
  const double q = r0 + nu * b;
  if (q > 1e-290) return std::log(q);
  if (!(b > 0.0) && !(r0 > 0.0)) return std::log(DBL_MIN);
  return std::log(nu) + std::log(b + r0 / nu);
}

// The likelihood criterion from log Q and D.
double likelihood_from_log(double lq, double logdet, const CriterionEval* ev) {
  const double m = likelihood_dof(ev);
  return m * (lq - std::log(m)) + logdet;
}

// V at x from a route's own RSS and tr(I - A).
double route_criterion(SearchContext* c, double x) {
  CriterionEval* ev = &c->ev;
  const double nu = nu_of_log(x);
  RouteValues rv{};
  if (c->route->evaluate(c->route->ctx, nu, &rv) != 0) {
    c->route->failed = 1;
    ev->rss = 0.0;
    ev->trace = ev->n_total;
    return DBL_MAX;
  }
  const double rss = rv.rss + (ev->r0 < 0.0 ? ev->zero : ev->r0);
  if (ev->kind != kCriterionGcv) {
    ev->rss = rss;
    ev->trace = rv.trace;
    ev->quad = rv.quad + (ev->r0 > 0.0 ? ev->r0 : 0.0);
    return likelihood_criterion(ev->quad, rv.logdet, ev);
  }
  if (trace_vanishes(rv.trace)) {
    ev->rss = rss;
    ev->trace = rv.trace;
    return criterion_limit(nu, rv.a, rv.b, ev);
  }
  return criterion_from(rss, rv.trace, ev);
}

// V at x for the context's route.
double criterion(SearchContext* c, double x) {
  if (c->route) return route_criterion(c, x);
  if (c->eval) return c->eval(c->user, x, &c->ev);
  if (c->cert) {
    // The certified route: the estimates inside the certified intervals.
    const CertifiedValues v = c->cert->at(nu_of_log(x));
    return criterion_from(v.rss_est, c->ev.n_total - v.trace_a_est, &c->ev);
  }
  return gcv_criterion(x, c->s, c->z, c->l, &c->ev);
}

// V at every list entry, with sigma when its buffer exists.
void evaluate_list(SearchContext* c) {
  for (int i = 0; i < c->n_list; ++i) {
    c->crit_list[i] = criterion(c, c->list[i]);
    if (c->sigma) c->sigma[i] = std::sqrt(sigma2_of(&c->ev));
  }
}

inline double trace_at(SearchContext* c, double x) {
  criterion(c, x);
  return c->ev.trace;
}

}  // namespace

double nu_of_log(double x) {
  // The lower clamp only keeps nu a normal positive number: a search interval
  // that follows small units of the smoothing variables reaches far below 1.
  if (x > 305.0) return 1.7976931348623157e308;
  if (!(x >= -300.0)) return 1e-300;
  return std::pow(10.0, x);
}

const char* criterion_name(int criterion) {
  return criterion == kCriterionReml ? "REML" : criterion == kCriterionMl ? "ML" : "GCV";
}

double likelihood_dof(const CriterionEval* ev) {
  return ev->kind == kCriterionReml ? ev->n_total - ev->p : ev->n_total;
}

double log1p_ratio(double s2, double nu) {
  // s^2/nu may overflow for nu near the bottom of its range; log(s^2 + nu) -
  // log(nu) loses digits only where s^2 is small against nu.
  return s2 <= nu ? std::log1p(s2 / nu) : std::log(s2 + nu) - std::log(nu);
}

double likelihood_criterion(double quad, double logdet, const CriterionEval* ev) {
  return likelihood_from_log(std::log(quad > DBL_MIN ? quad : DBL_MIN), logdet, ev);
}

namespace {

// The likelihood criteria on the spectral form (see SmoothingCriterion); RSS
// and tr(I - A) are left in ev as for V.
double spectral_likelihood(double nu, const double* s, const double* z, int l, CriterionEval* ev) {
  double trace = ev->n_total - l - ev->p;
  double rss = ev->r0 < 0.0 ? ev->zero : ev->r0;
  const double r0 = ev->r0 > 0.0 ? ev->r0 : 0.0;
  double b = 0.0, logdet = 0.0;
  for (int j = 0; j < l; ++j) {
    const double s2 = s[j] * s[j];
    const double g = nu / (s2 + nu);
    trace += g;
    const double r = z[j] * g;
    rss += r * r;
    // z^2/(s^2 + nu): Q = r0 + nu b without the underflow of z^2 g.
    b += z[j] * (z[j] / (s2 + nu));
    logdet += log1p_ratio(s2, nu);
  }
  ev->rss = rss;
  ev->trace = trace;
  const double lq = log_quad(r0, nu, b);
  ev->quad = std::exp(lq);
  return likelihood_from_log(lq, logdet, ev);
}

}  // namespace

double gcv_criterion(double x, const double* s, const double* z, int l, CriterionEval* ev) {
  const double nu = nu_of_log(x);
  if (ev->kind != kCriterionGcv) return spectral_likelihood(nu, s, z, l, ev);
  double trace = ev->n_total - l - ev->p;
  double rss = ev->r0 < 0.0 ? ev->zero : ev->r0;
  for (int j = 0; j < l; ++j) {
    // 1/(s^2/nu + 1) written as nu/(s^2 + nu), which stays finite for every nu.
    const double g = nu / (s[j] * s[j] + nu);
    trace += g;
    const double r = z[j] * g;
    rss += r * r;
  }
  if (trace_vanishes(trace)) {
    double a = 0.0, b = 0.0;
    for (int j = 0; j < l; ++j) {
      const double w = 1.0 / (s[j] * s[j] + nu);
      a += w;
      b += (z[j] * w) * (z[j] * w);
    }
    ev->rss = rss;
    ev->trace = trace;
    return criterion_limit(nu, a, b, ev);
  }
  return criterion_from(rss, trace, ev);
}

double sigma2_of(const CriterionEval* ev) {
  const double rss = ev->rss <= ev->zero ? 0.0 : ev->rss;
  const double trace = ev->trace < kSigmaTraceFloor ? kSigmaTraceFloor : ev->trace;
  return rss / trace;
}

double search_gcv(double a, double b, SearchContext* c, int* budget) {
  if (a == b && c->n_list > 0) {
    // Fixed value with a list. sigma^2 is recorded at the list entries here
    // as well, so that the confidence bands of the fits by list entry exist.
    evaluate_list(c);
    c->v_chosen = criterion(c, a);
    return a;
  }
  if (c->n_list > 0) evaluate_list(c);
  double x1 = a + kGoldSmall * (b - a);
  double x2 = a + kGoldLarge * (b - a);
  double f1 = criterion(c, x1);
  double f2 = criterion(c, x2);
  int k = 1;
  while (k <= *budget) {
    if (f2 < f1) {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + kGoldLarge * (b - a);
      f2 = criterion(c, x2);
      record_trial(c, k, x2, f2);
    } else {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = a + kGoldSmall * (b - a);
      f1 = criterion(c, x1);
      record_trial(c, k, x1, f1);
    }
    ++k;
  }
  const double chosen = (a + b) / 2.0;
  c->v_chosen = criterion(c, chosen);
  if (c->n_list == 0 && c->crit_list) c->crit_list[0] = c->v_chosen;
  *budget = k - 1;
  return chosen;
}

int search_df(double a, double b, SearchContext* c, double df_target, double df_tol, int* budget,
              double* chosen) {
  const double n_total = c->ev.n_total;
  const double t_star = n_total - df_target;
  if (c->n_list > 0) evaluate_list(c);
  if (a == b) return -1;
  auto finish = [&](double x) {
    *chosen = x;
    c->v_chosen = criterion(c, x);
    if (c->n_list == 0 && c->crit_list) c->crit_list[0] = c->v_chosen;
  };
  // Even the least smoothing gives fewer degrees of freedom than asked.
  const double ta = trace_at(c, a);
  if (ta > t_star) {
    record_trial(c, 1, a, n_total - ta);
    *budget = 1;
    finish(a);
    return 0;
  }
  // Even the most smoothing gives more degrees of freedom than asked.
  const double tb = trace_at(c, b);
  if (t_star > tb) {
    record_trial(c, 1, b, n_total - tb);
    *budget = 1;
    finish(b);
    return 0;
  }
  double lo = a, hi = b;
  double u = (a + b) / 2.0;
  double tau = trace_at(c, u);
  const double tol = std::log10(1.0 + 1.000000000000111 * df_tol);
  int k = 1;
  int made = 0;
  while (k <= *budget) {
    if (tau <= t_star) {
      lo = u;
    } else {
      hi = u;
    }
    u = (lo + hi) / 2.0;
    const double tau2 = trace_at(c, u);
    record_trial(c, k, u, n_total - tau2);
    made = k;
    if (std::fabs(tau2 - tau) < tol) break;
    tau = tau2;
    ++k;
  }
  *budget = made;
  finish(u);
  return 0;
}

namespace {

// Degrees of freedom N - tr(I - A) at x.
double df_at(SearchContext* c, double x) { return c->ev.n_total - trace_at(c, x); }

// The RSS below which a fit counts as exact, for scores divided by scale:
// zero_unit > 0 says the given share is of the centred sum of squares of the
// response divided by zero_unit (both powers of two).
double zero_at_scale(const CriterionEval& ev, double scale) {
  if (!(ev.zero_unit > 0.0)) return ev.zero / scale / scale;
  int e = 2 * (std::ilogb(ev.zero_unit) - std::ilogb(scale));
  e = e < -1100 ? -1100 : e > 1000 ? 1000 : e;
  const double z = std::ldexp(ev.zero, e);
  return z < DBL_MAX ? z : DBL_MAX;
}

// A golden-section search ends at the lower end when its left bracket never
// moved: the choice then lies within the final bracket of that end.
bool at_lower(double x, double lower, double upper) { return x - lower <= 1e-9 * (upper - lower); }
bool at_upper(double x, double lower, double upper) { return upper - x <= 1e-9 * (upper - lower); }

// Points of the scan of [a, b] (see kScanPoints).
int scan_points(double a, double b) {
  const double need = std::ceil((b - a) / kScanSpacing) + 1.0;
  return need > kScanPoints ? (need < 1e4 ? static_cast<int>(need) : 10000) : kScanPoints;
}
inline double scan_x(double a, double b, int i, int m) {
  return i == m - 1 ? b : a + (b - a) * i / (m - 1);
}

// After the golden section chose x (V there in c->v_chosen, *budget trials):
// V at a scan of [a, b] and at the list entries inside it. When one of them
// is lower beyond rounding, the golden section runs again on the scan's
// bracket around the lowest and the better of the two choices is kept; the
// second search's trials follow the first's. Returns the choice.
//
// ML falls without bound towards interpolation where no residual is left
// outside the components (R0 = 0: N log Q + D ~ p log nu as nu -> 0), so
// that its lowest value is always at the lower end. Its choice is the
// lowest interior minimum of the scan (a scanned value not above either
// neighbour), and the golden section's choice only when it is not at the
// lower end.
double global_minimum(SearchContext* c, double a, double b, double x, int budget_given, int* budget,
                      SmoothingResult* out) {
  const double v_first = c->v_chosen;
  const bool interior = c->ev.kind == kCriterionMl;
  const bool first_inside = !interior || !at_lower(x, a, b);
  const int m = scan_points(a, b);
  const double step = (b - a) / (m - 1);
  const double v_cmp = first_inside ? v_first : DBL_MAX;
  double v_min = v_cmp, v_max = v_first, x_min = x;
  double v_prev = 0.0, v_prev2 = 0.0;
  for (int i = 0; i < m; ++i) {
    const double xi = scan_x(a, b, i, m);
    const double v = criterion(c, xi);
    v_max = std::fmax(v_max, v);
    if (!interior && v < v_min) {
      v_min = v;
      x_min = xi;
    }
    // The previous point, when it is a minimum between its neighbours.
    if (interior && i >= 2 && v_prev <= v_prev2 && v_prev <= v && v_prev < v_min) {
      v_min = v_prev;
      x_min = scan_x(a, b, i - 1, m);
    }
    v_prev2 = v_prev;
    v_prev = v;
  }
  for (int i = 0; i < c->n_list && !interior; ++i) {
    const double xi = c->list[i];
    if (!(xi >= a && xi <= b)) continue;
    if (c->crit_list[i] < v_min) {
      v_min = c->crit_list[i];
      x_min = xi;
    }
  }
  // A likelihood is a logarithm: its variation counts per degree of freedom
  // of sigma^2, not as a share of its value, which the units shift.
  const double flat_by =
      c->ev.kind == kCriterionGcv ? v_max : std::fmax(1.0, likelihood_dof(&c->ev));
  out->flat = v_max - std::fmin(v_min, v_first) <= kFlatShare * flat_by ? 1 : 0;
  if (!(v_min < v_cmp - kLowerShare * std::fabs(v_cmp))) {
    c->v_chosen = v_first;
    return x;
  }
  const double lo = std::fmax(a, x_min - step);
  const double hi = std::fmin(b, x_min + step);
  const int used = *budget;
  int budget2 = budget_given;
  c->trial_offset = used;
  const double x2 = search_gcv(lo, hi, c, &budget2);
  c->trial_offset = 0;
  *budget = used + budget2;
  if (c->v_chosen < v_cmp) {
    (first_inside ? out->moved : out->ml_interior) = 1;
    out->first_x = x;
    out->first_v = v_first;
    return x2;
  }
  c->v_chosen = v_first;
  if (c->n_list == 0 && c->crit_list) c->crit_list[0] = v_first;
  return x;
}

// After a DF= bisection over [a, b]: the degrees of freedom at the scan's
// points, which fall with log10(N lambda) in exact arithmetic; a rise beyond
// rounding is recorded.
void df_monotone(SearchContext* c, double a, double b, SmoothingResult* out) {
  const int m = scan_points(a, b);
  const double tol = 1e-9 * std::fmax(1.0, c->ev.n_total);
  double prev = df_at(c, a);
  for (int i = 1; i < m; ++i) {
    const double xi = scan_x(a, b, i, m);
    const double df = df_at(c, xi);
    if (df - prev > tol && df - prev > out->df_rise) {
      out->df_rises = 1;
      out->df_rise = df - prev;
      out->df_rise_x = xi;
    }
    prev = df;
  }
}

}  // namespace

int select_smoothing(SearchContext* c, double* bounds, double df_target, double df_tol,
                     int fixed_lambda, double fixed_log_nlambda, int* budget,
                     SmoothingResult* out) {
  const double* s = c->s;
  out->at_end = 0;
  out->df_missed = 0;
  out->moved = 0;
  out->ml_interior = 0;
  out->flat = 0;
  out->df_rises = 0;
  out->df_rise = 0.0;
  out->first_x = out->first_v = 0.0;
  c->trial_offset = 0;
  // 1. Largest singular value.
  if (!(std::fabs(s[0]) > 1.110223024625157e-14)) return 1;
  // 2. Every kept singular value positive.
  int last = 0;
  for (int j = c->l; j >= 1; --j) {
    if (s[j - 1] > 0.0) {
      last = j;
      break;
    }
  }
  if (last != c->l) return 2;
  // The criterion on scores scaled by a power of two near their size: V and
  // RSS scale by its square, and neither underflows for tiny responses nor
  // overflows for huge ones.
  double scale = 1.0;
  const double* z_given = c->z;
  const bool scaled = c->scratch || c->route;
  if (scaled) {
    double big = c->ev.r0 > 0.0 ? std::sqrt(c->ev.r0) : 0.0;
    if (c->route) {
      big = std::fmax(big, c->route->size);
    } else {
      for (int j = 0; j < c->l; ++j) big = std::fmax(big, std::fabs(c->z[j]));
    }
    if (big > 0.0 && std::isfinite(big)) scale = std::ldexp(1.0, std::ilogb(big));
    if (c->route) {
      c->route->scale = scale;
    } else {
      for (int j = 0; j < c->l; ++j) c->scratch[j] = c->z[j] / scale;
      c->z = c->scratch;
    }
    c->ev.r0 = c->ev.r0 / scale / scale;  // scale^2 itself may underflow
    c->ev.zero = zero_at_scale(c->ev, scale);
  } else if (c->ev.zero_unit > 0.0) {
    c->ev.zero = c->ev.zero * c->ev.zero_unit * c->ev.zero_unit;
  }
  // 3. Interval.
  double lower = bounds[0];
  double upper = bounds[1];
  const bool default_interval = lower == 0.0 && upper == 0.0;
  if (default_interval) {
    lower = std::log10(kLowerDefault);
    upper = 4.0 + 2.0 * std::log10(s[0]);
    bounds[0] = lower;
    bounds[1] = upper;
  }
  // Two decades below the smallest kept component the fit interpolates
  // (asked of a route only where it is used).
  double lower_scaled = 0.0;
  int extend_state = default_interval ? -1 : 0;  // -1: not yet known
  const double lower_given = lower;
  auto may_extend_now = [&]() {
    if (extend_state < 0) {
      const double s_small = c->route && c->route->smallest_singular
                                 ? c->route->smallest_singular(c->route->ctx)
                                 : s[c->l - 1];
      lower_scaled = 2.0 * std::log10(s_small) - 2.0;
      extend_state = lower_scaled < lower_given && lower_scaled < upper ? 1 : 0;
    }
    return extend_state == 1;
  };
  if (!(lower < upper) && may_extend_now()) {
    // The fixed lower end lies above the whole scale of the data.
    lower = bounds[0] = lower_scaled;
    extend_state = 0;
  }
  const int budget_given = *budget;
  double x;
  if (df_target > 0.0) {
    // 4. Degrees-of-freedom target; beyond reach at the fixed lower end, the
    //    lower end follows the scale.
    if (default_interval && df_at(c, lower) < df_target && may_extend_now() &&
        df_at(c, lower_scaled) > df_target)
      lower = bounds[0] = lower_scaled;
    if (search_df(lower, upper, c, df_target, df_tol, budget, &x) != 0) return -1;
    if (lower < upper) {
      out->df_max = df_at(c, lower);
      out->df_min = df_at(c, upper);
      if (df_target > out->df_max + 1e-6) out->df_missed = 1;
      if (df_target < out->df_min - 1e-6) out->df_missed = -1;
      df_monotone(c, lower, upper, out);
      c->v_chosen = criterion(c, x);
    }
  } else {
    // 5. Fixed value or GCV search.
    if (fixed_lambda == 1) lower = upper = fixed_log_nlambda;
    x = search_gcv(lower, upper, c, budget);
    if (lower < upper && default_interval && at_lower(x, lower, upper) && may_extend_now()) {
      lower = bounds[0] = lower_scaled;
      *budget = budget_given;
      x = search_gcv(lower, upper, c, budget);
    }
    // The golden section finds a minimum, not always the lowest: the scan
    // looks for another one.
    if (lower < upper) x = global_minimum(c, lower, upper, x, budget_given, budget, out);
    if (lower < upper) out->at_end = at_lower(x, lower, upper) ? -1 : at_upper(x, lower, upper);
  }
  out->lower = lower;
  out->upper = upper;
  // sigma at the choice, from the scaled statistics: it stays representable
  // when its square does not.
  const double v_kept = c->v_chosen;
  const int kind = c->ev.kind;
  double gcv_at = 0.0;
  if (kind != kCriterionGcv) {
    // GCV at the choice as well, for the tables beside the likelihood.
    c->ev.kind = kCriterionGcv;
    gcv_at = criterion(c, x);
    c->ev.kind = kind;
  }
  criterion(c, x);
  c->v_chosen = v_kept;
  if (kind != kCriterionGcv)
    out->like_sigma = std::sqrt(c->ev.quad / likelihood_dof(&c->ev)) * scale;
  out->sigma = std::sqrt(sigma2_of(&c->ev)) * scale;
  // Back to the response's own scale.
  if (scaled) {
    // Saturating: a capped criterion stays finite in any units.
    auto back_gcv = [scale](double& v) {
      v = scale > 1.0 && v > DBL_MAX / scale / scale ? DBL_MAX : v * scale * scale;
    };
    // A likelihood shifts by m log(scale^2), m the degrees of freedom of its
    // sigma^2.
    const double shift =
        kind == kCriterionGcv ? 0.0 : 2.0 * likelihood_dof(&c->ev) * std::log(scale);
    auto back = [&](double& v) {
      if (kind == kCriterionGcv) {
        back_gcv(v);
      } else if (v < DBL_MAX) {
        v += shift;
      }
    };
    c->z = z_given;
    if (c->route) c->route->scale = 1.0;
    back_gcv(c->ev.r0);
    back_gcv(c->ev.zero);
    back_gcv(c->ev.rss);
    back_gcv(gcv_at);
    back(c->v_chosen);
    back(out->first_v);
    for (int i = 0; i < (c->n_list > 0 ? c->n_list : 1) && c->crit_list; ++i) back(c->crit_list[i]);
    for (int i = 0; i < c->n_list && c->sigma; ++i) c->sigma[i] *= scale;
    if (df_target <= 0.0 && c->record == 1 && c->trial_v) {
      for (int k = 0; k < *budget; ++k) back(c->trial_v[k]);
    }
  }
  // 6. nu; above the largest power of ten that a double holds it saturates.
  out->nu = x > 308.25 ? 1.7976931348623157e308 : std::pow(10.0, x);
  out->gcv = kind == kCriterionGcv ? c->v_chosen : gcv_at;
  out->like = kind == kCriterionGcv ? 0.0 : c->v_chosen;
  out->rss = c->ev.rss;
  out->trace = c->ev.trace;
  return 0;
}

namespace {

constexpr int kMsgLowerMinimum = 193;
constexpr int kMsgInterpolates = 194;
constexpr int kMsgFlatCriterion = 195;
constexpr int kMsgDfNotMonotone = 196;
constexpr int kMsgMlInterior = 228;

MsgArg dependent_name(const RunState* rs, int dep) {
  const VariableDescriptor* d =
      rs->data_in && rs->dep_vars ? var_desc_get(rs->data_in, rs->dep_vars[dep]) : nullptr;
  if (!d) return MsgArg{MsgArg::Text, 1, 0, 0.0, "y"};
  return arg_text(d->name_len, d->name);
}

}  // namespace

void report_choice_quality(const RunState* rs, const SearchContext& c, const SmoothingResult& r,
                           int dep) {
  const MsgArg name = dependent_name(rs, dep);
  const char* crit = criterion_name(c.ev.kind);
  const MsgArg crit_arg{MsgArg::Text, static_cast<int32_t>(std::strlen(crit)), 0, 0.0, crit};
  if (r.moved) {
    const MsgArg args[6] = {crit_arg,
                            name,
                            arg_double(r.first_x),
                            arg_double(r.first_v),
                            arg_double(std::log10(r.nu)),
                            arg_double(c.ev.kind == kCriterionGcv ? r.gcv : r.like)};
    msg_issue(kGroup, kMsgLowerMinimum, 6, args);
  }
  if (r.ml_interior) {
    const MsgArg args[3] = {name, arg_double(r.first_x), arg_double(std::log10(r.nu))};
    msg_issue(kGroup, kMsgMlInterior, 3, args);
  }
  if (r.df_rises) {
    const MsgArg args[3] = {name, arg_double(r.df_rise), arg_double(r.df_rise_x)};
    msg_issue(kGroup, kMsgDfNotMonotone, 3, args);
  }
  // The warnings on the choice concern the criterion's search; a DF= target
  // or a fixed value is the user's own choice.
  if (rs->df_target > 0.0 || rs->fixed_lambda == 1) return;
  // The most the fit can spend: p + l kept components, or every distinct
  // point on a route that keeps no (or only its leading) components.
  const double model_df = c.ev.n_total - r.trace;
  const double most = c.route || c.cert ? rs->n_unique : c.ev.p + c.l;
  if (model_df >= most - kInterpolationDf) {
    const MsgArg args[4] = {name, crit_arg, arg_double(model_df),
                            arg_int(static_cast<int64_t>(most))};
    msg_issue(kGroup, kMsgInterpolates, 4, args);
  }
  if (r.flat) {
    const MsgArg args[4] = {crit_arg, name, arg_double(r.lower), arg_double(r.upper)};
    msg_issue(kGroup, kMsgFlatCriterion, 4, args);
  }
}

CriterionEval criterion_data(double n_total, double p, double r0, double ss_centred,
                             double ss_unit) {
  CriterionEval ev{};
  ev.n_total = n_total;
  ev.p = p;
  ev.r0 = r0;
  ev.zero = kRssZeroShare * ss_centred;
  ev.zero_unit = ss_unit;
  return ev;
}

void search_list_targets(const RunState* rs, int dep, SearchContext* ctx) {
  ctx->list = rs->log_lambda_eval;
  ctx->n_list = rs->n_lambda_eval;
  ctx->crit_list = rs->criterion_at_list;
  ctx->sigma = rs->sigma_by_lambda ? rs->sigma_by_lambda[dep] : nullptr;
}

ListFitTargets list_fit_targets(const RunState* rs, int dep) {
  ListFitTargets t{};
  if (rs->want_fitted_by_lambda && rs->fitted_by_lambda) t.fits = rs->fitted_by_lambda[dep];
  if (rs->want_grid_by_lambda && rs->grid_pred_by_lambda && rs->grid_x)
    t.grid = rs->grid_pred_by_lambda[dep];
  if (t.grid && rs->want_grid_se_by_lambda && rs->grid_se_by_lambda)
    t.grid_se = rs->grid_se_by_lambda[dep];
  return t;
}

int choose_smoothing(RunState* rs, SearchContext* ctx, int dep, double n_total,
                     SmoothingResult* sel) {
  ctx->record = rs->record_trials;
  ctx->trial_x = rs->trial_log_nlambda ? rs->trial_log_nlambda[dep] : nullptr;
  ctx->trial_v = rs->trial_value ? rs->trial_value[dep] : nullptr;
  int budget = rs->search_budget < 1 ? kSearchBudget : rs->search_budget;
  *sel = SmoothingResult{};
  ctx->ev.kind = rs->criterion;
  const int s_rc = select_smoothing(ctx, rs->search_bounds, rs->df_target, rs->df_tol,
                                    rs->fixed_lambda, rs->fixed_log_nlambda, &budget, sel);
  if (s_rc != 0)
    return s_rc == 1 ? kFitSmallSingular : s_rc == 2 ? kFitKeptNotPositive : kFitEmptyDfInterval;
  report_smoothing_ends(*sel, rs->df_target);
  report_choice_quality(rs, *ctx, *sel, dep);
  rs->n_lambda = sel->nu;
  rs->lambda = sel->nu / n_total;
  rs->n_trials = budget;
  rs->rss = sel->rss;
  rs->trace_i_minus_a = sel->trace;
  rs->gcv_value = sel->gcv;
  rs->sigma = sel->sigma;
  rs->like_value = sel->like;
  rs->like_sigma = sel->like_sigma;
  return 0;
}

void report_smoothing_ends(const SmoothingResult& r, double df_target) {
  char text[160];
  if (r.at_end != 0) {
    std::snprintf(text, sizeof text, "[%.6g, %.6g], at its %s end", r.lower, r.upper,
                  r.at_end < 0 ? "lower" : "upper");
    msg_issue(kGroup, 161, arg_double(std::log10(r.nu)),
              MsgArg{MsgArg::Text, static_cast<int32_t>(std::strlen(text)), 0, 0.0, text});
  }
  if (r.df_missed != 0) {
    std::snprintf(text, sizeof text, "%.6g and %.6g", r.df_min, r.df_max);
    msg_issue(kGroup, 162, arg_double(df_target),
              MsgArg{MsgArg::Text, static_cast<int32_t>(std::strlen(text)), 0, 0.0, text});
  }
}

double centred_sum_of_squares(const double* y, int n, const double* freq, double* unit) {
  double sw = 0.0, swy = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w = freq ? freq[i] : 1.0;
    sw += w;
    swy += w * y[i];
  }
  if (unit) *unit = 1.0;
  if (!(sw > 0.0)) return 0.0;
  const double mean = swy / sw;
  double u = 1.0;
  if (unit) {
    double big = 0.0;
    for (int i = 0; i < n; ++i) big = std::fmax(big, std::fabs(y[i] - mean));
    if (big > 0.0 && std::isfinite(big)) u = std::ldexp(1.0, std::ilogb(big));
    *unit = u;
  }
  double ss = 0.0;
  for (int i = 0; i < n; ++i) {
    const double e = (y[i] - mean) / u;
    ss += (freq ? freq[i] : 1.0) * e * e;
  }
  return ss;
}

}  // namespace vm
