// The missing-value test shared by the module and its host.
#pragma once
#include <cstdint>
#include <cstring>

namespace vm {

// A value whose 11 exponent bits are all ones: the host's missing values, any
// other NaN and the infinities. Tested on the bits, so it never raises.
inline bool is_missing(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 52) & 0x7ff) == 0x7ff;
}

}  // namespace vm
