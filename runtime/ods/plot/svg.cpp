#include "runtime/ods/plot/svg.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace vmh::plot {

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
  long long unit = static_cast<long long>(kPow[decimals]);
  long long whole = q / unit, frac = q % unit;
  p = std::to_chars(p, buf + sizeof buf, whole).ptr;
  if (frac != 0) {
    size_t places = static_cast<size_t>(decimals);
    while (frac % 10 == 0) {
      frac /= 10;
      --places;
    }
    *p++ = '.';
    char digits[24];
    const size_t n =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, frac).ptr - digits);
    for (size_t k = n; k < places; ++k) *p++ = '0';
    std::memcpy(p, digits, n);
    p += n;
  }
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
  // Drop trailing zeros of the mantissa and tidy the exponent.
  const size_t e = s.find_first_of("eE");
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
  for (char c : text) {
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
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          out += ' ';
        else
          out += c;
    }
  }
}

}  // namespace vmh::plot
