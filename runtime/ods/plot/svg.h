// Text building blocks of the SVG the graphs are written as: numbers with the
// precision a picture needs, escaped text, and the missing-value test every
// drawing routine applies before it compares or computes with a value.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vmh::plot {

// A value whose 11 exponent bits are all ones (the host's missing values,
// NaNs and infinities). Tested on the bits, so it never raises.
inline bool is_missing(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 52) & 0x7ff) == 0x7ff;
}

// Appends `v` with at most `decimals` places and no trailing zeros (a pixel
// coordinate needs one place at most).
void append_num(std::string& out, double v, int decimals = 1);
// The same characters written at p, at most kNumChars of them; returns
// their end. For pieces of markup put together in a buffer of their own and
// appended at once.
constexpr int kNumChars = 32;
char* write_num(char* p, double v, int decimals = 1);

// A value as a reader wants it on a graph: up to `digits` significant digits,
// no trailing zeros, a short exponent ("1.5e6") only for very large or small
// magnitudes. Missing values read ".".
std::string short_num(double v, int digits = 4);
// Appends short_num(v, digits) to `out`.
void append_short_num(std::string& out, double v, int digits = 4);

// Appends text escaped for SVG/HTML element content and attribute values.
void append_escaped(std::string& out, std::string_view text);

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
  static constexpr size_t kSize = 256;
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

}  // namespace vmh::plot
