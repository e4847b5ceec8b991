// Bit-pattern tests on doubles that involve no floating-point comparison, so
// that a NaN operand cannot raise the invalid-operation trap.
#pragma once
#include <cstdint>
#include <cstring>

namespace vm {

// True for +0, -0 and any NaN.
inline bool zero_or_nan(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7fffffffffffffffULL;
  return bits == 0 || bits > 0x7ff0000000000000ULL;
}

// True when x is neither infinite nor NaN.
inline bool finite_bits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7ff0000000000000ULL) != 0x7ff0000000000000ULL;
}

}  // namespace vm
