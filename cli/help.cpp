#include "cli/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/text.h"

// The statement reference of the user guide, embedded at build time.
extern const char kStatementReference[];

namespace vmcli {
namespace {

using vmh::upper;

struct Section {
  std::string name;     // the heading after "## "
  std::string summary;  // its first line of text
  std::string text;     // heading and body, trailing blank lines removed
};

// Splits the reference at its "## " headings; what comes before the first
// heading is the page's introduction and is not a section.
std::vector<Section> sections(std::string_view doc) {
  std::vector<Section> out;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t end = doc.find('\n', pos);
    if (end == std::string_view::npos) end = doc.size();
    std::string_view line = doc.substr(pos, end - pos);
    if (line.substr(0, 3) == "## ") {
      out.push_back({std::string(line.substr(3)), "", ""});
    } else if (!out.empty() && out.back().summary.empty() && !line.empty()) {
      out.back().summary = std::string(line);
    }
    if (!out.empty()) {
      out.back().text.append(line);
      out.back().text.push_back('\n');
    }
    pos = end + 1;
  }
  for (Section& s : out)
    while (s.text.size() >= 2 && s.text[s.text.size() - 1] == '\n' &&
           s.text[s.text.size() - 2] == '\n')
      s.text.pop_back();
  return out;
}

// A name matches a section by its whole heading or the heading's first word.
bool matches(const std::string& heading, const std::string& name) {
  if (heading == name) return true;
  size_t blank = heading.find(' ');
  return blank != std::string::npos && heading.compare(0, blank, name) == 0;
}

// ---- Text for a terminal ------------------------------------------------------

// Columns a UTF-8 text takes: one per character, none for continuation bytes
// and combining marks (U+0300 to U+036F, as in σ̂).
size_t display_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == 0xCC || (c == 0xCD && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xB0))
      continue;
    ++w;
  }
  return w;
}

// The first `cols` columns of a word, for a word wider than its column.
size_t prefix_bytes(std::string_view s, size_t cols) {
  size_t i = 0;
  for (size_t w = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (w == cols && !(c == 0xCC || c == 0xCD)) break;
    if (!(c == 0xCC || c == 0xCD)) ++w;
  }
  return i;
}

// Markdown's inline marks removed: code spans lose their backticks and an
// escaped bar its backslash.
std::string plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '`') continue;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Fills lines of at most `width` columns with the words of `text`; a word
// wider than a line is cut.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  width = std::max<size_t>(width, 1);
  std::vector<std::string> lines;
  std::string cur;
  size_t cur_w = 0;
  for (std::string word : words_of(text)) {
    size_t w = display_width(word);
    if (cur_w > 0 && cur_w + 1 + w <= width) {
      cur += ' ' + word;
      cur_w += 1 + w;
      continue;
    }
    if (cur_w > 0) lines.push_back(cur);
    while (w > width) {
      // A choice list breaks after one of its bars, else the word is cut.
      size_t cut = prefix_bytes(word, width);
      const size_t bar = word.rfind('|', cut - 1);
      if (bar != std::string::npos) cut = bar + 1;
      lines.push_back(word.substr(0, cut));
      word.erase(0, cut);
      w = display_width(word);
    }
    cur = word;
    cur_w = w;
  }
  if (cur_w > 0 || lines.empty()) lines.push_back(cur);
  return lines;
}

std::string pad(const std::string& s, size_t width) {
  const size_t w = display_width(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// The cells of a table row `| a | b |`; `\|` stays inside its cell.
std::vector<std::string> cells(std::string_view row) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cur += "\\|";
      ++i;
    } else if (row[i] == '|') {
      if (open) out.push_back(plain(cur));
      open = true;
      cur.clear();
    } else {
      cur.push_back(row[i]);
    }
  }
  for (std::string& c : out) {
    size_t b = c.find_first_not_of(' ');
    size_t e = c.find_last_not_of(' ');
    c = b == std::string::npos ? "" : c.substr(b, e - b + 1);
  }
  return out;
}

constexpr size_t kGap = 2;     // blanks between two columns
constexpr size_t kIndent = 2;  // of a table under its text

// A table in aligned columns within `width`: each column as wide as its
// widest cell while that fits; otherwise the widest columns give way, down to
// their longest word, and their cells wrap. The header is underlined.
void render_table(const std::vector<std::vector<std::string>>& rows, size_t width, bool header,
                  std::string* out) {
  size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  std::vector<size_t> natural(n, 0), least(n, 1);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) {
      natural[c] = std::max(natural[c], display_width(r[c]));
      for (const std::string& w : words_of(r[c]))
        for (size_t b = 0; b < w.size();) {
          const size_t e = std::min(w.find('|', b), w.size() - 1) + 1;
          least[c] = std::max(least[c], display_width(std::string_view(w).substr(b, e - b)));
          b = e;
        }
    }
  const size_t fixed = kIndent + kGap * (n - 1);
  const size_t room = width > fixed + n ? width - fixed : n;
  size_t sum_natural = 0, sum_least = 0;
  // The first column names the row; it stays on one line while it is narrow.
  if (n > 1 && natural[0] <= room / 3) least[0] = natural[0];
  for (size_t c = 0; c < n; ++c) {
    least[c] = std::min(least[c], natural[c]);
    sum_natural += natural[c];
    sum_least += least[c];
  }
  // As wide as the widest cell when all fit; otherwise every column gets its
  // longest word and the room left is shared in proportion to what each
  // column still wants; below that, the columns share the room evenly.
  std::vector<size_t> col = natural;
  if (sum_natural > room && sum_least <= room) {
    const size_t spare = room - sum_least, wanted = sum_natural - sum_least;
    size_t given = 0;
    for (size_t c = 0; c < n; ++c) {
      col[c] = least[c] + (natural[c] - least[c]) * spare / wanted;
      given += col[c];
    }
    // What rounding left over goes to the columns that want the most.
    for (size_t k = 0; given < room && k < n; ++k) {
      size_t pick = 0;
      for (size_t c = 1; c < n; ++c)
        if (natural[c] - col[c] > natural[pick] - col[pick]) pick = c;
      if (col[pick] >= natural[pick]) break;
      ++col[pick];
      ++given;
    }
  } else if (sum_natural > room) {
    for (size_t c = 0; c < n; ++c) col[c] = std::min(natural[c], std::max<size_t>(room / n, 1));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap(c < rows[r].size() ? rows[r][c] : "", col[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (size_t k = 0; k < height; ++k) {
      std::string line(kIndent, ' ');
      for (size_t c = 0; c < n; ++c) {
        const std::string& part = k < wrapped[c].size() ? wrapped[c][k] : "";
        line += c + 1 < n ? pad(part, col[c] + kGap) : part;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      *out += line + "\n";
    }
    if (r == 0 && header) {
      std::string rule(kIndent, ' ');
      for (size_t c = 0; c < n; ++c)
        rule += std::string(col[c], '-') + (c + 1 < n ? std::string(kGap, ' ') : "");
      *out += rule + "\n";
    }
  }
}

bool is_rule_row(std::string_view line) {
  return line.find_first_not_of("|-: ") == std::string_view::npos;
}

}  // namespace

std::string render_for_terminal(std::string_view markdown, size_t width) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= markdown.size();) {
    size_t end = markdown.find('\n', pos);
    if (end == std::string_view::npos) end = markdown.size();
    lines.push_back(markdown.substr(pos, end - pos));
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    if (line.empty()) {
      out += "\n";
      ++i;
    } else if (line.substr(0, 3) == "## ") {
      out += std::string(line.substr(3)) + "\n";
      ++i;
    } else if (line.substr(0, 4) == "    ") {
      // A syntax line is shown as written; too long for the terminal, it
      // goes on in lines indented further.
      const size_t first = width > 8 ? width - 4 : 4, rest = width > 8 ? width - 6 : 2;
      std::vector<std::string> parts = wrap(line.substr(4), first);
      out += "    " + parts[0] + "\n";
      std::string tail;
      for (size_t k = 1; k < parts.size(); ++k) tail.append(k > 1 ? " " : "").append(parts[k]);
      if (!tail.empty())
        for (const std::string& l : wrap(tail, rest)) out += "      " + l + "\n";
      ++i;
    } else if (line[0] == '|') {
      std::vector<std::vector<std::string>> rows;
      for (; i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; ++i)
        if (!is_rule_row(lines[i])) rows.push_back(cells(lines[i]));
      render_table(rows, width, true, &out);
    } else {
      std::string para;
      for (; i < lines.size() && !lines[i].empty() && lines[i][0] != '|' &&
             lines[i].substr(0, 4) != "    " && lines[i].substr(0, 3) != "## ";
           ++i)
        para.append(para.empty() ? "" : " ").append(plain(lines[i]));
      for (const std::string& l : wrap(para, width)) out += l + "\n";
    }
  }
  return out;
}

size_t terminal_width() {
  winsize ws{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v < 10000) return static_cast<size_t>(v);
  }
  return 80;
}

int help_command(const std::vector<std::string>& names) {
  const std::vector<Section> all = sections(kStatementReference);
  // Narrower than this, nothing reads well; the lines are then just longer.
  const size_t width = std::max<size_t>(terminal_width(), 40);
  if (names.empty()) {
    std::puts("Statements (velmarik help NAME prints one):\n");
    std::vector<std::vector<std::string>> rows;
    rows.reserve(all.size());
    for (const Section& s : all) rows.push_back({s.name, plain(s.summary)});
    std::string text;
    render_table(rows, width, false, &text);
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  std::string name;
  for (const std::string& n : names) name.append(name.empty() ? "" : " ").append(upper(n));
  for (const Section& s : all)
    if (matches(s.name, name)) {
      std::fputs(render_for_terminal(s.text, width).c_str(), stdout);
      return 0;
    }
  std::string known;
  for (const Section& s : all) known.append(known.empty() ? "" : ", ").append(s.name);
  std::fprintf(stderr, "velmarik: there is no statement %s; the reference has %s.\n", name.c_str(),
               known.c_str());
  return 2;
}

}  // namespace vmcli
