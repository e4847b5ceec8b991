// The certified route of the standard fit: no n x n matrix. The reduced
// penalty is reached through products with the weighted kernel matrix (dense
// rows for small designs, the fast multipole method otherwise); its leading
// eigenpairs grow until the smoothing choice is decided, and every statistic
// is reported as an estimate inside its certified interval (fit/certified.h).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fit/certified.h"
#include "fit/fit.h"
#include "numeric/kernel_fmm.h"
#include "numeric/kernels.h"

namespace vm {

// The certified route's design: the null-space factors, the weights and the
// product with K~ = W^1/2 K W^1/2.
struct CertifiedDesign {
  int n = 0, p = 0, d = 0;
  std::vector<double> t_qr, rdiag, sqrt_w;
  std::vector<double> dense;  // n x n kernel (small designs), or empty
  std::unique_ptr<KernelFmm> fmm;
  std::vector<double> scaled;  // n x nrhs scratch
  bool weighted = false;
  bool note_se = false;  // message 188 issued
  double top = 0.0;      // the largest singular value of B22 (for RANGE=)
  double* svals_saved = nullptr;
  // The fitted dependent's penalty, for standard errors at new points, and
  // the posterior null-space matrix G = R^-1 H R^-T at post_nu (p x p).
  std::unique_ptr<CertifiedPenalty> penalty;
  std::vector<double> post_null;
  double post_nu = -1.0;
  double se_residual = 0.0;  // the largest relative residual of their solves
};

namespace {

constexpr int kMsgRoute = 185;
constexpr int kMsgIntervals = 186;
constexpr int kMsgNoStandardErrors = 188;
constexpr int kMsgUndecided = 229;
constexpr int kMsgNotConverged = 230;
// The exact fit's work, 2 n^3 operations (the reduction to tridiagonal form,
// 4/3 n^3, and the factored solve with the hat diagonal, 2/3 n^3), more than
// an hour at 1e11 operations a second: the route is then certified. That is
// from 56,463 points on, which take the exact route 25.5 GB and, at the
// 45e9 a second it reached at n = 10,000 on two cores, about 2 hours:
// rather too late than changing a fit that would have run in reasonable time.
constexpr double kExactOperationsPerCube = 2.0;
constexpr double kExactOperationsMax = 3600.0 * 1e11;
// Standard errors at new points are solved for by conjugate gradients, a
// few products with K~ per point: up to this many points at once (at
// n = 100,000 on two cores of a loaded machine they took 196 s beside the
// fit's 160 s); more are left missing.
constexpr int kSePointsMax = 256;
// Their solves, relative to each right-hand side: the factors are
// differences of terms up to 1e4 times larger.
constexpr double kSeTol = 1e-11;
// Designs up to this many points keep their kernel matrix (at most 32 MB):
// exact products, cheaper than the multipole method's set-up there.
constexpr int kDenseProductMax = 2048;
// The Lanczos block, and the growth between checks of the choice.
constexpr int kBlock = 16;
constexpr int kGrowBlocks = 4;
// What "decided" means: the DF interval at the choice at most this wide, and
// the criterion's interval at the choice below its interval at the choice
// +- kChoiceTol (log10 N lambda) on both sides.
constexpr double kDfWidth = 0.1;
constexpr double kChoiceTol = 0.05;
// The basis is held as q doubles per vector: at most this many bytes of it.
constexpr double kBasisBytes = 2.0e9;
// Random sign vectors for the tail's second moment, with the response in one
// product of a Lanczos block.
constexpr int kProbes = kBlock;
// Residual tolerances (relative to the largest eigenvalue) tried for the kept
// Ritz pairs.
constexpr double kKeepTols[] = {1e-4, 1e-6, 1e-8, 1e-10, 1e-12};

int product(void* context, int nrhs, const double* in, double* out) {
  CertifiedDesign& cd = *static_cast<CertifiedDesign*>(context);
  const int n = cd.n;
  const double* x = in;
  if (cd.weighted) {
    cd.scaled.resize(static_cast<size_t>(n) * nrhs);
    for (int k = 0; k < n; ++k)
      for (int r = 0; r < nrhs; ++r)
        cd.scaled[static_cast<size_t>(k) * nrhs + r] =
            cd.sqrt_w[k] * in[static_cast<size_t>(k) * nrhs + r];
    x = cd.scaled.data();
  }
  if (!cd.dense.empty()) {
    gemm_rows(false, false, n, nrhs, n, 1.0, cd.dense.data(), n, x, nrhs, 0.0, out, nrhs);
  } else if (cd.fmm->apply(nrhs, x, out) != 0) {
    return -1;
  }
  if (cd.weighted)
    for (int k = 0; k < n; ++k)
      for (int r = 0; r < nrhs; ++r) out[static_cast<size_t>(k) * nrhs + r] *= cd.sqrt_w[k];
  return 0;
}

MsgArg text_arg(const char* t) { return arg_text(static_cast<int32_t>(std::strlen(t)), t); }

void note_no_standard_errors(CertifiedDesign* cd) {
  if (cd->note_se) return;
  msg_issue(kGroup, kMsgNoStandardErrors, arg_int(kSePointsMax));
  cd->note_se = true;
}

// d = R^-1 b by back substitution (R: strict upper triangle of t_qr, diagonal
// rdiag).
void back_substitute(const double* t_qr, const double* rdiag, int p, double* b) {
  for (int i = p - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < p; ++j) s -= t_qr[static_cast<size_t>(i) * p + j] * b[j];
    b[i] = s / rdiag[i];
  }
}

// Whether the choice at x is decided (see kDfWidth, kChoiceTol).
bool decided(const CertifiedPenalty& cp, double x, bool gcv_search) {
  const CertifiedValues at = cp.at(nu_of_log(x));
  if (at.trace_a.width() > kDfWidth) return false;
  if (!gcv_search) return true;
  const CertifiedValues left = cp.at(nu_of_log(x - kChoiceTol));
  const CertifiedValues right = cp.at(nu_of_log(x + kChoiceTol));
  return at.gcv.hi <= left.gcv.lo && at.gcv.hi <= right.gcv.lo;
}

}  // namespace

bool certified_route_chosen(const RunState* rs, int64_t exact_bytes, int64_t room,
                            const char** why) {
  *why = nullptr;
  if (rs->d < 2 || rs->d > 3 || rs->fit_route == 1) return false;
  // The likelihood criteria need the whole spectrum of the reduced penalty,
  // which this route bounds but does not compute: they keep the exact route
  // (and its refusal where memory is short).
  if (rs->criterion != kCriterionGcv) return false;
  if (rs->fit_route == 2) {
    *why = "requested by CERTIFIED";
    return true;
  }
  if (room >= 0 && exact_bytes > room) {
    *why = "the exact fit would not fit in the memory the process may take";
    return true;
  }
  const double n = rs->n_unique;
  if (kExactOperationsPerCube * n * n * n > kExactOperationsMax) {
    *why = "the exact fit would take more than an hour";
    return true;
  }
  return false;
}

int prepare_certified(RunState* rs) {
  try {
    auto cd = std::make_unique<CertifiedDesign>();
    const int n = rs->n_unique, p = rs->n_null, d = rs->d;
    cd->n = n;
    cd->p = p;
    cd->d = d;
    cd->weighted = rs->has_replicates || rs->has_freq;
    cd->sqrt_w.assign(n, 1.0);
    if (cd->weighted)
      replicate_weights(rs->replicate_flag, cd->sqrt_w.data(), rs->n_rows,
                        rs->has_freq ? rs->freq : nullptr);
    cd->t_qr.assign(static_cast<size_t>(n) * p, 0.0);
    std::vector<int> start(std::max(d, 1));
    const int t_rc =
        build_null_space_matrix(rs->m_order, n, d, rs->x_work, rs->par_work, rs->n_par_const,
                                rs->n_poly, cd->t_qr.data(), 0, start.data(), rs->centre);
    if (t_rc == 1) return kFitNullColumns;
    if (t_rc != 0) return kFitOverflow;
    std::vector<double> norms(p, 0.0);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < p; ++j) {
        double& t = cd->t_qr[static_cast<size_t>(k) * p + j];
        t *= cd->sqrt_w[k];
        norms[j] += t * t;
      }
    cd->rdiag.assign(p, 0.0);
    qr_householder(n, p, 0, p, 1, rs->qr_tol, cd->t_qr.data(), nullptr, cd->rdiag.data());
    for (int j = 0; j < p; ++j)
      if (!(std::fabs(cd->rdiag[j]) > 100.0 * rs->qr_tol * std::sqrt(norms[j])))
        return kFitNullRank;
    if (n <= kDenseProductMax) {
      cd->dense.assign(static_cast<size_t>(n) * n, 0.0);
      if (semi_kernel_matrix(rs->m_order, n, d, rs->x_work, n, rs->x_work, cd->dense.data()) != 0)
        return kFitOverflow;
    } else {
      KernelShape shape;
      if (!semi_kernel_shape(rs->m_order, d, &shape.theta, &shape.power, &shape.with_log))
        return kFitOverflow;
      const int f_rc = KernelFmm::create(n, d, rs->x_work, shape, FmmSettings{}, &cd->fmm);
      if (f_rc == -1) return kFitDecomposeMemory;
      if (f_rc != 0) return kFitOverflow;
    }
    // The largest singular value, for the search interval of RANGE=: a few
    // Lanczos blocks on the design alone.
    {
      CertifiedPenalty probe;
      std::vector<double> zero(n, 0.0);
      if (probe.init(n, p, cd->t_qr.data(), &product, cd.get(), zero.data(), n, 0.0, kBlock, 7u) !=
              0 ||
          probe.grow(3) < 0 || probe.refresh() != 0)
        return kFitDecomposeMemory;
      cd->top = std::sqrt(std::max(probe.top_value(), 0.0));
    }
    cd->svals_saved = rs->svals;
    rs->svals = &cd->top;
    rs->certified = cd.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return kFitDecomposeMemory;
  }
}

void release_certified(RunState* rs) {
  if (rs->certified == nullptr) return;
  rs->svals = rs->certified->svals_saved;
  delete rs->certified;
  rs->certified = nullptr;
}

int fit_certified(RunState* rs) {
  CertifiedDesign& cd = *rs->certified;
  const int n = cd.n, p = cd.p, q = n - p;
  const int n_rows = rs->n_rows;
  const int dep = rs->current_dep;
  const double n_total = rs->n_total;
  const double* freq = rs->has_freq ? rs->freq : nullptr;
  const bool spread = static_cast<double>(n) != n_total;
  double* y = rs->fitted;
  if (!responses_in_range(y, n_rows, freq, n_total)) return kFitResponsesTooLarge;
  double ss_unit = 1.0;
  const double ss_centred = centred_sum_of_squares(y, n_rows, freq, &ss_unit);
  if (rs->reordered) permute_rows(y, n_rows, rs->perm, 0, 1);
  double pe = 0.0;
  if (cd.weighted)
    collapse_responses(y, n_rows, n, cd.sqrt_w.data(), rs->replicate_flag, freq, &pe);
  rs->pure_error_ss = pe;
  // The fit plot's bands: too many points for the solves.
  if (rs->need_posterior && rs->want_grid_se) note_no_standard_errors(&cd);
  try {
    cd.penalty.reset();
    cd.post_nu = -1.0;
    cd.se_residual = 0.0;
    auto owned = std::make_unique<CertifiedPenalty>();
    CertifiedPenalty& cp = *owned;
    const int i_rc =
        cp.init(n, p, cd.t_qr.data(), &product, &cd, y, n_total, pe, kBlock, 12345u + dep);
    if (i_rc == -1) return kFitOverflow;
    if (i_rc != 0) return kFitSmallSingular;
    int max_basis = static_cast<int>(std::min<double>(q, kBasisBytes / (8.0 * std::max(q, 1))));
    if (rs->certified_basis_max > 0) max_basis = std::min(max_basis, rs->certified_basis_max);
    std::vector<double> s;
    SearchContext ctx{};
    SmoothingResult sel{};
    const bool gcv_search = !(rs->df_target > 0.0) && rs->fixed_lambda != 1;
    double bounds[2];
    bool have_choice = false;
    bool undecided = false;
    double last_x = 0.0;
    // The search sees the kept singular values (the largest sets its default
    // upper end) and evaluates the estimates inside the certified intervals.
    auto search = [&]() {
      const int l = std::max(cp.kept(), 1);
      s.assign(l, 0.0);
      s[0] = std::sqrt(std::max(cp.top_value(), 0.0));
      for (int j = 1; j < l; ++j) s[j] = s[0];
      ctx = SearchContext{};
      ctx.s = s.data();
      ctx.z = nullptr;
      ctx.l = l;
      ctx.cert = &cp;
      ctx.ev = criterion_data(n_total, p, pe, ss_centred, ss_unit);
      search_list_targets(rs, dep, &ctx);
      bounds[0] = rs->search_bounds[0];
      bounds[1] = rs->search_bounds[1];
      int budget = rs->search_budget < 1 ? kSearchBudget : rs->search_budget;
      sel = SmoothingResult{};
      return select_smoothing(&ctx, bounds, rs->df_target, rs->df_tol, rs->fixed_lambda,
                              rs->fixed_log_nlambda, &budget, &sel);
    };
    for (;;) {
      // Growth by about a quarter of the basis each time (at least
      // kGrowBlocks blocks): the checks, each an eigendecomposition of the
      // basis's tridiagonal, then cost a fixed share of the whole.
      const int room = (max_basis - cp.basis_size() + kBlock - 1) / kBlock;
      const int g_rc =
          cp.grow(std::min(room, std::max(kGrowBlocks, cp.basis_size() / (4 * kBlock))));
      if (g_rc < 0) return g_rc == -1 ? kFitOverflow : kFitSmallSingular;
      if (cp.refresh() != 0) return kFitOverflow;
      // Which Ritz pairs to keep: more pairs narrow the tail, larger
      // residuals widen everything; the narrowest criterion interval at the
      // last choice decides.
      if (have_choice) {
        double best_tol = kKeepTols[0], best = DBL_MAX;
        for (double tol : kKeepTols) {
          if (cp.select_kept(tol) != 0) return kFitOverflow;
          const CertifiedValues v = cp.at(nu_of_log(last_x));
          const double w =
              gcv_search ? v.gcv.width() / std::max(v.gcv.hi, DBL_MIN) : v.trace_a.width();
          if (w < best) {
            best = w;
            best_tol = tol;
          }
        }
        if (cp.select_kept(best_tol) != 0) return kFitOverflow;
      }
      const int s_rc = search();
      if (s_rc != 0) break;  // choose_smoothing below reports it
      have_choice = true;
      last_x = std::log10(sel.nu);
      const bool done = decided(cp, std::log10(sel.nu), gcv_search);
      if (done || g_rc == 1 || cp.basis_size() >= max_basis) {
        // Out of room before the intervals decide: the choice stands on the
        // estimates alone, and the user is told so below.
        undecided = !done && g_rc != 1;
        // Decided on the intervals: the final search on the estimates
        // from the tail's moments, closer to the exact criterion than the
        // midpoints: at n = 10,000 (uniform points, two variables) the
        // fitted values moved from 4.7e-6 to 6.8e-7 of the range of y from
        // the exact route's, and the choice from 1.8e-4 to below 1e-5 in
        // log10(n lambda).
        const int m_rc = cp.estimate_tail_moments(kProbes, 777u + dep);
        if (m_rc == -1) return kFitOverflow;
        if (m_rc != 0) return kFitSmallSingular;
        search();
        break;
      }
    }
    // The final choice, with its messages and the run state's statistics.
    if (const int rc = choose_smoothing(rs, &ctx, dep, n_total, &sel); rc != 0) return rc;
    const double nu = sel.nu;
    const CertifiedValues at = cp.at(nu);
    // The fit: fitted values within 1e-9 of |y2| (2-norm) of the exact ones.
    std::vector<double> null_rhs(std::max(p, 1));
    double residual = 0.0;
    constexpr int kSolveSteps = 500;
    const int iters =
        cp.solve(nu, 1e-9, kSolveSteps, rs->fitted, rs->coef + p, null_rhs.data(), &residual);
    if (iters == -1) return kFitOverflow;
    if (iters == -2) return kFitSmallSingular;
    if (undecided) {
      const MsgArg args[] = {arg_int(max_basis), arg_double(std::log10(nu)),
                             arg_double(at.trace_a.lo), arg_double(at.trace_a.hi)};
      msg_issue(kGroup, kMsgUndecided, 4, args);
    }
    if (iters == -4)
      msg_issue(kGroup, kMsgNotConverged, arg_int(kSolveSteps), arg_double(residual));
    std::copy(null_rhs.begin(), null_rhs.begin() + p, rs->coef);
    back_substitute(cd.t_qr.data(), cd.rdiag.data(), p, rs->coef);
    // Penalty c~^T K~ c~ = c~^T (y~ - nu c~ - T~ d) = c~^T fitted, as T~^T c~ = 0.
    double pen = 0.0;
    for (int k = 0; k < n; ++k) pen += rs->coef[p + k] * rs->fitted[k];
    rs->penalty = pen;
    if (rs->need_hat_diag) {
      std::vector<Interval> hat(n);
      if (cp.hat_diagonal(nu, hat.data()) != 0) return kFitOverflow;
      for (int k = 0; k < n; ++k) rs->hat_diag[k] = hat[k].mid();
    }
    rs->n_kept = q;
    if (spread) {
      for (int k = 0; k < n; ++k) rs->coef[p + k] *= cd.sqrt_w[k];
      expand_to_rows(rs->fitted, n_rows, n, rs->replicate_flag, cd.sqrt_w.data(), false);
      if (rs->need_hat_diag)
        expand_to_rows(rs->hat_diag, n_rows, n, rs->replicate_flag, cd.sqrt_w.data(), true);
    }
    const int g_points = rs->plot_grid_points;
    double* gp = (rs->want_grid_fit && rs->grid_pred && rs->grid_x) ? rs->grid_pred[dep] : nullptr;
    if (gp && g_points > 0 && predict_grid(rs, nu, gp, nullptr, g_points) == kGridNoMemory)
      return kFitPredictMemory;
    if (rs->reordered) {
      permute_rows(rs->fitted, n_rows, rs->perm, 1, 1);
      if (rs->need_hat_diag) permute_rows(rs->hat_diag, n_rows, rs->perm, 1, 1);
    }
    char text[400];
    std::snprintf(text, sizeof text,
                  "Model DF in [%.6f, %.6f], GCV in [%.8g, %.8g], RSS in [%.8g, %.8g]; %d "
                  "eigenpairs of %d; CG residual %.1e after %d steps",
                  at.trace_a.lo, at.trace_a.hi, at.gcv.lo, at.gcv.hi, at.rss.lo, at.rss.hi,
                  cp.kept(), q, residual, iters < 0 ? kSolveSteps : iters);
    msg_issue(kGroup, kMsgIntervals, arg_double(std::log10(nu)), text_arg(text));
    cd.penalty = std::move(owned);
    return 0;
  } catch (const std::bad_alloc&) {
    return kFitOverflow;
  }
}

int certified_se_factors(RunState* rs, const double* tstar, double* kstar, int c, int count,
                         double nu, double* se) {
  CertifiedDesign& cd = *rs->certified;
  if (count > kSePointsMax || !cd.penalty) {
    note_no_standard_errors(&cd);
    for (int i = 0; i < c; ++i) se[i] = -1.0;
    return 0;
  }
  try {
    CertifiedPenalty& cp = *cd.penalty;
    const int n = cd.n, p = cd.p;
    double worst = 0.0;
    if (cd.post_nu != nu) {
      // G = R^-1 H R^-T by two triangular solves.
      std::vector<double> h(static_cast<size_t>(p) * p), xt(h.size());
      if (cp.posterior_null_block(nu, kSeTol, h.data(), &worst) < 0) return kFitPredictMemory;
      cd.se_residual = std::max(cd.se_residual, worst);
      cd.post_null.assign(h.size(), 0.0);
      tri_solve_upper(p, p, p, p, p, cd.t_qr.data(), h.data(), xt.data(), cd.rdiag.data());
      tri_solve_upper(p, p, p, p, p, cd.t_qr.data(), xt.data(), cd.post_null.data(),
                      cd.rdiag.data());
      cd.post_nu = nu;
    }
    // e_i = Q^T k~_i.
    std::vector<double> work(n), kuk(c), less(static_cast<size_t>(c) * std::max(p, 1));
    for (int i = 0; i < c; ++i)
      for (int k = 0; k < n; ++k) kstar[static_cast<size_t>(i) * n + k] *= cd.sqrt_w[k];
    if (p > 0) qr_apply_qt(5, n, p, c, p, n, cd.t_qr.data(), kstar, work.data());
    if (cp.point_terms(nu, c, kstar, kSeTol, kuk.data(), less.data(), &worst) < 0)
      return kFitPredictMemory;
    cd.se_residual = std::max(cd.se_residual, worst);
    for (int i = 0; i < c; ++i) {
      const double* t = tstar + static_cast<size_t>(i) * p;
      double* w = less.data() + static_cast<size_t>(i) * p;
      back_substitute(cd.t_qr.data(), cd.rdiag.data(), p, w);
      double tgt = 0.0, tw = 0.0;
      for (int a = 0; a < p; ++a) {
        double g = 0.0;
        for (int b = 0; b < p; ++b) g += cd.post_null[static_cast<size_t>(a) * p + b] * t[b];
        tgt += t[a] * g;
        tw += t[a] * w[a];
      }
      se[i] = (tgt - 2.0 * tw - kuk[i]) / nu;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return kFitPredictMemory;
  }
}

void report_certified_route(RunState* rs, const char* why) {
  msg_issue(kGroup, kMsgRoute, arg_int(rs->n_unique), text_arg(why));
}

}  // namespace vm
