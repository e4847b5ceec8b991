// Test helper: cuts a test program into the statements the program reader
// would hand the parse engine.
#pragma once
#include <string>
#include <vector>

#include "runtime/core/session.h"

namespace vmtest {

// Cuts a program into statements at ';' with the line and column of each
// (the test programs have no ';' inside quotes or comments).
inline std::vector<vmh::SourceStatement> statements(const std::string& text) {
  std::vector<vmh::SourceStatement> out;
  int line = 1, col = 1;
  vmh::SourceStatement cur;
  bool started = false;
  for (char c : text) {
    if (c == ';') {
      if (!started) {
        cur.line = line;
        cur.column = col;
      }
      out.push_back(cur);
      cur = vmh::SourceStatement();
      started = false;
    } else if (!(!started && (c == ' ' || c == '\n'))) {
      if (!started) {
        cur.line = line;
        cur.column = col;
        started = true;
      }
      cur.text += c;
    }
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return out;
}

}  // namespace vmtest
