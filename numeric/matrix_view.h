// A view of a dense matrix stored by rows, and the index type of offsets into
// the numerical arrays.
//
// Dimensions and leading dimensions are 32-bit signed integers (as every
// kernel takes them); an offset into an array is an Index, 64 bits wide, so
// that r * ld + c cannot overflow for any matrix the pool can hold.
#pragma once
#include <cstdint>
#include <type_traits>

namespace vm {

// Offsets into arrays and products of dimensions.
using Index = std::int64_t;

// rows x cols elements by rows: element (r, c) at data[r * ld + c], ld >= cols
// (row and column indices are taken as Index, so that an index held in 64
// bits needs no cast). A view owns nothing; copying it copies the pointer. T
// is the element type (double, or const double for a read-only view).
template <class T>
struct MatrixView {
  T* data = nullptr;
  int rows = 0;
  int cols = 0;
  int ld = 0;

  constexpr MatrixView() = default;
  constexpr MatrixView(T* d, int r, int c, int lead) : data(d), rows(r), cols(c), ld(lead) {}
  // A dense matrix (ld = cols).
  constexpr MatrixView(T* d, int r, int c) : data(d), rows(r), cols(c), ld(c) {}

  constexpr T& operator()(Index r, Index c) const { return data[r * ld + c]; }
  // Row r (cols contiguous elements).
  constexpr T* row(Index r) const { return data + r * ld; }
  // The n_rows x n_cols block whose top-left element is (r, c).
  constexpr MatrixView block(Index r, Index c, int n_rows, int n_cols) const {
    return MatrixView(data + r * ld + c, n_rows, n_cols, ld);
  }
  // A read-only view of a writable one.
  template <class U>
  requires std::is_same_v<T, const U>
  constexpr MatrixView(MatrixView<U> m) : data(m.data), rows(m.rows), cols(m.cols), ld(m.ld) {}
};

using MatrixRef = MatrixView<double>;
using ConstMatrixRef = MatrixView<const double>;

}  // namespace vm
