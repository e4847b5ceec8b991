#include "runtime/parse/scanner.h"

#include <cctype>
#include <cstdio>

#include "runtime/core/text.h"
#include "runtime/parse/literals.h"

namespace vmh::parse {

bool Token::is_name() const {
  return code == vm::kTokNamex || (code >= vm::kTokFirstKeyword && code <= vm::kTokLastKeyword);
}

Vocabulary::Vocabulary(const vm::ParseEnv& env) {
  // Codes that the keyword table does not mention keep an empty text.
  texts_.assign(static_cast<size_t>(vm::kTokEnd) + 1, std::string());
  std::map<int, int> alias_of;
  for (int i = 0; i < env.n_hidden_aliases; ++i)
    alias_of[env.hidden_aliases[i].alias] = env.hidden_aliases[i].main;
  for (int i = 0; i < env.n_keyword_entries; ++i) {
    // An entry is one length byte followed by that many characters, without a terminator.
    const uint8_t* entry = env.keyword_texts + env.keyword_offsets[i];
    std::string word(reinterpret_cast<const char*>(entry + 1), entry[0]);
    int code = env.keyword_codes[i];
    // A trailing '$' marks a hidden alias and is cut off, so users type the bare word. A word that
    // is just "$" stays whole.
    bool hidden = word.size() > 1 && word.back() == '$';
    if (hidden) word.pop_back();
    if (code >= 0 && code < static_cast<int>(texts_.size())) texts_[code] = word;
    // Codes outside the keyword range get a text for display but no lookup entry, so typing such a
    // word does not produce them.
    if (code < vm::kTokFirstKeyword || code > vm::kTokLastKeyword) continue;
    // A hidden word without an entry in the alias table stands for itself. If a word occurs twice,
    // the later entry replaces the earlier.
    int main = code;
    if (hidden) {
      auto it = alias_of.find(code);
      if (it != alias_of.end()) main = it->second;
    }
    words_[word] = {main, code};
  }
}

// The caller must pass the word in upper case, as the map compares exactly. *typed is left
// untouched when the word is not found.
int Vocabulary::lookup(const std::string& upper, int* typed) const {
  auto it = words_.find(upper);
  if (it == words_.end()) return 0;
  if (typed) *typed = it->second.second;
  return it->second.first;
}

std::string Vocabulary::text(int code) const {
  if (code < 0 || code >= static_cast<int>(texts_.size())) return std::string();
  return texts_[code];
}

namespace {

// Applies to each part of a dotted name separately, not to the whole.
constexpr size_t kMaxName = 32;

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool name_char(unsigned char c) { return std::isalnum(c) || c == '_'; }

// Blanks, control characters and bytes above ASCII are shown in hex, so a message never contains
// an unprintable byte.
std::string shown_char(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "\"%c\"", c);
  else
    std::snprintf(buf, sizeof buf, "0x%02X", c);
  return buf;
}

class Scanner {
 public:
  Scanner(const std::string& text, int line, int column, const Vocabulary& vocab)
      : s_(text), line_(line), col_(column), vocab_(vocab) {}

  bool run(std::vector<Token>* out, ScanError* err) {
    while (true) {
      skip_blanks_and_comments();
      if (failed_) break;
      if (i_ >= s_.size()) break;
      Token t;
      // Taken after the blanks and before next() moves on, so errors inside a token also point at
      // its start.
      t.line = line_;
      t.column = col_;
      // next() returns false only after fail() has been called, so this exit always reports an
      // error.
      if (!next(&t)) break;
      out->push_back(std::move(t));
    }
    if (failed_) {
      *err = err_;
      return false;
    }
    Token end;
    end.code = vm::kTokEndjb;
    end.line = line_;
    end.column = col_;
    out->push_back(end);
    return true;
  }

 private:
  // Gives 0 beyond the end of the text. As 0 is neither a digit nor a name character, loops and
  // lookahead need no bounds test of their own.
  unsigned char peek(size_t k = 0) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0;
  }
  // Each consumed character goes through here, which keeps line and column in step with i_. The
  // caller must make sure that i_ is inside the text. Columns count bytes, and a tab counts as
  // one.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++i_;
  }
  void fail(int number, std::vector<std::string> args) {
    failed_ = true;
    err_.number = number;
    err_.args = std::move(args);
  }

  void skip_blanks_and_comments() {
    while (i_ < s_.size()) {
      unsigned char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        advance();
      } else if (c == '/' && peek(1) == '*') {
        // Remembers where the comment opens, since an unclosed one is only noticed at the end of
        // the text.
        int l = line_, k = col_;
        advance();
        advance();
        while (i_ < s_.size() && !(peek() == '*' && peek(1) == '/')) advance();
        if (i_ >= s_.size()) {
          fail(120, {std::to_string(l), std::to_string(k)});
          return;
        }
        advance();
        advance();
      } else {
        return;
      }
    }
  }

  // Reads a name at the current position.
  std::string read_name() {
    size_t b = i_;
    while (i_ < s_.size() && name_char(peek())) advance();
    return s_.substr(b, i_ - b);
  }

  bool check_name_length(const std::string& name, const Token& t) {
    if (name.size() <= kMaxName) return true;
    fail(119, {name, std::to_string(t.line), std::to_string(t.column)});
    return false;
  }

  // The order of the tests matters: a point before a digit starts a number, any other is the
  // missing value. A plus sign is accepted only directly before a number, whereas a minus is a
  // token of its own, so "-5" gives two tokens.
  bool next(Token* t) {
    unsigned char c = peek();
    if (name_start(c)) return scan_name(t);
    if (std::isdigit(c) || (c == '.' && std::isdigit(peek(1))) ||
        (c == '+' && (std::isdigit(peek(1)) || (peek(1) == '.' && std::isdigit(peek(2))))))
      return scan_number(t);
    if (c == '.') {
      advance();
      t->code = vm::kTokMissing;
      t->text = ".";
      return true;
    }
    if (c == '\'' || c == '"') return scan_string(t);
    int code = 0;
    switch (c) {
      case '(':
        code = vm::kTokLParen;
        break;
      case ')':
        code = vm::kTokRParen;
        break;
      case ',':
        code = vm::kTokComma;
        break;
      case '-':
        code = vm::kTokMinus;
        break;
      case '/':
        code = vm::kTokSlash;
        break;
      case ':':
        code = vm::kTokColon;
        break;
      case '=':
        code = vm::kTokEquals;
        break;
      default:
        break;
    }
    if (code == 0) {
      fail(102, {shown_char(c), std::to_string(t->line), std::to_string(t->column)});
      return false;
    }
    t->code = code;
    t->text = std::string(1, static_cast<char>(c));
    advance();
    return true;
  }

  // The character after the first part decides: "a.b" is a compound name, "a.b.c" a catalog name,
  // and "comma12.2" a format. Keywords are looked up only for names without a point.
  bool scan_name(Token* t) {
    std::string first = read_name();
    if (!check_name_length(first, *t)) return false;
    if (peek() == '.') {
      // Two-level name, deeper name, or a format-like "name." (digits may follow).
      advance();
      if (name_start(peek())) {
        std::string second = read_name();
        if (!check_name_length(second, *t)) return false;
        t->text = first + "." + second;
        t->code = vm::kTokCompound;
        // A point that no name follows is left for the next token.
        while (peek() == '.' && name_start(peek(1))) {
          advance();
          std::string more = read_name();
          if (!check_name_length(more, *t)) return false;
          t->text += "." + more;
          t->code = vm::kTokCatname;
        }
        return true;
      }
      std::string digits;
      while (std::isdigit(peek())) {
        digits += static_cast<char>(peek());
        advance();
      }
      t->code = vm::kTokFmt;
      t->text = first + "." + digits;
      return true;
    }
    t->text = first;
    int typed = 0;
    int code = vocab_.lookup(upper(first), &typed);
    // For a hidden alias the grammar sees the main keyword, while typed_code keeps the one the
    // user wrote.
    t->code = code != 0 ? code : vm::kTokNamex;
    t->typed_code = code != 0 ? typed : vm::kTokNamex;
    return true;
  }

  bool scan_number(Token* t) {
    size_t b = i_;
    if (peek() == '+') advance();
    bool integer = true;
    while (std::isdigit(peek())) advance();
    if (peek() == '.') {
      integer = false;
      advance();
      while (std::isdigit(peek())) advance();
    }
    // An "e" counts as an exponent only when digits follow. In "5e" it is left over and caught by
    // the check below.
    if ((peek() == 'e' || peek() == 'E') &&
        (std::isdigit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && std::isdigit(peek(2))))) {
      integer = false;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      while (std::isdigit(peek())) advance();
    }
    t->text = s_.substr(b, i_ - b);
    // Takes in the whole run, so the message for "12abc" or "1.2.3" shows all of it and not just
    // the leading number.
    if (name_char(peek()) || peek() == '.') {
      while (name_char(peek()) || peek() == '.') advance();
      fail(110, {s_.substr(b, i_ - b), std::to_string(t->line), std::to_string(t->column)});
      return false;
    }
    // The form is already right at this point, so this fails only for a value too large for a
    // double.
    if (!parse_decimal(t->text, &t->value)) {
      fail(110, {t->text, std::to_string(t->line), std::to_string(t->column)});
      return false;
    }
    // A point or an exponent makes it NBR even when the value is whole, as in "1e5".
    t->code = integer ? vm::kTokInt : vm::kTokNbr;
    return true;
  }

  bool scan_string(Token* t) {
    unsigned char q = peek();
    advance();
    std::string content;
    while (true) {
      if (i_ >= s_.size()) {
        fail(101, {std::to_string(t->line), std::to_string(t->column)});
        return false;
      }
      unsigned char c = peek();
      if (c == q) {
        // A doubled quote stands for one: 'it''s' gives it's. The other kind of quote is ordinary
        // content.
        if (peek(1) == q) {
          content += static_cast<char>(q);
          advance();
          advance();
          continue;
        }
        advance();
        break;
      }
      content += static_cast<char>(c);
      advance();
    }
    t->text = content;
    // The suffix must touch the closing quote. All name characters are taken and compared as one
    // word, so DT is not mistaken for D.
    size_t b = i_;
    while (name_char(peek())) advance();
    std::string suffix = upper(s_.substr(b, i_ - b));
    // Rebuilt for the error message only; a doubled quote in the source appears single here.
    std::string literal = std::string(1, static_cast<char>(q)) + content +
                          std::string(1, static_cast<char>(q)) + s_.substr(b, i_ - b);
    if (suffix.empty()) {
      t->code = vm::kTokQs;
    } else if (suffix == "D") {
      t->code = vm::kTokDate;
      if (!parse_date_literal(content, &t->value)) return bad_literal(literal, *t);
    } else if (suffix == "T") {
      t->code = vm::kTokTime;
      if (!parse_time_literal(content, &t->value)) return bad_literal(literal, *t);
    } else if (suffix == "DT") {
      t->code = vm::kTokDatetime;
      if (!parse_datetime_literal(content, &t->value)) return bad_literal(literal, *t);
    } else if (suffix == "N") {
      t->code = vm::kTokVliteral;
    } else {
      return bad_literal(literal, *t);
    }
    return true;
  }

  bool bad_literal(const std::string& literal, const Token& t) {
    fail(111, {literal, std::to_string(t.line), std::to_string(t.column)});
    return false;
  }

  // Text and vocabulary are held by reference and must outlive the scanner; scan_statement uses it
  // within a single call.
  const std::string& s_;
  size_t i_ = 0;
  int line_;
  int col_;
  const Vocabulary& vocab_;
  bool failed_ = false;
  ScanError err_;
};

}  // namespace

// Does not clear `out`, so tokens already in it are kept in front.
bool scan_statement(const std::string& text, int line, int column, const Vocabulary& vocab,
                    std::vector<Token>* out, ScanError* err) {
  Scanner s(text, line, column, vocab);
  return s.run(out, err);
}

}  // namespace vmh::parse
