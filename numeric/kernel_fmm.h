// Products with a radial kernel matrix of one point set in O(n log n): a
// kernel-independent fast multipole method on an adaptive 2^d-tree, with the
// kernel interpolated on tensor Chebyshev nodes in every box (far field) and
// summed directly between boxes that are not well separated (near field).
#pragma once
#include <cstdint>
#include <memory>

namespace vm {

// The kernel E(r) = theta * r^(2 power) * (ln r when with_log), and E(0) = 0:
// the thin-plate semi-kernels (r^2 ln r, -r, r^3, r^4 ln r, ...).
struct KernelShape {
  double theta = 1.0;
  double power = 1.0;
  bool with_log = true;
};

// E at squared distance r2 > 0 by the operations of the dense kernel builder
// (theta * r2^power, times ln(r2)/2 when with_log), so that the near field
// reproduces the dense matrix's entries bit for bit; 0 at r2 = 0.
double kernel_shape_value(const KernelShape& shape, double r2);

struct FmmSettings {
  int order = 0;             // Chebyshev nodes per coordinate in a box; 0: 10 for
                             // d <= 2, 5 for d = 3 (products within about 1e-9
                             // and 1e-6 of sum_j |K_ij c_j|)
  double separation = 0.65;  // boxes interact by interpolation when
                             // (radius_A + radius_B) < separation * distance
  int leaf_size = 40;        // a box with more points is split
  int64_t near_store_bytes = int64_t{1} << 30;  // near-field blocks kept in
                                                // memory up to this size
};

class KernelFmm {
 public:
  // Plans the products K c with K_ij = E(|x_i - x_j|) for n points x (n x d
  // by rows, 1 <= d <= 3). The points are copied. Returns 0; -1 no memory;
  // -2 an argument out of range (n < 1, d outside 1..3, order below 2 (0 aside) or above 32,
  // separation not in (0, 1), leaf_size below 1, a coordinate not finite).
  static int create(int n, int d, const double* x, const KernelShape& shape,
                    const FmmSettings& settings, std::unique_ptr<KernelFmm>* out);

  // out := K c for nrhs vectors at once; c and out are n x nrhs by rows
  // (leading dimension nrhs) and must not overlap. Returns 0, or -1 when the
  // scratch cannot be obtained (out untouched). The scratch stays with the
  // plan for the next call: one call at a time per plan.
  int apply(int nrhs, const double* c, double* out) const;

  int n() const;
  // Bytes the plan holds (tree, interpolation weights, translation matrices
  // and the stored near field).
  int64_t bytes() const;
  // Counts of the plan: boxes, far-field pairs, near-field pairs, distinct
  // translation matrices, near-field entries.
  struct Counts {
    int64_t boxes, far_pairs, near_pairs, translations, near_entries;
  };
  Counts counts() const;

  ~KernelFmm();
  KernelFmm(const KernelFmm&) = delete;
  KernelFmm& operator=(const KernelFmm&) = delete;

  struct Impl;

 private:
  KernelFmm();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm
