// Small text helpers shared by the parts of the host runtime.
#pragma once
#include <cctype>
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

}  // namespace vmh
