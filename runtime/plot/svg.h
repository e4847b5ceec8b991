// Text building blocks of the SVG the graphs are written as: numbers with the
// precision a picture needs, escaped text, and the missing-value test every
// drawing routine applies before it compares or computes with a value.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "host/missing.h"

namespace vmh::plot {

using vm::is_missing;

// Appends `v` with at most `decimals` places and no trailing zeros (a pixel
// coordinate needs one place at most).
void append_num(std::string& out, double v, int decimals = 1);
// The same characters written at p, at most kNumChars of them; returns
// their end. For pieces of markup put together in a buffer of their own and
// appended at once.
constexpr int kNumChars = 32;
inline char* write_num(char* p, double v, int decimals = 1);

// A value as a reader wants it on a graph: up to `digits` significant digits,
// no trailing zeros, a short exponent ("1.5e6") only for very large or small
// magnitudes. Missing values read ".".
std::string short_num(double v, int digits = 4);
// Appends short_num(v, digits) to `out`.
void append_short_num(std::string& out, double v, int digits = 4);

// Appends text escaped for SVG/HTML element content and attribute values.
void append_escaped(std::string& out, std::string_view text);
// The text escaped so.
inline std::string escaped(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

// Text put together in a buffer on the stack and appended to a string in a
// few pieces (when the buffer is full, and at the end): for the many short
// parts of a tooltip, each of which would otherwise be an append of its own.
// Nothing else may write to the string while a Chunk on it is alive.
class Chunk {
 public:
  explicit Chunk(std::string& out) : out_(out) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { flush(); }

  template <size_t N>
  Chunk& operator<<(const char (&literal)[N]) {
    put(literal, N - 1);
    return *this;
  }
  Chunk& operator<<(char c) {
    put(&c, 1);
    return *this;
  }
  Chunk& text(std::string_view t) {
    put(t.data(), t.size());
    return *this;
  }
  Chunk& escaped(std::string_view t);          // as append_escaped
  Chunk& integer(long long v);                 // as std::to_string
  Chunk& short_num(double v, int digits = 4);  // as append_short_num
  Chunk& num(double v, int decimals = 1) {     // as append_num
    p_ = write_num(room(kNumChars), v, decimals);
    return *this;
  }
  void flush() {
    out_.append(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:
  static constexpr size_t kSize = 1024;
  void put(const char* text, size_t n) {
    if (n > static_cast<size_t>(buf_ + kSize - p_)) {
      flush();
      if (n > kSize) {
        out_.append(text, n);
        return;
      }
    }
    std::memcpy(p_, text, n);
    p_ += n;
  }
  // Room for n characters at p_.
  char* room(size_t n) {
    if (n > static_cast<size_t>(buf_ + kSize - p_)) flush();
    return p_;
  }
  std::string& out_;
  char buf_[kSize];
  char* p_ = buf_;
};

// write_num is inline for its common case, a pixel coordinate: one place and
// a magnitude below 10000 (on a little-endian machine). Through
// write_num_general alone a group's graphs take 4% more time to draw
// (BM_DrawGroup, 345 against 331 us).
namespace detail {

// Two decimal digits per entry: "00" "01" ... "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// s (|s| < 9e15) rounded half away from zero, as llround: twice s is
// exact, and its truncation exceeds twice the truncation of s by one, in the
// direction of s, exactly when the part after the point is a half or more.
// Two independent conversions, no remainder to form.
inline long long round_half_away(double s) {
  return static_cast<long long>(2 * s) - static_cast<long long>(s);
}

// A whole number below 10000 and one place, q = 10 * whole + place, written
// without branches on its length (on a little-endian machine): the four
// digits are formed in a register and those after the leading zeros stored;
// ".place" follows unless the place is zero.
[[gnu::always_inline]] inline char* write_small_tenths(char* p, uint32_t q) {
  const uint32_t whole = q / 10, place = q % 10;
  const int len = 1 + (whole >= 10) + (whole >= 100) + (whole >= 1000);
  // The four digits in a register, the first in the lowest byte as memory
  // holds them; the leading zeros are shifted out.
  uint16_t high, low;
  std::memcpy(&high, kDigitPairs + 2 * (whole / 100), 2);
  std::memcpy(&low, kDigitPairs + 2 * (whole % 100), 2);
  const uint32_t four = (high | static_cast<uint32_t>(low) << 16) >> (8 * (4 - len));
  std::memcpy(p, &four, 4);  // the caller's buffer has room for four
  p += len;
  p[0] = '.';
  p[1] = static_cast<char>('0' + place);
  return p + (place != 0 ? 2 : 0);
}

// Every other case of write_num.
char* write_num_general(char* p, double v, int decimals);

}  // namespace detail

inline char* write_num(char* p, double v, int decimals) {
  if (std::endian::native == std::endian::little && decimals == 1 && !is_missing(v) && v < 9999.5 &&
      v > -9999.5) {
    long long q = detail::round_half_away(v * 10);
    if (q == 0) {
      *p = '0';
      return p + 1;
    }
    if (q < 0) {
      *p++ = '-';
      q = -q;
    }
    return detail::write_small_tenths(p, static_cast<uint32_t>(q));
  }
  return detail::write_num_general(p, v, decimals);
}

}  // namespace vmh::plot
