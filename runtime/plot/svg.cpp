#include "runtime/plot/svg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vmh::plot {

namespace {

using detail::kDigitPairs;
using detail::round_half_away;

// Writes n, which has `len` digits, at p and returns the end.
char* write_digits(char* p, uint64_t n, int len) {
  char* t = p + len;
  while (n >= 100) {
    const size_t k = static_cast<size_t>(n % 100) * 2;
    n /= 100;
    *--t = kDigitPairs[k + 1];
    *--t = kDigitPairs[k];
  }
  if (n >= 10) {
    const size_t k = static_cast<size_t>(n) * 2;
    *--t = kDigitPairs[k + 1];
    *--t = kDigitPairs[k];
  } else {
    *--t = static_cast<char>('0' + n);
  }
  return p + len;
}

// Writes n in decimal at p (the characters std::to_chars writes) and returns
// the end.
char* write_uint(char* p, uint64_t n) {
  int len = 1;
  for (uint64_t bound = 10; len < 20 && n >= bound; bound *= 10) ++len;
  return write_digits(p, n, len);
}

// Writes q / 10^D with its D places, trailing zeros and a bare point left
// out. A divisor known at compile time costs a multiplication, not a division.
template <int D>
char* write_fixed(char* p, uint64_t q) {
  constexpr uint64_t kUnit = [] {
    uint64_t u = 1;
    for (int k = 0; k < D; ++k) u *= 10;
    return u;
  }();
  p = write_uint(p, q / kUnit);
  if constexpr (D > 0) {
    uint64_t frac = q % kUnit;
    if (frac != 0) {
      char places[D];
      for (int k = D - 1; k >= 0; --k) {
        places[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      int last = D - 1;
      while (places[last] == '0') --last;
      *p++ = '.';
      std::memcpy(p, places, static_cast<size_t>(last) + 1);
      p += last + 1;
    }
  }
  return p;
}

// Powers of ten a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// a (1e-4 <= a < 1e6) rounded to `digits` significant digits as printf's %g
// writes it when that is the fixed form (exponent from -4 to digits - 1),
// without trailing zeros; null when it is not, or when the rounding cannot
// be settled here, for the caller to leave to the library. The digits are
// those of a * 10^k rounded to an integer: the product's rounding error,
// which fma gives exactly, decides a remainder at a half, and a tie goes to
// the even integer, as in printf.
char* write_significant(char* p, double a, int digits) {
  if (digits > 15) return nullptr;
  const auto low = static_cast<uint64_t>(kExactPow10[digits - 1]);
  const uint64_t high = low * 10;
  // First guess of the exponent, the power of ten at or below a, from the
  // binary exponent (1233 / 4096 is just above log10(2)); the rounding below
  // corrects a guess one off.
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int e2 = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  int x = std::clamp((e2 * 1233) >> 12, -4, 5);
  if (x < 5 && a >= (x + 1 >= 0 ? kExactPow10[x + 1] : 1.0 / kExactPow10[-(x + 1)])) ++x;
  uint64_t q = 0;
  for (int tries = 0;; ++tries) {
    const int k = digits - 1 - x;
    if (tries == 3 || k < 0 || k > 22) return nullptr;
    const double scale = kExactPow10[k];
    const double prod = a * scale;
    const double err = std::fma(a, scale, -prod);      // a * scale = prod + err exactly
    if (!(prod < 4503599627370496.0)) return nullptr;  // 2^52
    const double whole = std::floor(prod);
    const double half = (prod - whole) - 0.5;  // exact
    q = static_cast<uint64_t>(whole);
    if (half > 0 || (half == 0 && (err > 0 || (err == 0 && (q & 1) != 0)))) ++q;
    if (q < low) {
      --x;
    } else if (q >= high) {
      ++x;
    } else {
      break;
    }
  }
  if (x < -4 || x >= digits) return nullptr;  // %g writes the exponent form
  // q has `digits` digits; the point goes after x + 1 of them.
  char d[16];
  char* end = write_digits(d, q, digits);                          // q has `digits` digits
  while (end > d + (x >= 0 ? x + 1 : 0) && end[-1] == '0') --end;  // trailing zeros of the places
  const int n = static_cast<int>(end - d);
  if (x >= 0) {
    const int whole_digits = x + 1;
    std::memcpy(p, d, static_cast<size_t>(std::min(n, whole_digits)));
    p += std::min(n, whole_digits);
    for (int k = n; k < whole_digits; ++k) *p++ = '0';
    if (n > whole_digits) {
      *p++ = '.';
      std::memcpy(p, d + whole_digits, static_cast<size_t>(n - whole_digits));
      p += n - whole_digits;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int k = 0; k < -x - 1; ++k) *p++ = '0';
    std::memcpy(p, d, static_cast<size_t>(n));
    p += n;
  }
  return p;
}

// short_num of a non-zero, non-missing v in the fixed form, at p (at most 24
// characters); null when it is not written so (see write_significant). The
// same values come back in the tooltips of a group's graphs (a residual in
// six of them): the last texts written are kept per thread and copied.
char* write_short_fixed(char* p, double v, int digits) {
  const double a = std::fabs(v);
  if (a >= 1e6 || a < 1e-4) return nullptr;
  struct Entry {
    uint64_t bits = 0;
    int digits = 0;  // 0: empty
    int len = 0;
    char text[24];
  };
  static thread_local std::array<Entry, 1024> t_recent;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  Entry& e = t_recent[((bits + static_cast<uint64_t>(digits)) * 0x9E3779B97F4A7C15u) >> 54];
  if (e.digits == digits && e.bits == bits) {
    std::memcpy(p, e.text, static_cast<size_t>(e.len));
    return p + e.len;
  }
  char* start = p;
  if (v < 0) *p++ = '-';
  p = write_significant(p, a, digits);
  if (p && p - start <= static_cast<std::ptrdiff_t>(sizeof e.text)) {
    e.bits = bits;
    e.digits = digits;
    e.len = static_cast<int>(p - start);
    std::memcpy(e.text, start, static_cast<size_t>(e.len));
  }
  return p;
}

// Which bytes need an escape: the five markup characters and the control
// characters XML 1.0 does not allow (written as spaces).
bool needs_escape(char c) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (int k = 0; k < 0x20; ++k) t[static_cast<size_t>(k)] = k != '\n' && k != '\t';
    for (unsigned char k : {'&', '<', '>', '"', '\''}) t[k] = true;
    return t;
  }();
  return kSpecial[static_cast<unsigned char>(c)];
}

}  // namespace

char* detail::write_num_general(char* p, double v, int decimals) {
  if (is_missing(v)) {
    *p = '0';
    return p + 1;
  }
  static const double kPow[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (decimals < 0) decimals = 0;
  if (decimals > 6) decimals = 6;
  double scaled = v * kPow[decimals];
  if (std::fabs(scaled) >= 9e15) return p + std::snprintf(p, kNumChars, "%g", v);
  long long q = round_half_away(scaled);
  if (q == 0) {
    *p = '0';
    return p + 1;
  }
  if (q < 0) {
    *p++ = '-';
    q = -q;
  }
  // One writer per number of places.
  using Writer = char* (*)(char*, uint64_t);
  static constexpr Writer kWriters[] = {write_fixed<0>, write_fixed<1>, write_fixed<2>,
                                        write_fixed<3>, write_fixed<4>, write_fixed<5>,
                                        write_fixed<6>};
  const auto u = static_cast<uint64_t>(q);
  return kWriters[decimals](p, u);
}

void append_num(std::string& out, double v, int decimals) {
  char buf[kNumChars];
  out.append(buf, static_cast<size_t>(write_num(buf, v, decimals) - buf));
}

std::string short_num(double v, int digits) {
  std::string out;
  append_short_num(out, v, digits);
  return out;
}

void append_short_num(std::string& out, double v, int digits) {
  if (is_missing(v)) {
    out += '.';
    return;
  }
  if (v == 0.0) {
    out += '0';
    return;
  }
  if (digits < 1) digits = 1;
  char buf[64];
  if (char* end = write_short_fixed(buf, v, digits)) {
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  const bool sci = std::fabs(v) >= 1e6 || std::fabs(v) < 1e-4;
  // The characters printf's %.*e and %.*g write.
  const std::to_chars_result r =
      sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1)
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // Drop trailing zeros of the mantissa and tidy the exponent (to_chars
  // writes a lowercase 'e').
  size_t e = 0;
  while (e < s.size() && s[e] != 'e') ++e;
  if (e == s.size()) e = std::string_view::npos;
  std::string_view mant = s.substr(0, e);
  if (mant.find('.') != std::string_view::npos) {
    while (!mant.empty() && mant.back() == '0') mant.remove_suffix(1);
    if (!mant.empty() && mant.back() == '.') mant.remove_suffix(1);
  }
  if (mant == "-0")
    out += '0';
  else
    out += mant;
  if (e == std::string_view::npos) return;
  std::string_view ex = s.substr(e + 1);
  out += 'e';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
    if (ex[0] == '-') out += '-';
    ex.remove_prefix(1);
  }
  while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
  out += ex;
}

void append_escaped(std::string& out, std::string_view text) {
  // Runs of characters that need no escape are appended at once.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ' ';
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

Chunk& Chunk::escaped(std::string_view t) {
  if (std::none_of(t.begin(), t.end(), needs_escape)) return text(t);
  flush();
  append_escaped(out_, t);
  return *this;
}

Chunk& Chunk::integer(long long v) {
  char* p = room(24);
  p_ = std::to_chars(p, p + 24, v).ptr;
  return *this;
}

Chunk& Chunk::short_num(double v, int digits) {
  if (!is_missing(v) && v != 0.0 && digits >= 1) {
    char* p = room(32);
    if (char* end = write_short_fixed(p, v, digits)) {
      p_ = end;
      return *this;
    }
  }
  flush();
  append_short_num(out_, v, digits);
  return *this;
}

}  // namespace vmh::plot
