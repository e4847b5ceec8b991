#include "runtime/plot/contour.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <unordered_map>

#include "runtime/plot/svg.h"

namespace vmh::plot {

namespace {

// Lattice edges are numbered: the one from (i, j) to (i+1, j) is 2(i ny + j),
// the one from (i, j) to (i, j+1) is 2(i ny + j) + 1.
int64_t h_edge(const Lattice& g, int i, int j) { return 2 * (static_cast<int64_t>(i) * g.ny + j); }
int64_t v_edge(const Lattice& g, int i, int j) { return h_edge(g, i, j) + 1; }

Point crossing(const Lattice& g, int64_t edge, double level) {
  const int64_t cell = edge >> 1;
  int i, j;
  if (cell <= INT32_MAX) {  // a 32-bit division is the quicker
    const auto c = static_cast<uint32_t>(cell), ny = static_cast<uint32_t>(g.ny);
    i = static_cast<int>(c / ny);
    j = static_cast<int>(c % ny);
  } else {
    i = static_cast<int>(cell / g.ny);
    j = static_cast<int>(cell % g.ny);
  }
  int i1 = i, j1 = j;
  if (edge % 2 == 0)
    ++i1;
  else
    ++j1;
  double z0 = g.at(i, j), z1 = g.at(i1, j1);
  double t = (level - z0) / (z1 - z0);
  return {g.xs[i] + t * (g.xs[i1] - g.xs[i]), g.ys[j] + t * (g.ys[j1] - g.ys[j])};
}

using Segment = std::array<int64_t, 2>;

// The segments where `level` crosses cell (i, j) with corners a = (i, j),
// b = (i+1, j), c = (i+1, j+1), d = (i, j+1), none missing and not all on
// one side of the level. A saddle is resolved by the cell's mean.
void cell_segments(const Lattice& g, int i, int j, double a, double b, double c, double d,
                   double level, std::vector<Segment>* segs) {
  const int k =
      (a >= level ? 1 : 0) | (b >= level ? 2 : 0) | (c >= level ? 4 : 0) | (d >= level ? 8 : 0);
  if (k == 0 || k == 15) return;
  const int64_t e0 = h_edge(g, i, j), e1 = v_edge(g, i + 1, j), e2 = h_edge(g, i, j + 1),
                e3 = v_edge(g, i, j);
  const bool centre_above = (a + b + c + d) / 4 >= level;
  switch (k) {
    case 1:
    case 14:
      segs->push_back({e3, e0});
      break;
    case 2:
    case 13:
      segs->push_back({e0, e1});
      break;
    case 3:
    case 12:
      segs->push_back({e3, e1});
      break;
    case 4:
    case 11:
      segs->push_back({e1, e2});
      break;
    case 6:
    case 9:
      segs->push_back({e0, e2});
      break;
    case 7:
    case 8:
      segs->push_back({e3, e2});
      break;
    case 5:  // a and c above
      if (centre_above) {
        segs->push_back({e0, e1});
        segs->push_back({e2, e3});
      } else {
        segs->push_back({e3, e0});
        segs->push_back({e1, e2});
      }
      break;
    case 10:  // b and d above
      if (centre_above) {
        segs->push_back({e3, e0});
        segs->push_back({e1, e2});
      } else {
        segs->push_back({e0, e1});
        segs->push_back({e2, e3});
      }
      break;
  }
}

// Joins segments that share an edge crossing into polylines: open lines
// first, each from an end with one segment, then the loops.
std::vector<std::vector<Point>> join(const Lattice& g, double level,
                                     const std::vector<Segment>& segs) {
  // The map's nodes and buckets come from a buffer on the stack (the heap
  // beyond it); the map itself, and so the order lines start in, is that of
  // an ordinary unordered_map.
  std::array<std::byte, 32768> buffer;
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
  std::pmr::unordered_map<int64_t, std::array<int, 2>> at_edge(&arena);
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
  for (const auto& [edge, ss] : at_edge)
    if (ss[1] < 0 && !used[static_cast<size_t>(ss[0])]) walk(ss[0], edge);
  for (int s = 0; s < static_cast<int>(segs.size()); ++s)
    if (!used[static_cast<size_t>(s)]) walk(s, segs[static_cast<size_t>(s)][0]);
  return lines;
}

}  // namespace

std::vector<std::vector<std::vector<Point>>> contour_levels(const Lattice& g,
                                                            const std::vector<double>& levels) {
  // The levels in increasing order (missing ones cross nothing): a cell from
  // lo to hi is crossed by the run of them with lo < level <= hi.
  std::vector<size_t> order;
  for (size_t l = 0; l < levels.size(); ++l)
    if (!is_missing(levels[l])) order.push_back(l);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return levels[a] < levels[b]; });
  std::vector<double> sorted;
  sorted.reserve(order.size());
  for (size_t l : order) sorted.push_back(levels[l]);
  std::vector<std::vector<Segment>> segs(levels.size());
  const size_t n = sorted.size();
  size_t first = 0;  // the first level above the cell's lowest corner
  for (int i = 0; i + 1 < g.nx; ++i) {
    // Along the strip between lattice columns i and i + 1, each pair of
    // points (i, j), (i + 1, j) is the right side of one cell and the left
    // of the next: its lower and higher value and whether one is missing
    // are found once.
    const double* left = g.z + static_cast<size_t>(i) * g.ny;
    const double* right = left + g.ny;
    // (Missing values are not compared: a comparison with a NaN raises.)
    bool pair_missing = is_missing(left[0]) || is_missing(right[0]);
    double pair_lo = 0, pair_hi = 0;
    if (!pair_missing) {
      pair_lo = std::min(left[0], right[0]);
      pair_hi = std::max(left[0], right[0]);
    }
    for (int j = 0; j + 1 < g.ny; ++j) {
      const double a = left[j], b = right[j], c = right[j + 1], d = left[j + 1];
      const bool missing = pair_missing;
      pair_missing = is_missing(c) || is_missing(d);
      if (pair_missing) continue;
      const double next_lo = std::min(c, d), next_hi = std::max(c, d);
      const double lo = std::min(pair_lo, next_lo), hi = std::max(pair_hi, next_hi);
      pair_lo = next_lo;
      pair_hi = next_hi;
      if (missing || !g.drawn(i, j)) continue;
      // Neighbouring cells mostly lie between the same two levels: start
      // from the last cell's place.
      while (first > 0 && sorted[first - 1] > lo) --first;
      while (first < n && sorted[first] <= lo) ++first;
      for (size_t k = first; k < n && sorted[k] <= hi; ++k)
        cell_segments(g, i, j, a, b, c, d, sorted[k], &segs[order[k]]);
    }
  }
  std::vector<std::vector<std::vector<Point>>> out;
  out.reserve(levels.size());
  for (size_t l = 0; l < levels.size(); ++l) out.push_back(join(g, levels[l], segs[l]));
  return out;
}

}  // namespace vmh::plot
