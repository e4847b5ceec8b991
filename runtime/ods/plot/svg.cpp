#include "runtime/ods/plot/svg.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vmh::plot {

namespace {

// Two decimal digits per entry: "00" "01" ... "99".
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes n in decimal at p (the characters std::to_chars writes) and returns
// the end.
char* write_uint(char* p, uint64_t n) {
  char tmp[20];
  char* t = tmp + sizeof tmp;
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
  const size_t len = static_cast<size_t>(tmp + sizeof tmp - t);
  std::memcpy(p, t, len);
  return p + len;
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
      std::memcpy(p, places, static_cast<size_t>(last + 1));
      p += last + 1;
    }
  }
  return p;
}

}  // namespace

void append_num(std::string& out, double v, int decimals) {
  if (is_missing(v)) {
    out += '0';
    return;
  }
  static const double kPow[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (decimals < 0) decimals = 0;
  if (decimals > 6) decimals = 6;
  double scaled = v * kPow[decimals];
  if (std::fabs(scaled) >= 9e15) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%g", v);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // Rounded half away from zero, as llround: the truncation and the
  // remainder are exact below 2^53.
  long long q = static_cast<long long>(scaled);
  const double rest = scaled - static_cast<double>(q);
  if (rest >= 0.5)
    ++q;
  else if (rest <= -0.5)
    --q;
  if (q == 0) {
    out += '0';
    return;
  }
  // The characters go to a buffer and are appended at once.
  char buf[48];
  char* p = buf;
  if (q < 0) {
    *p++ = '-';
    q = -q;
  }
  // One writer per number of places; a pixel coordinate's one place is the
  // common case.
  using Writer = char* (*)(char*, uint64_t);
  static constexpr Writer kWriters[] = {write_fixed<0>, write_fixed<1>, write_fixed<2>,
                                        write_fixed<3>, write_fixed<4>, write_fixed<5>,
                                        write_fixed<6>};
  const auto u = static_cast<uint64_t>(q);
  p = decimals == 1 ? write_fixed<1>(p, u) : kWriters[decimals](p, u);
  out.append(buf, p);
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
  const double a = std::fabs(v);
  const bool sci = a >= 1e6 || a < 1e-4;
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
    const char* with = nullptr;
    switch (c) {
      case '&':
        with = "&amp;";
        break;
      case '<':
        with = "&lt;";
        break;
      case '>':
        with = "&gt;";
        break;
      case '"':
        with = "&quot;";
        break;
      case '\'':
        with = "&#39;";
        break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') with = " ";
    }
    if (!with) continue;
    out.append(text.data() + run, i - run);
    out += with;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace vmh::plot
