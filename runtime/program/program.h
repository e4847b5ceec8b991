// The program reader: cuts a program text into statements and groups them into
// library assignments and procedure steps, in program order. Reading never
// stops at an error: errors become message items at the place they occur.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "runtime/core/session.h"

namespace vmh {

// A host message (group 129) found while reading, with its arguments.
struct ReaderMessage {
  int number = 0;
  std::vector<std::variant<long long, std::string>> args;
};

struct ProgramItem {
  enum class Kind { Message, Library, Step };
  Kind kind = Kind::Message;
  int line = 0;  // where the item's first statement starts
  int column = 0;
  ReaderMessage message;  // Message
  std::string name;       // Library: upper-case library name
  std::string folder;     // Library: the folder as written (quotes removed)
  std::string keyword;    // Step: upper-case procedure name
  // Step: its statements, the procedure statement first; `run;` is not one.
  std::vector<SourceStatement> statements;
  bool runnable = true;  // Step: false when an error in the text cut it short
};

// Reads a whole program. Keywords are case-insensitive; statements end with
// ';' outside quoted strings and comments; `/* ... */` may stand anywhere and
// `* ... ;` is a comment statement. A step starts with VELMARIK and runs to
// RUN, the next VELMARIK statement or the end of the text; any other statement
// outside a step names an unknown procedure, whose statements are skipped the
// same way. LIBRARY statements are items of their own, also within a step.
std::vector<ProgramItem> read_program(const std::string& text);

}  // namespace vmh
