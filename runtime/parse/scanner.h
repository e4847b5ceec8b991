// The tokenizer of the parse engine: cuts one statement's text into tokens of
// the grammar's terminal classes, recognising the keywords of the grammar's
// keyword table (a hidden alias scans as its main keyword).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "host/grammar_tables.h"

namespace vmh::parse {

struct Token {
  int code = 0;        // vm::TokenCode or keyword code (the main keyword for an alias)
  int typed_code = 0;  // the keyword as typed (differs from `code` for a hidden alias)
  std::string text;    // as typed; for QS, DATE... the content between the quotes
  double value = 0;    // INT, NBR, DATE, TIME, DATETIME
  int line = 0;
  int column = 0;
  bool is_name() const;  // NAMEX or a keyword (keywords may name variables)
};

// Keyword lookup built from the environment's keyword table.
class Vocabulary {
 public:
  explicit Vocabulary(const vm::ParseEnv& env);
  // Token code of an upper-case word; 0 when it is no keyword. *typed gets the
  // code of the entry itself (an alias keeps its own code there).
  int lookup(const std::string& upper, int* typed) const;
  // Text of a table entry (token code 1..123), '$' mark removed.
  std::string text(int code) const;

 private:
  std::map<std::string, std::pair<int, int>> words_;  // word -> (code, typed code)
  std::vector<std::string> texts_;
};

struct ScanError {
  int number = 0;  // host message number (group 210)
  std::vector<std::string> args;
};

// Scans `text` that starts at (line, column). Appends the tokens and a final
// ENDJB at the position just after the text. False with *err filled on a
// lexical error.
bool scan_statement(const std::string& text, int line, int column, const Vocabulary& vocab,
                    std::vector<Token>* out, ScanError* err);

}  // namespace vmh::parse
