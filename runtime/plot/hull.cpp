#include "runtime/plot/hull.h"

#include <algorithm>
#include <cmath>

#include "runtime/plot/svg.h"

namespace vmh::plot {

namespace {

// Relative tolerance, in shares of the points' box: below it two corners
// are one, a corner lies on the edge through its neighbours and an area is
// none. Far above the rounding of the shares (about 1e-16), far below any
// spacing a plotting grid or a picture resolves.
constexpr double kTol = 1e-9;

// Twice the signed area of the triangle o, a, b (positive when counter-
// clockwise).
double cross(const Point& o, const Point& a, const Point& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// (v - lo) as a share of the box side 2 * half, within [-1e6, 1e6]: halves
// are subtracted so that no difference overflows, and a value far outside
// the box is held at the bound rather than divided into an overflow.
double share(double v, double lo, double half) {
  const double d = v * 0.5 - lo * 0.5;
  if (std::fabs(d) / 2e6 > half) return d < 0 ? -1e6 : 1e6;
  return d / half * 0.5;
}

}  // namespace

Point Hull::to_unit(double px, double py) const {
  return {share(px, x0, half_w), share(py, y0, half_h)};
}

bool Hull::contains(double px, double py) const {
  if (!spans_area || is_missing(px) || is_missing(py)) return false;
  const Point p = to_unit(px, py);
  for (const Edge& e : edges)
    if (e.a * p.x + e.b * p.y + e.c < -kTol) return false;
  return true;
}

Hull convex_hull(const std::vector<double>& x, const std::vector<double>& y) {
  Hull h;
  std::vector<Point> pts;
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i)
    if (!is_missing(x[i]) && !is_missing(y[i])) pts.push_back({x[i], y[i]});
  if (pts.empty()) return h;
  double xlo = pts[0].x, xhi = xlo, ylo = pts[0].y, yhi = ylo;
  for (const Point& p : pts) {
    xlo = std::min(xlo, p.x);
    xhi = std::max(xhi, p.x);
    ylo = std::min(ylo, p.y);
    yhi = std::max(yhi, p.y);
  }
  h.x0 = xlo;
  h.y0 = ylo;
  h.half_w = xhi * 0.5 - xlo * 0.5;
  h.half_h = yhi * 0.5 - ylo * 0.5;
  // All points at one x or at one y: a line (or a spot), no area.
  if (!(h.half_w > 0) || !(h.half_h > 0)) {
    h.corners.push_back(pts[0]);
    return h;
  }
  // Monotone chain over the points in shares of the box, each point keeping
  // its own coordinates for the corners.
  struct Item {
    Point u, p;
  };
  std::vector<Item> items;
  items.reserve(pts.size());
  for (const Point& p : pts) items.push_back({h.to_unit(p.x, p.y), p});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.u.x < b.u.x || (a.u.x == b.u.x && a.u.y < b.u.y);
  });
  std::vector<Item> chain(2 * items.size());
  size_t k = 0;
  // A point that turns left by less than the tolerance (a repeated point, one
  // on the edge, or a turn to the right) does not stay a corner.
  auto turns_left = [](const Item& o, const Item& a, const Item& b) {
    const double len = std::hypot(b.u.x - o.u.x, b.u.y - o.u.y);
    return cross(o.u, a.u, b.u) > kTol * len;
  };
  for (const Item& it : items) {  // lower chain
    while (k >= 2 && !turns_left(chain[k - 2], chain[k - 1], it)) --k;
    if (k >= 1 && std::hypot(it.u.x - chain[k - 1].u.x, it.u.y - chain[k - 1].u.y) <= kTol)
      continue;
    chain[k++] = it;
  }
  const size_t lower = k + 1;
  for (size_t i = items.size() - 1; i-- > 0;) {  // upper chain
    const Item& it = items[i];
    while (k >= lower && !turns_left(chain[k - 2], chain[k - 1], it)) --k;
    if (std::hypot(it.u.x - chain[k - 1].u.x, it.u.y - chain[k - 1].u.y) <= kTol) continue;
    chain[k++] = it;
  }
  // The chain ends where it began.
  if (k > 1 && std::hypot(chain[k - 1].u.x - chain[0].u.x, chain[k - 1].u.y - chain[0].u.y) <= kTol)
    --k;
  chain.resize(k);
  for (const Item& it : chain) {
    h.corners.push_back(it.p);
    h.unit.push_back(it.u);
  }
  // Three corners, each off the line through its neighbours by more than the
  // tolerance, enclose an area.
  h.spans_area = k >= 3;
  if (!h.spans_area) return h;
  for (size_t i = 0; i < k; ++i) {
    const Point& a = h.unit[i];
    const Point& b = h.unit[(i + 1) % k];
    const double len = std::hypot(b.x - a.x, b.y - a.y);  // above the tolerance
    const double na = -(b.y - a.y) / len, nb = (b.x - a.x) / len;
    h.edges.push_back({na, nb, -(na * a.x + nb * a.y)});
  }
  return h;
}

std::vector<char> cells_in_hull(const Lattice& g, const Hull& hull) {
  std::vector<char> keep;
  if (g.nx < 2 || g.ny < 2) return keep;
  keep.assign(static_cast<size_t>(g.nx - 1) * static_cast<size_t>(g.ny - 1), 0);
  if (!hull.spans_area) return keep;
  const std::vector<Point>& c = hull.unit;
  double hlo = c[0].y, hhi = c[0].y;
  for (const Point& p : c) {
    hlo = std::min(hlo, p.y);
    hhi = std::max(hhi, p.y);
  }
  std::vector<double> us(static_cast<size_t>(g.nx));
  for (int i = 0; i < g.nx; ++i) us[static_cast<size_t>(i)] = hull.to_unit(g.xs[i], hull.y0).x;
  // Strip by strip between lattice rows j and j + 1: the part of the hull in
  // the strip is convex, so a cell of the strip meets it in an area exactly
  // when the cell's x interval overlaps that part's x extent by more than the
  // tolerance (and the strip overlaps the hull's y extent so).
  for (int j = 0; j + 1 < g.ny; ++j) {
    const double v0 = hull.to_unit(hull.x0, g.ys[j]).y, v1 = hull.to_unit(hull.x0, g.ys[j + 1]).y;
    if (std::min(v1, hhi) - std::max(v0, hlo) <= kTol) continue;
    double a = 2, b = -2;  // the x extent of the hull within the strip
    for (size_t k = 0; k < c.size(); ++k) {
      const Point& p = c[k];
      const Point& q = c[(k + 1) % c.size()];
      double t0 = 0, t1 = 1;
      if (p.y == q.y) {
        if (p.y < v0 || p.y > v1) continue;
      } else {
        double ta = (v0 - p.y) / (q.y - p.y), tb = (v1 - p.y) / (q.y - p.y);
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) continue;
      }
      for (double t : {t0, t1}) {
        const double xt = p.x + t * (q.x - p.x);
        a = std::min(a, xt);
        b = std::max(b, xt);
      }
    }
    for (int i = 0; i + 1 < g.nx; ++i) {
      const double lo = std::max(a, us[static_cast<size_t>(i)]);
      const double hi = std::min(b, us[static_cast<size_t>(i) + 1]);
      if (hi - lo > kTol) keep[static_cast<size_t>(i) * static_cast<size_t>(g.ny - 1) + j] = 1;
    }
  }
  return keep;
}

}  // namespace vmh::plot
