#include "runtime/ods/plot/contour.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "runtime/ods/plot/svg.h"

namespace vmh::plot {

namespace {

// Lattice edges are numbered: the one from (i, j) to (i+1, j) is 2(i ny + j),
// the one from (i, j) to (i, j+1) is 2(i ny + j) + 1.
int64_t h_edge(const Lattice& g, int i, int j) { return 2 * (static_cast<int64_t>(i) * g.ny + j); }
int64_t v_edge(const Lattice& g, int i, int j) { return h_edge(g, i, j) + 1; }

Point crossing(const Lattice& g, int64_t edge, double level) {
  int64_t cell = edge / 2;
  int i = static_cast<int>(cell / g.ny), j = static_cast<int>(cell % g.ny);
  int i1 = i, j1 = j;
  if (edge % 2 == 0)
    ++i1;
  else
    ++j1;
  double z0 = g.at(i, j), z1 = g.at(i1, j1);
  double t = (level - z0) / (z1 - z0);
  return {g.xs[i] + t * (g.xs[i1] - g.xs[i]), g.ys[j] + t * (g.ys[j1] - g.ys[j])};
}

}  // namespace

CellRanges cell_ranges(const Lattice& g) {
  CellRanges r;
  if (g.nx < 2 || g.ny < 2) return r;
  const size_t cells = static_cast<size_t>(g.nx - 1) * static_cast<size_t>(g.ny - 1);
  r.lo.resize(cells);
  r.hi.resize(cells);
  r.complete.resize(cells);
  size_t k = 0;
  for (int i = 0; i + 1 < g.nx; ++i)
    for (int j = 0; j + 1 < g.ny; ++j, ++k) {
      const double a = g.at(i, j), b = g.at(i + 1, j), c = g.at(i + 1, j + 1), d = g.at(i, j + 1);
      r.complete[k] = !(is_missing(a) || is_missing(b) || is_missing(c) || is_missing(d));
      if (!r.complete[k]) continue;
      r.lo[k] = std::min(std::min(a, b), std::min(c, d));
      r.hi[k] = std::max(std::max(a, b), std::max(c, d));
    }
  return r;
}

std::vector<std::vector<Point>> contour_lines(const Lattice& g, double level,
                                              const CellRanges* ranges) {
  std::vector<std::array<int64_t, 2>> segs;
  size_t cell = 0;
  for (int i = 0; i + 1 < g.nx; ++i) {
    for (int j = 0; j + 1 < g.ny; ++j, ++cell) {
      // A cell wholly at or above the level, or wholly below, or with a
      // missing corner, has no segment.
      if (ranges &&
          (!ranges->complete[cell] || ranges->lo[cell] >= level || ranges->hi[cell] < level))
        continue;
      double a = g.at(i, j), b = g.at(i + 1, j), c = g.at(i + 1, j + 1), d = g.at(i, j + 1);
      if (is_missing(a) || is_missing(b) || is_missing(c) || is_missing(d)) continue;
      int k =
          (a >= level ? 1 : 0) | (b >= level ? 2 : 0) | (c >= level ? 4 : 0) | (d >= level ? 8 : 0);
      if (k == 0 || k == 15) continue;
      int64_t e0 = h_edge(g, i, j), e1 = v_edge(g, i + 1, j), e2 = h_edge(g, i, j + 1),
              e3 = v_edge(g, i, j);
      bool centre_above = (a + b + c + d) / 4 >= level;
      switch (k) {
        case 1:
        case 14:
          segs.push_back({e3, e0});
          break;
        case 2:
        case 13:
          segs.push_back({e0, e1});
          break;
        case 3:
        case 12:
          segs.push_back({e3, e1});
          break;
        case 4:
        case 11:
          segs.push_back({e1, e2});
          break;
        case 6:
        case 9:
          segs.push_back({e0, e2});
          break;
        case 7:
        case 8:
          segs.push_back({e3, e2});
          break;
        case 5:  // a and c above
          if (centre_above) {
            segs.push_back({e0, e1});
            segs.push_back({e2, e3});
          } else {
            segs.push_back({e3, e0});
            segs.push_back({e1, e2});
          }
          break;
        case 10:  // b and d above
          if (centre_above) {
            segs.push_back({e3, e0});
            segs.push_back({e1, e2});
          } else {
            segs.push_back({e0, e1});
            segs.push_back({e2, e3});
          }
          break;
      }
    }
  }
  // Join segments that share an edge crossing into polylines.
  std::unordered_map<int64_t, std::array<int, 2>> at_edge;
  at_edge.reserve(segs.size() * 2);
  for (int s = 0; s < static_cast<int>(segs.size()); ++s)
    for (int64_t e : segs[static_cast<size_t>(s)]) {
      auto [it, fresh] = at_edge.try_emplace(e, std::array<int, 2>{-1, -1});
      (it->second[0] < 0 ? it->second[0] : it->second[1]) = s;
    }
  std::vector<char> used(segs.size(), 0);
  std::vector<std::vector<Point>> lines;
  auto walk = [&](int s, int64_t from) {
    std::vector<Point> pts{crossing(g, from, level)};
    int64_t edge = from;
    while (s >= 0 && !used[static_cast<size_t>(s)]) {
      used[static_cast<size_t>(s)] = 1;
      const auto& seg = segs[static_cast<size_t>(s)];
      edge = seg[0] == edge ? seg[1] : seg[0];
      pts.push_back(crossing(g, edge, level));
      const auto& next = at_edge[edge];
      s = next[0] == s ? next[1] : next[0];
    }
    lines.push_back(std::move(pts));
  };
  // Open lines start at an edge with one segment; what remains are loops.
  for (const auto& [edge, ss] : at_edge)
    if (ss[1] < 0 && !used[static_cast<size_t>(ss[0])]) walk(ss[0], edge);
  for (int s = 0; s < static_cast<int>(segs.size()); ++s)
    if (!used[static_cast<size_t>(s)]) walk(s, segs[static_cast<size_t>(s)][0]);
  return lines;
}

}  // namespace vmh::plot
