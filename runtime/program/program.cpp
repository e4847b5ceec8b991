// The program reader.
#include "runtime/program/program.h"

#include <cctype>

#include "runtime/core/host_core.h"
#include "runtime/core/text.h"

namespace vmh {

namespace {

// The cast matters: the cctype functions are undefined for a negative char, as bytes above 127 can
// be.
bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The leading word of a statement (upper case); empty when it does not start
// with a name.
std::string first_word(const std::string& text) {
  size_t i = 0;
  if (i >= text.size() || !word_start(text[i])) return std::string();
  while (i < text.size() && word_char(text[i])) ++i;
  if (i < text.size() && !blank(text[i]) && text[i] != '/' && text[i] != '(' && text[i] != '=')
    return std::string();  // `velmarik.x`, `run'...'`: not a keyword statement
  return upper(text.substr(0, i));
}

// The leading token of a statement, as written, for messages.
std::string first_token(const std::string& text) {
  // A statement without blanks is cut at 32 characters, which bounds the message argument.
  size_t i = 0;
  while (i < text.size() && !blank(text[i]) && i < 32) ++i;
  return text.substr(0, i);
}

ProgramItem message_item(int number, int line,
                         std::vector<std::variant<long long, std::string>> a) {
  ProgramItem it;
  it.kind = ProgramItem::Kind::Message;
  it.line = line;
  it.message.number = number;
  it.message.args = std::move(a);
  return it;
}

// LIBRARY name 'folder' -> name and folder; false when it is not of that form.
bool parse_library(const std::string& text, std::string* name, std::string* folder) {
  // The caller must already have matched LIBRARY, whose seven letters are skipped unchecked. On
  // failure the outputs may be partly filled.
  size_t i = 7;  // past the keyword
  while (i < text.size() && blank(text[i])) ++i;
  size_t s = i;
  if (i >= text.size() || !word_start(text[i])) return false;
  while (i < text.size() && word_char(text[i])) ++i;
  *name = upper(text.substr(s, i - s));
  if (name->size() > 32) return false;
  while (i < text.size() && blank(text[i])) ++i;
  if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return false;
  char q = text[i++];
  folder->clear();
  for (;;) {
    if (i >= text.size()) return false;
    if (text[i] == q) {
      // A doubled quote stands for one: 'it''s' gives it's.
      if (i + 1 < text.size() && text[i + 1] == q) {
        *folder += q;
        i += 2;
        continue;
      }
      ++i;
      break;
    }
    *folder += text[i++];
  }
  while (i < text.size() && blank(text[i])) ++i;
  return i == text.size() && !folder->empty();
}

// Cuts the text into statements at semicolons outside quotes and comments, and groups them into
// steps. run() drives step(), which fills buf_; finish_statement() hands the text to statement(),
// which routes it by first word and mode_. A Reader serves for one run, since run() moves the
// items out, and the text must outlive it.
class Reader {
 public:
  explicit Reader(const std::string& text) : t_(text) {}

  std::vector<ProgramItem> run() {
    if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;  // byte-order mark
    while (pos_ < t_.size()) step();
    // End of text.
    if (started_) {
      // The broken comment or string has its own message already, so no missing semicolon is
      // reported. Otherwise the unended statement is still processed.
      if (broken_) {
        cut_step();
      } else {
        items_.push_back(message_item(msg::kNoFinalSemicolon, st_line_, {st_line_}));
        finish_statement();
      }
    }
    // The last step needs no RUN to be delivered.
    close_step();
    return std::move(items_);
  }

 private:
  const std::string& t_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
  std::vector<ProgramItem> items_;

  // The statement being read.
  std::string buf_;
  bool started_ = false;
  bool broken_ = false;  // an unterminated comment or string ended the text
  int st_line_ = 0, st_col_ = 0;

  // The step being collected.
  enum class Mode { Outside, Step, Skip } mode_ = Mode::Outside;
  ProgramItem step_;

  // Characters are consumed through here so that line_ and col_ stay in step with pos_.
  char advance() {
    char c = t_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return c;
  }

  // Must run before the first character is consumed, or the recorded position would be one too
  // far. Later calls within the statement change nothing.
  void start_here() {
    if (!started_) {
      started_ = true;
      st_line_ = line_;
      st_col_ = col_;
    }
  }

  void step() {
    char c = t_[pos_];
    if (c == '/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '*') {
      comment();
      return;
    }
    if (!started_ && blank(c)) {
      advance();
      return;
    }
    // A star opens a comment statement only where a statement would begin; in `a * b` it is
    // ordinary text.
    if (!started_ && c == '*') {
      comment_statement();
      return;
    }
    if (c == '\'' || c == '"') {
      start_here();
      quoted(c);
      return;
    }
    if (c == ';') {
      advance();
      // A lone semicolon produces no statement.
      if (started_) finish_statement();
      return;
    }
    start_here();
    buf_ += advance();
  }

  // `/* ... */`: blanked inside a statement (line breaks kept), dropped outside.
  void comment() {
    int start_line = line_;
    std::string blanked = "  ";
    advance();
    advance();
    while (pos_ < t_.size()) {
      if (t_[pos_] == '*' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '/') {
        advance();
        advance();
        if (started_) buf_ += blanked + "  ";
        return;
      }
      char c = advance();
      blanked += c == '\n' ? '\n' : ' ';
    }
    items_.push_back(message_item(msg::kUnterminatedComment, start_line, {start_line}));
    broken_ = true;
    // cut_step() runs only when a statement is open, so a comment broken off between statements
    // must mark the step here.
    if (mode_ == Mode::Step) step_.runnable = false;
  }

  // `* ... ;`: everything up to the next ';' is ignored.
  void comment_statement() {
    // Quotes have no meaning here: the first semicolon ends the comment even inside a quoted
    // string.
    int start_line = line_;
    while (pos_ < t_.size()) {
      if (advance() == ';') return;
    }
    items_.push_back(message_item(msg::kNoFinalSemicolon, start_line, {start_line}));
  }

  void quoted(char q) {
    int start_line = line_;
    buf_ += advance();
    while (pos_ < t_.size()) {
      char c = advance();
      buf_ += c;
      if (c == q) {
        // Both quotes stay in buf_ as written; parse_library() reduces them to one.
        if (pos_ < t_.size() && t_[pos_] == q) {
          buf_ += advance();  // doubled quote
          continue;
        }
        return;
      }
    }
    items_.push_back(message_item(msg::kUnterminatedString, start_line, {start_line}));
    broken_ = true;
    if (mode_ == Mode::Step) step_.runnable = false;
  }

  // A statement cut by the end of the text inside a comment or string: it is
  // dropped, and the step it belongs to is not run.
  void cut_step() {
    started_ = false;
    buf_.clear();
    if (mode_ == Mode::Step) step_.runnable = false;
  }

  void finish_statement() {
    SourceStatement s;
    // Leading blanks were skipped before the statement started, so only the end needs trimming,
    // including what a blanked comment left there.
    size_t end = buf_.find_last_not_of(" \t\r\n");
    s.text = end == std::string::npos ? std::string() : buf_.substr(0, end + 1);
    s.line = st_line_;
    s.column = st_col_;
    buf_.clear();
    started_ = false;
    statement(std::move(s));
  }

  void close_step() {
    // Outside a step there is nothing to deliver, but the reset still ends Skip mode.
    if (mode_ == Mode::Step) items_.push_back(std::move(step_));
    step_ = ProgramItem{};
    mode_ = Mode::Outside;
  }

  void statement(SourceStatement s) {
    std::string word = first_word(s.text);
    // LIBRARY is handled in every mode and leaves the mode alone. Inside an open step its item
    // lands ahead of that step, which is appended only on closing.
    if (word == "LIBRARY") {
      ProgramItem it;
      if (parse_library(s.text, &it.name, &it.folder)) {
        it.kind = ProgramItem::Kind::Library;
        it.line = s.line;
        it.column = s.column;
        items_.push_back(std::move(it));
      } else {
        items_.push_back(message_item(msg::kLibrarySyntax, s.line, {s.line}));
        if (mode_ == Mode::Step) step_.runnable = false;
      }
      return;
    }
    if (word == "RUN") {
      close_step();
      return;
    }
    if (word == "VELMARIK") {
      // A new step closes the previous one implicitly, so RUN between steps is optional.
      close_step();
      mode_ = Mode::Step;
      step_.kind = ProgramItem::Kind::Step;
      step_.keyword = word;
      step_.line = s.line;
      step_.column = s.column;
      // The opening statement is stored as the step's first. It is moved, so its line and column
      // are read beforehand.
      step_.statements.push_back(std::move(s));
      return;
    }
    if (mode_ == Mode::Step) {
      step_.statements.push_back(std::move(s));
      return;
    }
    // An unknown statement is reported once; those after it are dropped silently until RUN or
    // VELMARIK.
    if (mode_ == Mode::Skip) return;
    items_.push_back(message_item(msg::kUnknownProcedure, s.line, {first_token(s.text)}));
    mode_ = Mode::Skip;
  }
};

}  // namespace

std::vector<ProgramItem> read_program(const std::string& text) { return Reader(text).run(); }

}  // namespace vmh
