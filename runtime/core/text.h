// Small text helpers shared by the parts of the host runtime.
#pragma once
#include <cctype>
#include <string>
#include <string_view>

namespace vmh {

// Equal ignoring case (ASCII), as names, keywords and template paths compare.
inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A text as a message shows it: at most kMessageTextWidth bytes, cut at a
// character boundary and ended with "..." when longer (a header name of
// megabytes is not echoed whole).
constexpr size_t kMessageTextWidth = 256;
inline std::string cut_for_message(std::string_view s) {
  if (s.size() <= kMessageTextWidth) return std::string(s);
  size_t n = kMessageTextWidth - 3;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // inside a character
  return std::string(s.substr(0, n)) + "...";
}

}  // namespace vmh
