/*
 * Draws the panels of graphs as SVG text written into one string. A graph's options become a
 * PanelShape, open_graph() turns that into one box per cell, each cell function draws its axes and
 * data into a box, and close_graph() adds the legend and notes. Cells gather their axis ranges
 * before plot::draw_cell(), because the Frame it returns places everything drawn afterwards.
 * Marker counts add up in a shared MarkerCount, from which the closing note tells whether points
 * were thinned.
 */
#include "runtime/graphs/cells.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "host/ods_names.h"
#include "runtime/plot/stats.h"
#include "runtime/plot/svg.h"

namespace vmh::graphs {

using plot::AxisSpec;
using plot::Box;
using plot::Frame;
using plot::is_missing;
using plot::Range;

double panel_width(int cols) { return cols >= 3 ? 900 : cols == 2 ? 720 : kWidth; }

// One note at most is written: the one about tooltips appears only when no points were thinned.
void thinning_note(std::string& s, double w, double y, const MarkerCount& m) {
  if (m.shown >= m.total) {
    if (plot::tips_left_out())
      plot::draw_text(
          s, w / 2, y,
          "Tooltips left out: more than " + std::to_string(plot::kMaxTips) + " points drawn",
          "note");
    return;
  }
  plot::draw_text(s, w / 2, y,
                  "Thinned: " + std::to_string(m.shown) + " of " + std::to_string(m.total) +
                      " points drawn (points on the same spot drawn once)",
                  "note");
}

void graph_notes(std::string& s, double w, double y, const MarkerCount& m,
                 const std::string& first) {
  if (!first.empty()) {
    plot::draw_text(s, w / 2, y, first, "note");
    y += 14;
  }
  thinning_note(s, w, y, m);
}

// The drawing is 16 taller than the panel, which leaves a strip for the note below it. `legend` is
// the height kept free under the cells.
std::vector<Box> open_graph(std::string& s, const GraphView& v, const PanelShape& p, double w,
                            double legend) {
  plot::svg_open(s, w, p.height + 16, v.title(), v.title(), p.small);
  return plot::grid_cells({0, plot::kTitleHeight, w, p.height - plot::kTitleHeight - legend},
                          p.rows, p.cols);
}

// With h the panel height given to open_graph(), the legend sits 8 above the panel's bottom and
// the note 10 below it, inside the extra 16.
void close_graph(std::string& s, double w, double h, const std::vector<plot::LegendItem>& legend,
                 const MarkerCount& m) {
  plot::draw_legend(s, w / 2, h - 8, legend);
  thinning_note(s, w, h + 10, m);
  plot::svg_close(s);
}

plot::Drawn obs_markers(std::string& s, const Frame& f, const ObsTips& tips,
                        const std::vector<double>& x, const std::vector<double>& y,
                        const std::string& xname, const std::string& yname, const char* cls) {
  // Escaped once here, as the callback below would otherwise repeat it for each tooltip.
  const std::string xn = plot::escaped(xname), yn = plot::escaped(yname);
  return plot::draw_markers(
      s, f, x, y, cls, [&](plot::Chunk& out, size_t i) { tips.write(out, i, xn, x[i], yn, y[i]); });
}

// The value is printed as given; when is_lambda is false it must already be on the log scale.
std::string lambda_title(double value, bool is_lambda) {
  return std::string(is_lambda ? "\xce\xbb = " : "log10(n\xce\xbb) = ") + plot::short_num(value, 4);
}

PanelShape panel_shape(const GraphView& v) {
  PanelShape p;
  // Values are clamped as long long before the cast, so a huge option cannot wrap to a small int.
  p.rows = static_cast<int>(std::clamp<long long>(v.integer(dyn::NROWS, 1), 1, 6));
  p.cols = static_cast<int>(std::clamp<long long>(v.integer(dyn::NCOLS, 1), 1, 6));
  // The default is a full grid but never more than 6 plots: 2 by 2 gives 4, 3 by 3 gives 6 rather
  // than 9.
  p.plots = static_cast<int>(std::clamp<long long>(v.integer(dyn::NPLOTS, p.rows * p.cols), 0,
                                                   std::min(6, p.rows * p.cols)));
  std::string shrink = v.text(dyn::SHRINKFONTS);
  p.small = shrink == "TRUE" || shrink == "true";
  p.height = static_cast<double>(std::clamp<long long>(v.integer(dyn::HEIGHT, 480), 200, 1200));
  return p;
}

// The residuals are not added to the y range, so `yrange` must already cover them; that lets
// several cells share one scale. Only zero is added, for the reference line.
void residual_cell(std::string& s, const Box& box, const std::string& title, const ObsTips& tips,
                   const std::vector<double>& x, const std::vector<double>& r,
                   const std::string& xlabel, const Range& yrange, bool smooth, bool small,
                   MarkerCount* m) {
  AxisSpec ax{xlabel, {}};
  ax.range.add(x);
  AxisSpec ay{"Residual", yrange};
  ay.range.add(0.0);
  Frame f = plot::draw_cell(s, box, title, ax, ay, small);
  plot::draw_hline(s, f, 0.0, "zl");
  m->add(obs_markers(s, f, tips, x, r, xlabel, "Residual"));
  if (smooth) {
    plot::Curve c = plot::local_smooth(x, r);
    plot::draw_line(s, f, c.x, c.y, "smo");
  }
}

// The three columns come from one table, so an index means the same observation in each. The label
// falls back from DEPLABEL to DEPNAME to a fixed word.
DiagData::DiagData(const GraphView& v) {
  t = v.table_or_with(0, col::Pred);
  pred = column(t, col::Pred);
  resid = column(t, col::Residual);
  obs = column(t, col::DepVar);
  dep_label = v.text(dyn::DEPLABEL);
  if (dep_label.empty()) dep_label = v.text(dyn::DEPNAME);
  if (dep_label.empty()) dep_label = "Observed";
}

void histogram_cell(std::string& s, const Box& b, const DiagData& d, bool small) {
  plot::Moments mo = plot::moments(d.resid);
  Range rr;
  rr.add(d.resid);
  std::vector<double> edges, pct;
  if (rr.any) {
    // The bin target is ceil(log2(n) + 1), kept within 5 to 40: 100 residuals give ceil(7.64) = 8.
    // It only guides nice_ticks(), whose step decides the real number. The max() avoids the
    // logarithm of zero.
    int target = std::clamp(static_cast<int>(std::ceil(std::log2(std::max(mo.n, 1)) + 1)), 5, 40);
    double lo = rr.lo, hi = rr.hi;
    // Equal residuals span no width, so the range is widened by half a unit on both sides.
    if (!(hi > lo)) {
      lo -= 0.5;
      hi += 0.5;
    }
    plot::Ticks t = plot::nice_ticks(lo, hi, target);
    double start = std::floor(lo / t.step) * t.step;
    // For residuals from -2.3 to 2.1 and step 1, edges run from -3 to 3. With a maximum of exactly
    // 2 they stop at 2. The limit of 200 edges bounds the loop.
    for (double e = start; e <= hi + t.step * 0.999 && edges.size() < 200; e += t.step)
      edges.push_back(e);
    if (edges.size() < 2) edges.push_back(start + t.step);
    pct.assign(edges.size() - 1, 0.0);
    for (double x : d.resid) {
      // Missing values must be skipped before the cast below, since converting a NaN to an integer
      // is undefined.
      if (is_missing(x)) continue;
      // The clamp puts a residual lying on the last edge into the last bin instead of one past the
      // end.
      size_t k = static_cast<size_t>(
          std::clamp((x - start) / t.step, 0.0, static_cast<double>(pct.size() - 1)));
      pct[k] += 100.0 / mo.n;
    }
  }
  AxisSpec ax{"Residual", {}};
  if (!edges.empty()) {
    ax.range.add(edges.front());
    ax.range.add(edges.back());
  }
  ax.pad = 0.02;
  AxisSpec ay{"Percent", {}};
  ay.range.add(0.0);
  ay.range.add(pct);
  // The normal density with the residuals' mean and standard deviation, in
  // percent per bin.
  std::vector<double> nx, ny;
  if (mo.n >= 2 && mo.sd > 0 && edges.size() >= 2) {
    double w = edges[1] - edges[0];
    for (int k = 0; k <= 80; ++k) {
      double x = edges.front() + (edges.back() - edges.front()) * k / 80;
      nx.push_back(x);
      // For bins of width 1 and a standard deviation of 2, the peak is 100 * 1 * 0.3989 / 2, about
      // 19.9 percent.
      ny.push_back(100.0 * w * plot::normal_density((x - mo.mean) / mo.sd) / mo.sd);
    }
    // Added before the cell is drawn, so that the y axis also covers the curve's peak.
    ay.range.add(ny);
  }
  ay.pad = 0.05;
  Frame f = plot::draw_cell(s, b, "Residual histogram", ax, ay, small);
  plot::draw_bars(s, f, edges, pct, "bar");
  plot::draw_line(s, f, nx, ny, "nd");
}

// Plots each residual against the normal quantile of its rank. Quantiles are stored at the
// observation's own index, which keeps them in step with the residuals and the tooltips; missing
// residuals keep a missing quantile.
void qq_cell(std::string& s, const Box& b, const DiagData& d, bool small, MarkerCount* m) {
  std::vector<size_t> idx;
  for (size_t i = 0; i < d.resid.size(); ++i)
    if (!is_missing(d.resid[i])) idx.push_back(i);
  // Only nonmissing values are sorted, because NaNs would break the ordering std::sort requires.
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t c) { return d.resid[a] < d.resid[c]; });
  size_t n = idx.size();
  std::vector<double> q(d.resid.size(), graphs::missing());
  // With 5 residuals the smallest gets 0.625 / 5.25 = 0.119, a quantile near -1.18, and the middle
  // one 2.625 / 5.25 = 0.5, a quantile of 0.
  for (size_t k = 0; k < n; ++k)
    q[idx[k]] = plot::normal_quantile((static_cast<double>(k) + 1 - 0.375) /
                                      (static_cast<double>(n) + 0.25));
  AxisSpec ax{"Normal quantile", {}};
  ax.range.add(q);
  AxisSpec ay{"Residual", {}};
  ay.range.add(d.resid);
  Frame f = plot::draw_cell(s, b, "Normal quantile plot", ax, ay, small);
  plot::Moments mo = plot::moments(d.resid);
  // Intercept mean and slope standard deviation: normally distributed residuals fall close to this
  // line.
  if (mo.n >= 2) plot::draw_abline(s, f, mo.mean, mo.sd, "ref");
  m->add(obs_markers(s, f, ObsTips(d.t), q, d.resid, "Quantile", "Residual"));
}

void rbyp_cell(std::string& s, const Box& b, const DiagData& d, bool small, MarkerCount* m) {
  AxisSpec ax{"Predicted value", {}};
  ax.range.add(d.pred);
  AxisSpec ay{"Residual", {}};
  ay.range.add(d.resid);
  // Keeps the zero line in view even when all residuals have the same sign.
  ay.range.add(0.0);
  Frame f = plot::draw_cell(s, b, "Residual by predicted", ax, ay, small);
  plot::draw_hline(s, f, 0.0, "zl");
  m->add(obs_markers(s, f, ObsTips(d.t), d.pred, d.resid, "Predicted", "Residual"));
}

void obyp_cell(std::string& s, const Box& b, const DiagData& d, bool small, MarkerCount* m) {
  AxisSpec ax{"Predicted value", {}};
  ax.range.add(d.pred);
  AxisSpec ay{d.dep_label, {}};
  ay.range.add(d.obs);
  // The identity line is visible over the common part of both ranges.
  Frame f = plot::draw_cell(s, b, "Observed by predicted", ax, ay, small);
  plot::draw_abline(s, f, 0.0, 1.0, "ref");
  m->add(obs_markers(s, f, ObsTips(d.t), d.pred, d.obs, "Predicted", d.dep_label));
}

void rf_cells(std::string& s, const Box& b, const DiagData& d, bool small, MarkerCount* m) {
  // Fit minus its mean and the residuals, each sorted against the share of
  // values below it; one y scale for both, so the spreads compare directly.
  auto spread = [](const std::vector<double>& v, double centre, std::vector<double>* p,
                   std::vector<double>* y, std::vector<size_t>* rows) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < v.size(); ++i)
      if (!is_missing(v[i])) idx.push_back(i);
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t c) { return v[a] < v[c]; });
    for (size_t k = 0; k < idx.size(); ++k) {
      // Four values get the proportions 0.125, 0.375, 0.625 and 0.875, so none lies on 0 or 1.
      p->push_back((static_cast<double>(k) + 0.5) / static_cast<double>(idx.size()));
      y->push_back(v[idx[k]] - centre);
      rows->push_back(idx[k]);
    }
  };
  plot::Moments mp = plot::moments(d.pred);
  std::vector<double> p1, y1, p2, y2;
  std::vector<size_t> rows1, rows2;
  spread(d.pred, mp.mean, &p1, &y1, &rows1);
  spread(d.resid, 0.0, &p2, &y2, &rows2);
  Range yr;
  yr.add(y1);
  yr.add(y2);
  auto cells = plot::grid_cells(b, 1, 2);
  ObsTips tips(d.t);
  const char* titles[2] = {"Fit\xe2\x80\x93mean", "Residual"};
  for (int c = 0; c < 2; ++c) {
    const auto& p = c == 0 ? p1 : p2;
    const auto& y = c == 0 ? y1 : y2;
    const auto& rows = c == 0 ? rows1 : rows2;
    AxisSpec ax{"Proportion less", {}};
    ax.range.add(0.0);
    ax.range.add(1.0);
    ax.pad = 0.02;
    AxisSpec ay{c == 0 ? d.dep_label : "", yr};
    Frame f = plot::draw_cell(s, cells[static_cast<size_t>(c)], titles[c], ax, ay, small);
    const std::string yname = plot::escaped(titles[c]);
    m->add(plot::draw_markers(s, f, p, y, "ob", [&](plot::Chunk& out, size_t k) {
      // Points are in sorted order here, so rows[k] leads back to the observation the tooltip
      // describes.
      tips.write(out, rows[k], "Proportion", p[k], yname, y[k]);
    }));
  }
}

}  // namespace vmh::graphs
