// Small text helpers shared by the parts of the host runtime.
#pragma once
#include <string>
#include <string_view>

namespace vmh {

// Names, keywords and template paths ignore case in ASCII only: a byte
// outside a-z is its own upper case whatever the locale.
constexpr char upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper_char(c);
  return r;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper_char(a[i]) != upper_char(b[i])) return false;
  return true;
}

// A text as a message shows it: every control byte (NUL, tab, line break,
// escape, DEL) written as \xNN, so that a value can neither cut the message
// short nor start a log line of its own, and at most kMessageTextWidth bytes,
// cut at a character boundary and ended with "..." when longer (a header name
// of megabytes is not echoed whole).
constexpr size_t kMessageTextWidth = 256;
inline std::string cut_for_message(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    if (out.size() > kMessageTextWidth) break;  // the rest is cut anyway
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  if (out.size() <= kMessageTextWidth) return out;
  size_t n = kMessageTextWidth - 3;
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;  // inside a character
  const size_t escape = out.rfind("\\x", n);
  if (escape != std::string::npos && escape + 4 > n) n = escape;  // inside an escape
  out.resize(n);
  return out + "...";
}

}  // namespace vmh
