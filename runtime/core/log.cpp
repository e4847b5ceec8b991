// The session record, the log, the message catalog and the step hooks.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "runtime/core/groups.h"
#include "runtime/core/host_core.h"
#include "runtime/core/progress.h"
#include "runtime/core/tasks.h"
#include "runtime/core/text.h"

namespace vmh {

// Built on the first call, so it does not depend on the initialization order of other files. The
// sink, observer, catalog and hook accessors below work the same way.
Session& session() {
  static Session s;
  return s;
}

double standard_missing() {
  double d;
  // The bits are copied, not converted: a cast to double would give the integer's numeric value
  // instead of this bit pattern.
  uint64_t bits = kMissingBits;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// ---- Log -------------------------------------------------------------------

namespace {
std::function<void(const std::string&)>& log_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
MessageObserver& observer() {
  static MessageObserver o;
  return o;
}
std::vector<MessageObserver>& listeners() {
  static std::vector<MessageObserver> l;
  return l;
}
}  // namespace

const char* severity_name(Severity sev) {
  switch (sev) {
    case Severity::Note:
      return "NOTE";
    case Severity::Warning:
      return "WARNING";
    case Severity::Error:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators, which then counts as an error.
  return "ERROR";
}

// Tries the capture first, then the sink, then stderr, and stops at the first that takes the text.
// Observer and listeners are not told of plain lines; only log_line calls them.
void log_plain(const std::string& text) {
  if (capture_plain(text)) return;
  if (log_sink()) {
    log_sink()(text);
  } else {
    progress_before_log();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

// An empty function brings back the output to stderr.
void log_redirect(std::function<void(const std::string&)> sink) { log_sink() = std::move(sink); }
// There is one observer, and a new one replaces it, while log_listen adds to a list that has no
// removal.
void log_observe(MessageObserver o) { observer() = std::move(o); }
void log_listen(MessageObserver l) { listeners().push_back(std::move(l)); }

// A line that is captured or filtered out reaches neither the log nor the observers. The filter
// gets a pointer to the text, so what it leaves there is what is logged and passed on.
void log_line(Severity sev, int group, int number, const std::string& message) {
  // Kept lines pass the BY-group filter when they are shown.
  if (capture_line(sev, group, number, message)) return;
  std::string text = message;
  if (!group_log_filter(sev, group, number, &text)) return;
  log_plain(std::string(severity_name(sev)) + " " + std::to_string(group) + "-" +
            std::to_string(number) + ": " + text);
  if (observer()) observer()(sev, group, number, text);
  // The list is walked in place, so a listener must not register another one from inside its call.
  for (const auto& l : listeners()) l(sev, group, number, text);
}

// ---- Catalog ---------------------------------------------------------------

namespace {
struct Entry {
  Severity sev;
  std::string text;
};
std::map<std::pair<int, int>, Entry>& catalog() {
  static std::map<std::pair<int, int>, Entry> c;
  return c;
}

// Matches upper case only, and leaves *sev unset when it returns false.
bool parse_severity(const std::string& w, Severity* sev) {
  if (w == "NOTE")
    *sev = Severity::Note;
  else if (w == "WARNING")
    *sev = Severity::Warning;
  else if (w == "ERROR")
    *sev = Severity::Error;
  else
    return false;
  return true;
}
}  // namespace

void catalog_clear() { catalog().clear(); }

// Replaces an existing entry without complaint, unlike catalog_load, which reports a repeated key.
void catalog_put(int group, int number, Severity sev, const std::string& text) {
  catalog()[{group, number}] = Entry{sev, text};
}

// Builds a separate map and installs it at the end, so a file that cannot be opened leaves the
// current catalog as it was. Faulty lines are reported and skipped without failing the load. The
// new map replaces everything, including entries added by catalog_put.
bool catalog_load(const std::filesystem::path& path, std::vector<std::string>* problems) {
  std::ifstream in(path);
  if (!in) return false;
  std::map<std::pair<int, int>, Entry> loaded;
  std::string line;
  int lineno = 0;
  auto problem = [&](const std::string& what) {
    if (problems)
      problems->push_back(path.filename().string() + ":" + std::to_string(lineno) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++lineno;
    // Files with CRLF line ends would otherwise keep a carriage return at the end of each message.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream ls(line);
    long group = 0, number = 0;
    std::string sevword;
    if (!(ls >> group >> number >> sevword)) {
      problem("expected `group number severity text`");
      continue;
    }
    Severity sev;
    if (!parse_severity(sevword, &sev)) {
      problem("unknown severity " + sevword);
      continue;
    }
    std::string text;
    // Takes the rest of the line after the severity word. Blanks before the text are dropped and
    // those after it stay, so "30 4 NOTE   %d rows" gives "%d rows".
    std::getline(ls, text);
    size_t t = text.find_first_not_of(" \t");
    text = t == std::string::npos ? std::string() : text.substr(t);
    auto key = std::make_pair(static_cast<int>(group), static_cast<int>(number));
    // The first of two equal keys wins.
    if (loaded.count(key)) {
      problem("duplicate message " + std::to_string(group) + "-" + std::to_string(number));
      continue;
    }
    loaded[key] = Entry{sev, text};
  }
  catalog() = std::move(loaded);
  return true;
}

// The pointer refers to the stored entry, so it must not be kept across catalog_clear or
// catalog_load. *sev is untouched when nothing is found, which issue relies on.
const std::string* catalog_text(int group, int number, Severity* sev) {
  auto it = catalog().find({group, number});
  if (it == catalog().end()) return nullptr;
  if (sev) *sev = it->second.sev;
  return &it->second.text;
}

namespace {
std::string text_of(const vm::MsgArg& a) {
  // The length decides where the text ends; no NUL is needed.
  if (!a.text || a.length <= 0) return std::string();
  return cut_for_message(std::string_view(a.text, static_cast<size_t>(a.length)));
}

// Appends one directive: `head` is its "%", flags, width and precision (no
// length modifier) with conversion `conv` and argument `a`, choosing the C
// type from the argument's kind.
void format_one(std::string& out, const std::string& head, char conv, const vm::MsgArg& a) {
  const bool plain = head.size() == 1;  // no flags, width or precision
  // conv must not be NUL, because strchr would find the terminator and report a match; format_args
  // tests known() first.
  bool int_conv = std::strchr("diouxXc", conv) != nullptr;
  bool dbl_conv = std::strchr("feEgGaA", conv) != nullptr;
  switch (a.kind) {
    case vm::MsgArg::Int:
      if (int_conv) {
        if (conv == 'c') {
          // Only the low byte is printed: 321 becomes 65, "A".
          append_printed(out, head + "c", static_cast<int>(static_cast<unsigned char>(a.i)));
        } else if (plain && (conv == 'd' || conv == 'i')) {
          // The longest 64-bit value has 20 characters with its sign, so 24 are enough.
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<long long>(a.i)).ptr);
        } else {
          append_printed(out, head + "ll" + conv, static_cast<long long>(a.i));
        }
      } else if (dbl_conv) {
        append_printed(out, head + conv, static_cast<double>(a.i));
      } else {
        // An integer under %s is still printed as a number, so the directive never reads it as a
        // pointer.
        append_printed(out, head + "lld", static_cast<long long>(a.i));
      }
      return;
    case vm::MsgArg::Double:
      // Converting to long long is undefined for NaN, infinity and values out of range, so the
      // bound sits just below 2^63. Under %d, 3.9 prints as 3 and 1e19 falls through to %g as
      // 1e+19.
      if (dbl_conv || !std::isfinite(a.d))
        append_printed(out, head + (dbl_conv ? conv : 'g'), a.d);
      else if (int_conv && conv != 'c' && std::fabs(a.d) < 9.2e18)
        append_printed(out, head + "ll" + conv, static_cast<long long>(a.d));
      else
        append_printed(out, head + "g", a.d);
      return;
    case vm::MsgArg::Text: {
      std::string t = text_of(a);
      if (plain)
        out.append(t.c_str());  // up to a NUL, as "%s" writes it
      else
        append_printed(out, head + "s", t.c_str());
      return;
    }
  }
}
}  // namespace

bool PrintfDirective::known() const {
  // The NUL test is needed because strchr also matches the terminator of its string.
  return conv != '\0' && std::strchr("diouxXcfeEgGaAs", conv) != nullptr;
}

// `at` is the index of the "%". "%-8.2lf" at 0 gives head "%-8.2", length "l", conv 'f' and end 7.
// The length is kept apart because format_one adds its own. A star is only flagged and left out of
// head, so head is incomplete then.
PrintfDirective scan_directive(std::string_view fmt, size_t at) {
  PrintfDirective d;
  d.head = "%";
  size_t j = at + 1;
  auto digits = [&] {
    // Three digits at most, which caps width and precision at 999. In "%1234d" the 4 is taken as
    // an unknown conversion, and the directive is shown as written.
    for (int n = 0; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && n < 3; ++n)
      d.head += fmt[j++];
  };
  while (j < fmt.size() && std::strchr("-+ #0", fmt[j])) d.head += fmt[j++];
  if (j < fmt.size() && fmt[j] == '*') {
    d.star_width = true;
    ++j;
  } else {
    digits();
  }
  if (j < fmt.size() && fmt[j] == '.') {
    if (j + 1 < fmt.size() && fmt[j + 1] == '*') {
      d.star_precision = true;
      j += 2;
    } else {
      d.head += fmt[j++];
      digits();
    }
  }
  while (j < fmt.size() && std::strchr("hlLqjzt", fmt[j])) d.length += fmt[j++];
  if (j < fmt.size()) {
    d.conv = fmt[j];
    // Past an unknown conversion only the part read: the rest is plain text.
    d.end = d.known() ? j + 1 : j;
  } else {
    d.end = j;
  }
  return d;
}

// Only a directive that is actually formatted uses up an argument. "%d of %d" with the single
// argument 3 gives "3 of %d", and surplus arguments are ignored.
std::string format_args(const std::string& fmt, const std::vector<vm::MsgArg>& args) {
  std::string out;
  size_t next_arg = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    const PrintfDirective d = scan_directive(fmt, i);
    if (!d.known() || d.star_width || d.star_precision || next_arg >= args.size()) {
      // Not a directive a message argument fills, or no argument left: shown
      // as written.
      size_t end = d.star_width || d.star_precision ? i + 1 : d.end;
      out.append(fmt, i, end - i);
      i = end == i ? i + 1 : end;
      continue;
    }
    format_one(out, d.head, d.conv, args[next_arg++]);
    i = d.end;
  }
  return out;
}

std::string format_message(int group, int number, const std::vector<vm::MsgArg>& args) {
  const std::string* text = catalog_text(group, number);
  if (!text) {
    // The arguments are still shown, each in the default form of its kind, as in "(message 30-4 is
    // not in the message catalog) 7 abc".
    std::string s = "(message " + std::to_string(group) + "-" + std::to_string(number) +
                    " is not in the message catalog)";
    for (const auto& a : args) {
      s += " ";
      format_one(s, "%",
                 a.kind == vm::MsgArg::Int      ? 'd'
                 : a.kind == vm::MsgArg::Double ? 'g'
                                                : 's',
                 a);
    }
    return s;
  }
  return format_args(*text, args);
}

void issue(int group, int number, const std::vector<vm::MsgArg>& args) {
  // This default holds when the catalog has no such message, so an unknown number is logged as an
  // error.
  Severity sev = Severity::Error;
  catalog_text(group, number, &sev);
  log_line(sev, group, number, format_message(group, number, args));
}

// ---- Step hooks ------------------------------------------------------------

namespace {
std::vector<std::pair<int, StepHooks>>& hooks() {
  static std::vector<std::pair<int, StepHooks>> h;
  return h;
}
// Handles count up from 1 and are not reused after a removal, so an old handle cannot remove a
// newer hook.
int g_next_hooks = 1;
}  // namespace

int add_step_hooks(StepHooks h) {
  hooks().emplace_back(g_next_hooks, std::move(h));
  return g_next_hooks++;
}

// An unknown handle is ignored; the remaining hooks keep their order.
void remove_step_hooks(int handle) {
  auto& v = hooks();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].first == handle) {
      v.erase(v.begin() + static_cast<long>(i));
      return;
    }
}

// Copies: a hook may register or remove hooks.
void step_hooks_begin() {
  // A hook removed during the round still runs in it, and one added waits for the next round.
  auto v = hooks();
  for (auto& h : v)
    if (h.second.begin) h.second.begin();
}

void step_hooks_end(bool failed) {
  // End hooks run in the order of registration, not in reverse.
  auto v = hooks();
  for (auto& h : v)
    if (h.second.end) h.second.end(failed);
}

}  // namespace vmh
