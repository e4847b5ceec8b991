#include "runtime/ods/plot/svg.h"

#include <charconv>
#include <cmath>
#include <cstdio>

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
  long long q = std::llround(scaled);
  if (q == 0) {
    out += '0';
    return;
  }
  if (q < 0) {
    out += '-';
    q = -q;
  }
  long long unit = static_cast<long long>(kPow[decimals]);
  long long whole = q / unit, frac = q % unit;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, whole);
  out.append(buf, r.ptr);
  if (frac == 0) return;
  int places = decimals;
  while (frac % 10 == 0) {
    frac /= 10;
    --places;
  }
  out += '.';
  r = std::to_chars(buf, buf + sizeof buf, frac);
  size_t digits = static_cast<size_t>(r.ptr - buf);
  out.append(static_cast<size_t>(places) - digits, '0');
  out.append(buf, r.ptr);
}

std::string short_num(double v, int digits) {
  if (is_missing(v)) return ".";
  if (v == 0.0) return "0";
  char buf[48];
  double a = std::fabs(v);
  bool sci = a >= 1e6 || a < 1e-4;
  std::snprintf(buf, sizeof buf, sci ? "%.*e" : "%.*g", sci ? digits - 1 : digits, v);
  std::string s(buf);
  // Drop trailing zeros of the mantissa and tidy the exponent.
  size_t e = s.find_first_of("eE");
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  std::string ex = e == std::string::npos ? std::string() : s.substr(e + 1);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  if (mant == "-0") mant = "0";
  if (ex.empty()) return mant;
  bool neg = ex[0] == '-';
  size_t k = (ex[0] == '-' || ex[0] == '+') ? 1 : 0;
  while (k + 1 < ex.size() && ex[k] == '0') ++k;
  return mant + "e" + (neg ? "-" : "") + ex.substr(k);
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
