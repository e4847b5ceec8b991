// Kernel-independent fast multipole method with Chebyshev interpolation.
//
// The tree: the bounding cube of the points, split into 2^d equal children
// while a box holds more than leaf_size points. Every box carries p^d weights
// at its tensor Chebyshev nodes (the points' weights moved there by the
// interpolation polynomials S, "multipole") and p^d values there ("local").
// Pairs of boxes come from one dual traversal from (root, root): a pair that
// is well separated exchanges node weights through the kernel between the
// two node sets (one p^d x p^d translation matrix, shared by all pairs at the
// same levels and offset); a pair of leaves that is not is summed directly.
// The error is that of interpolating E(|y - x|) in both arguments on
// separated boxes, which falls geometrically with the order.
#include "numeric/kernel_fmm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <new>
#include <vector>

#include "numeric/kernels.h"

namespace vm {

double kernel_shape_value(const KernelShape& shape, double r2) {
  if (!(r2 > 0.0)) return 0.0;
  const double lr = std::log(r2);
  double v = shape.theta * (shape.power == 1.0 ? r2 : std::pow(r2, shape.power));
  if (shape.with_log) v *= 0.5 * lr;
  return v;
}

namespace {

constexpr int kMaxDepth = 48;

struct Box {
  std::array<double, 3> centre{};
  double half = 0.0;  // half the side of the cube
  int level = 0;
  int begin = 0, end = 0;  // points in tree order
  int first_child = -1, n_children = 0;
  int parent = -1;
  int octant = 0;  // which child of its parent (bit i: upper half of coordinate i)
  bool leaf() const { return n_children == 0; }
};

// Two boxes at levels (a, b) whose centres differ by offset times the
// smaller half side.
struct TranslationKey {
  int level_a, level_b;
  std::array<int64_t, 3> offset;
  bool operator<(const TranslationKey& o) const {
    if (level_a != o.level_a) return level_a < o.level_a;
    if (level_b != o.level_b) return level_b < o.level_b;
    return offset < o.offset;
  }
};

struct NearPair {
  int a, b;
  int64_t stored;  // offset of the block in near_blocks, or -1 when formed per product
};

// Chebyshev interpolation polynomial S_k(u) of the p nodes u_k.
double cheb_s(int p, const double* nodes, int k, double u) {
  // T_l(u_k) T_l(u) summed by the recurrences of both.
  double s = 1.0 / p;
  double ta0 = 1.0, ta1 = nodes[k];
  double tb0 = 1.0, tb1 = u;
  for (int l = 1; l < p; ++l) {
    s += 2.0 / p * ta1 * tb1;
    const double ta2 = 2.0 * nodes[k] * ta1 - ta0;
    const double tb2 = 2.0 * u * tb1 - tb0;
    ta0 = ta1;
    ta1 = ta2;
    tb0 = tb1;
    tb1 = tb2;
  }
  return s;
}

}  // namespace

struct KernelFmm::Impl {
  int n = 0, d = 0, p = 0, np = 0;  // np = p^d nodes per box
  KernelShape shape;
  FmmSettings settings;
  std::vector<double> points;  // tree order, n x d
  std::vector<int> order;      // tree position -> input index
  std::vector<Box> boxes;
  std::vector<double> nodes;       // p Chebyshev nodes on [-1, 1]
  std::vector<int> node_index;     // np x d: the per-coordinate node of each box node
  std::vector<double> interp;      // n x np: S_alpha(x_j) of each point in its leaf
  std::vector<double> child_maps;  // 2^d matrices np x np: M_o[child][parent]
  // The kernel is homogeneous up to a polynomial: with the geometry scaled by
  // a, E(a r) = a^(2 power) (E(r) + ln(a) theta r^(2 power)) (the second term
  // only with the logarithm). So one matrix at unit scale (the smaller half
  // side 1) serves every level with the same level difference and offset;
  // with the logarithm a second, theta r^(2 power), goes with it.
  std::map<TranslationKey, int> translation_index;  // level_a = difference, level_b = 0
  std::vector<double> translations;                 // each np x np: K[target node][source node]
  std::vector<double> translation_poly;             // the same for theta r^(2 power)
  std::map<TranslationKey, int> group_index;
  struct FarGroup {
    int translation;
    double scale;                            // the smaller half side of the pairs
    std::vector<std::pair<int, int>> pairs;  // (target box, source box)
  };
  std::vector<FarGroup> far;
  std::vector<NearPair> near;
  std::vector<double> near_blocks;
  int64_t far_pair_count = 0, near_entries = 0;
  // The products' scratch (about 170 MB for 16 vectors at n = 100,000),
  // kept between calls: fresh arrays of this size are mapped and faulted in
  // anew every time. Kept, a product of 16 vectors on one thread took 1.97 s
  // against 2.09 s (0.02 s of system time against 0.12 s).
  mutable std::vector<double> ct, ot, multipole, local;

  void node_point(const Box& b, int alpha, double* y) const {
    for (int i = 0; i < d; ++i) y[i] = b.centre[i] + b.half * nodes[node_index[alpha * d + i]];
  }
  bool separated(const Box& a, const Box& b) const {
    double dist2 = 0.0;
    for (int i = 0; i < d; ++i) {
      const double t = a.centre[i] - b.centre[i];
      dist2 += t * t;
    }
    const double radii = (a.half + b.half) * std::sqrt(static_cast<double>(d));
    return radii < settings.separation * std::sqrt(dist2);
  }
  void build_tree();
  void traverse(int a, int b);
  int translation_for(int a, int b);
  void near_block(const NearPair& pr, double* out) const;
};

void KernelFmm::Impl::build_tree() {
  std::array<double, 3> lo{}, hi{};
  for (int i = 0; i < d; ++i) lo[i] = hi[i] = points[i];
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < d; ++i) {
      lo[i] = std::min(lo[i], points[j * d + i]);
      hi[i] = std::max(hi[i], points[j * d + i]);
    }
  Box root;
  double half = 0.0;
  for (int i = 0; i < d; ++i) {
    root.centre[i] = 0.5 * lo[i] + 0.5 * hi[i];
    half = std::max(half, 0.5 * hi[i] - 0.5 * lo[i]);
  }
  // Slightly larger than the points' extent, so that every point lies inside.
  root.half = half > 0.0 ? half * (1.0 + 1e-9) : 1.0;
  root.begin = 0;
  root.end = n;
  boxes.push_back(root);
  std::vector<double> scratch;
  std::vector<int> scratch_order, octant_of;
  const int n_oct = 1 << d;
  for (size_t bi = 0; bi < boxes.size(); ++bi) {
    const Box b = boxes[bi];
    const int count = b.end - b.begin;
    if (count <= settings.leaf_size || b.level >= kMaxDepth) continue;
    // Points all at one place cannot be separated by splitting.
    bool spread = false;
    for (int j = b.begin + 1; j < b.end && !spread; ++j)
      for (int i = 0; i < d; ++i)
        if (points[j * d + i] != points[b.begin * d + i]) spread = true;
    if (!spread) continue;
    octant_of.assign(count, 0);
    std::vector<int> counts(n_oct, 0);
    for (int j = 0; j < count; ++j) {
      int o = 0;
      for (int i = 0; i < d; ++i)
        if (points[(b.begin + j) * d + i] >= b.centre[i]) o |= 1 << i;
      octant_of[j] = o;
      ++counts[o];
    }
    std::vector<int> start(n_oct + 1, 0);
    for (int o = 0; o < n_oct; ++o) start[o + 1] = start[o] + counts[o];
    scratch.resize(static_cast<size_t>(count) * d);
    scratch_order.resize(count);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (int j = 0; j < count; ++j) {
      const int at = fill[octant_of[j]]++;
      for (int i = 0; i < d; ++i) scratch[at * d + i] = points[(b.begin + j) * d + i];
      scratch_order[at] = order[b.begin + j];
    }
    std::copy(scratch.begin(), scratch.end(), points.begin() + static_cast<size_t>(b.begin) * d);
    std::copy(scratch_order.begin(), scratch_order.end(), order.begin() + b.begin);
    const int first = static_cast<int>(boxes.size());
    int made = 0;
    for (int o = 0; o < n_oct; ++o) {
      if (counts[o] == 0) continue;
      Box c;
      c.half = 0.5 * b.half;
      for (int i = 0; i < d; ++i) c.centre[i] = b.centre[i] + ((o >> i) & 1 ? c.half : -c.half);
      c.level = b.level + 1;
      c.begin = b.begin + start[o];
      c.end = b.begin + start[o + 1];
      c.parent = static_cast<int>(bi);
      c.octant = o;
      boxes.push_back(c);
      ++made;
    }
    boxes[bi].first_child = first;
    boxes[bi].n_children = made;
  }
}

int KernelFmm::Impl::translation_for(int a, int b) {
  const Box& ba = boxes[a];
  const Box& bb = boxes[b];
  const double unit = std::min(ba.half, bb.half);
  TranslationKey key{ba.level, bb.level, {0, 0, 0}};
  for (int i = 0; i < d; ++i) key.offset[i] = std::llround((bb.centre[i] - ba.centre[i]) / unit);
  auto found = group_index.find(key);
  if (found != group_index.end()) return found->second;
  TranslationKey shared = key;
  shared.level_a = ba.level - bb.level;
  shared.level_b = 0;
  int index;
  auto it = translation_index.find(shared);
  if (it != translation_index.end()) {
    index = it->second;
  } else {
    index = static_cast<int>(translation_index.size());
    translation_index.emplace(shared, index);
    const size_t size = static_cast<size_t>(np) * np;
    translations.resize(translations.size() + size);
    if (shape.with_log) translation_poly.resize(translation_poly.size() + size);
    double* k = translations.data() + index * size;
    double* poly = shape.with_log ? translation_poly.data() + index * size : nullptr;
    // Unit geometry relative to the target's centre: half sides are powers
    // of two, the offset an integer.
    const double ha = ba.half / unit, hb = bb.half / unit;
    for (int beta = 0; beta < np; ++beta) {
      for (int alpha = 0; alpha < np; ++alpha) {
        double r2 = 0.0;
        for (int i = 0; i < d; ++i) {
          const double t =
              ha * nodes[node_index[beta * d + i]] -
              (static_cast<double>(key.offset[i]) + hb * nodes[node_index[alpha * d + i]]);
          r2 += t * t;
        }
        const size_t at = static_cast<size_t>(beta) * np + alpha;
        k[at] = kernel_shape_value(shape, r2);
        if (poly) poly[at] = shape.theta * (shape.power == 1.0 ? r2 : std::pow(r2, shape.power));
      }
    }
  }
  const int group = static_cast<int>(far.size());
  group_index.emplace(key, group);
  far.push_back({index, unit, {}});
  return group;
}

void KernelFmm::Impl::traverse(int a, int b) {
  const Box& ba = boxes[a];
  const Box& bb = boxes[b];
  if (a == b) {
    if (ba.leaf()) {
      near.push_back({a, b, -1});
      return;
    }
    const int first = ba.first_child, count = ba.n_children;
    for (int i = 0; i < count; ++i)
      for (int j = 0; j < count; ++j) traverse(first + i, first + j);
    return;
  }
  if (separated(ba, bb)) {
    far[translation_for(a, b)].pairs.emplace_back(a, b);
    ++far_pair_count;
    return;
  }
  if (ba.leaf() && bb.leaf()) {
    near.push_back({a, b, -1});
    return;
  }
  if (bb.leaf() || (!ba.leaf() && ba.half >= bb.half)) {
    const int first = ba.first_child, count = ba.n_children;
    for (int i = 0; i < count; ++i) traverse(first + i, b);
  } else {
    const int first = bb.first_child, count = bb.n_children;
    for (int j = 0; j < count; ++j) traverse(a, first + j);
  }
}

void KernelFmm::Impl::near_block(const NearPair& pr, double* out) const {
  const Box& ba = boxes[pr.a];
  const Box& bb = boxes[pr.b];
  const int nb = bb.end - bb.begin;
  for (int i = ba.begin; i < ba.end; ++i) {
    const double* xi = points.data() + static_cast<size_t>(i) * d;
    double* row = out + static_cast<size_t>(i - ba.begin) * nb;
    for (int j = bb.begin; j < bb.end; ++j) {
      const double* xj = points.data() + static_cast<size_t>(j) * d;
      double r2 = 0.0;
      for (int k = 0; k < d; ++k) {
        const double t = xi[k] - xj[k];
        r2 += t * t;
      }
      row[j - bb.begin] = kernel_shape_value(shape, r2);
    }
  }
}

KernelFmm::KernelFmm() = default;
KernelFmm::~KernelFmm() = default;

int KernelFmm::create(int n, int d, const double* x, const KernelShape& shape,
                      const FmmSettings& settings, std::unique_ptr<KernelFmm>* out) {
  if (n < 1 || d < 1 || d > 3 || settings.order == 1 || settings.order < 0 || settings.order > 32 ||
      !(settings.separation > 0.0 && settings.separation < 1.0) || settings.leaf_size < 1)
    return -2;
  for (int64_t i = 0; i < int64_t{n} * d; ++i)
    if (!std::isfinite(x[i])) return -2;
  try {
    std::unique_ptr<KernelFmm> fmm(new KernelFmm());
    fmm->impl_ = std::make_unique<Impl>();
    Impl& im = *fmm->impl_;
    im.n = n;
    im.d = d;
    im.p = settings.order > 0 ? settings.order : (d <= 2 ? 10 : 5);
    im.shape = shape;
    im.settings = settings;
    im.np = 1;
    for (int i = 0; i < d; ++i) im.np *= im.p;
    const int p = im.p, np = im.np;
    im.points.assign(x, x + static_cast<size_t>(n) * d);
    im.order.resize(n);
    for (int i = 0; i < n; ++i) im.order[i] = i;
    im.nodes.resize(p);
    for (int k = 0; k < p; ++k)
      im.nodes[k] = std::cos((2.0 * k + 1.0) * 3.14159265358979323846 / (2.0 * p));
    im.node_index.resize(static_cast<size_t>(np) * d);
    for (int alpha = 0; alpha < np; ++alpha) {
      int rest = alpha;
      for (int i = d - 1; i >= 0; --i) {
        im.node_index[alpha * d + i] = rest % p;
        rest /= p;
      }
    }
    im.build_tree();
    // Interpolation weights of every point in its leaf.
    im.interp.assign(static_cast<size_t>(n) * np, 0.0);
    std::vector<double> s1(static_cast<size_t>(d) * p);
    for (const Box& b : im.boxes) {
      if (!b.leaf()) continue;
      for (int j = b.begin; j < b.end; ++j) {
        for (int i = 0; i < d; ++i) {
          const double u = (im.points[static_cast<size_t>(j) * d + i] - b.centre[i]) / b.half;
          for (int k = 0; k < p; ++k) s1[i * p + k] = cheb_s(p, im.nodes.data(), k, u);
        }
        double* w = im.interp.data() + static_cast<size_t>(j) * np;
        for (int alpha = 0; alpha < np; ++alpha) {
          double v = 1.0;
          for (int i = 0; i < d; ++i) v *= s1[i * p + im.node_index[alpha * d + i]];
          w[alpha] = v;
        }
      }
    }
    // Child-to-parent interpolation: child node coordinates in the parent's
    // frame are +-1/2 + u/2.
    const int n_oct = 1 << d;
    im.child_maps.assign(static_cast<size_t>(n_oct) * np * np, 0.0);
    for (int o = 0; o < n_oct; ++o) {
      double* m = im.child_maps.data() + static_cast<size_t>(o) * np * np;
      for (int a = 0; a < np; ++a)
        for (int b = 0; b < np; ++b) {
          double v = 1.0;
          for (int i = 0; i < d; ++i) {
            const double xi =
                ((o >> i) & 1 ? 0.5 : -0.5) + 0.5 * im.nodes[im.node_index[a * d + i]];
            v *= cheb_s(p, im.nodes.data(), im.node_index[b * d + i], xi);
          }
          m[static_cast<size_t>(a) * np + b] = v;
        }
    }
    im.traverse(0, 0);
    // Near-field blocks kept while they fit the budget.
    int64_t total = 0;
    for (NearPair& pr : im.near) {
      const int64_t size = int64_t{im.boxes[pr.a].end - im.boxes[pr.a].begin} *
                           (im.boxes[pr.b].end - im.boxes[pr.b].begin);
      im.near_entries += size;
      if ((total + size) * 8 <= settings.near_store_bytes) {
        pr.stored = total;
        total += size;
      }
    }
    im.near_blocks.resize(static_cast<size_t>(total));
    for (const NearPair& pr : im.near)
      if (pr.stored >= 0) im.near_block(pr, im.near_blocks.data() + pr.stored);
    *out = std::move(fmm);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int KernelFmm::apply(int nrhs, const double* c, double* out) const {
  const Impl& im = *impl_;
  const int n = im.n, np = im.np;
  if (nrhs < 1) return 0;
  try {
    const size_t nb = im.boxes.size();
    const size_t width = static_cast<size_t>(np) * nrhs;
    std::vector<double>& ct = im.ct;
    std::vector<double>& ot = im.ot;
    std::vector<double>& multipole = im.multipole;
    std::vector<double>& local = im.local;
    ct.resize(static_cast<size_t>(n) * nrhs);
    ot.assign(static_cast<size_t>(n) * nrhs, 0.0);
    multipole.assign(nb * width, 0.0);
    local.assign(nb * width, 0.0);
    for (int j = 0; j < n; ++j)
      std::copy(c + static_cast<size_t>(im.order[j]) * nrhs,
                c + static_cast<size_t>(im.order[j] + 1) * nrhs,
                ct.data() + static_cast<size_t>(j) * nrhs);
    // Upward: leaves from their points, then parents from their children
    // (children always follow their parent in the box list).
    for (size_t bi = nb; bi-- > 0;) {
      const Box& b = im.boxes[bi];
      double* w = multipole.data() + bi * width;
      if (b.leaf()) {
        gemm_rows(true, false, np, nrhs, b.end - b.begin, 1.0,
                  im.interp.data() + static_cast<size_t>(b.begin) * np, np,
                  ct.data() + static_cast<size_t>(b.begin) * nrhs, nrhs, 1.0, w, nrhs);
      }
      if (b.parent >= 0) {
        gemm_rows(true, false, np, nrhs, np, 1.0,
                  im.child_maps.data() + static_cast<size_t>(b.octant) * np * np, np, w, nrhs, 1.0,
                  multipole.data() + static_cast<size_t>(b.parent) * width, nrhs);
      }
    }
    // Far field: all pairs of one translation in one product.
    std::vector<double> gathered, result, scaled;
    constexpr size_t kChunk = 256;
    for (const Impl::FarGroup& g : im.far) {
      const size_t size = static_cast<size_t>(np) * np;
      const double* k = im.translations.data() + g.translation * size;
      const double factor =
          im.shape.power == 1.0 ? g.scale * g.scale : std::pow(g.scale, 2.0 * im.shape.power);
      if (im.shape.with_log) {
        // a^(2 power) (K + ln(a) theta r^(2 power)) at this scale.
        const double* poly = im.translation_poly.data() + g.translation * size;
        const double log_scale = std::log(g.scale);
        scaled.resize(size);
        for (size_t i = 0; i < size; ++i) scaled[i] = factor * (k[i] + log_scale * poly[i]);
        k = scaled.data();
      }
      const double gain = im.shape.with_log ? 1.0 : factor;
      for (size_t start = 0; start < g.pairs.size(); start += kChunk) {
        const size_t m = std::min(kChunk, g.pairs.size() - start);
        const size_t cols = m * nrhs;
        gathered.resize(np * cols);
        result.resize(np * cols);
        for (int alpha = 0; alpha < np; ++alpha)
          for (size_t t = 0; t < m; ++t) {
            const double* src = multipole.data() + g.pairs[start + t].second * width +
                                static_cast<size_t>(alpha) * nrhs;
            std::copy(src, src + nrhs, gathered.data() + alpha * cols + t * nrhs);
          }
        gemm_rows(false, false, np, static_cast<int>(cols), np, gain, k, np, gathered.data(),
                  static_cast<int>(cols), 0.0, result.data(), static_cast<int>(cols));
        for (int beta = 0; beta < np; ++beta)
          for (size_t t = 0; t < m; ++t) {
            double* dst =
                local.data() + g.pairs[start + t].first * width + static_cast<size_t>(beta) * nrhs;
            const double* src = result.data() + beta * cols + t * nrhs;
            for (int r = 0; r < nrhs; ++r) dst[r] += src[r];
          }
      }
    }
    // Downward: parents' values to children, leaves' values to their points.
    for (size_t bi = 0; bi < nb; ++bi) {
      const Box& b = im.boxes[bi];
      double* l = local.data() + bi * width;
      if (b.parent >= 0)
        gemm_rows(false, false, np, nrhs, np, 1.0,
                  im.child_maps.data() + static_cast<size_t>(b.octant) * np * np, np,
                  local.data() + static_cast<size_t>(b.parent) * width, nrhs, 1.0, l, nrhs);
      if (b.leaf())
        gemm_rows(false, false, b.end - b.begin, nrhs, np, 1.0,
                  im.interp.data() + static_cast<size_t>(b.begin) * np, np, l, nrhs, 1.0,
                  ot.data() + static_cast<size_t>(b.begin) * nrhs, nrhs);
    }
    // Near field.
    std::vector<double> block;
    for (const NearPair& pr : im.near) {
      const Box& ba = im.boxes[pr.a];
      const Box& bb = im.boxes[pr.b];
      const int na = ba.end - ba.begin, nbb = bb.end - bb.begin;
      const double* k;
      if (pr.stored >= 0) {
        k = im.near_blocks.data() + pr.stored;
      } else {
        block.resize(static_cast<size_t>(na) * nbb);
        im.near_block(pr, block.data());
        k = block.data();
      }
      gemm_rows(false, false, na, nrhs, nbb, 1.0, k, nbb,
                ct.data() + static_cast<size_t>(bb.begin) * nrhs, nrhs, 1.0,
                ot.data() + static_cast<size_t>(ba.begin) * nrhs, nrhs);
    }
    for (int j = 0; j < n; ++j)
      std::copy(ot.data() + static_cast<size_t>(j) * nrhs,
                ot.data() + static_cast<size_t>(j + 1) * nrhs,
                out + static_cast<size_t>(im.order[j]) * nrhs);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int KernelFmm::n() const { return impl_->n; }

int64_t KernelFmm::bytes() const {
  const Impl& im = *impl_;
  return static_cast<int64_t>(
      im.points.size() * 8 + im.order.size() * 4 + im.boxes.size() * sizeof(Box) +
      im.interp.size() * 8 + im.child_maps.size() * 8 + im.translations.size() * 8 +
      im.translation_poly.size() * 8 + im.far.size() * sizeof(Impl::FarGroup) +
      im.near.size() * sizeof(NearPair) + im.near_blocks.size() * 8 + im.far_pair_count * 8);
}

KernelFmm::Counts KernelFmm::counts() const {
  const Impl& im = *impl_;
  return {static_cast<int64_t>(im.boxes.size()), im.far_pair_count,
          static_cast<int64_t>(im.near.size()), static_cast<int64_t>(im.translation_index.size()),
          im.near_entries};
}

}  // namespace vm
