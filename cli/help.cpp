#include "cli/help.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The statement reference of the user guide, embedded at build time.
extern const char kStatementReference[];

namespace vmcli {
namespace {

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

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A name matches a section by its whole heading or the heading's first word.
bool matches(const std::string& heading, const std::string& name) {
  if (heading == name) return true;
  size_t blank = heading.find(' ');
  return blank != std::string::npos && heading.compare(0, blank, name) == 0;
}

}  // namespace

int help_command(const std::vector<std::string>& names) {
  const std::vector<Section> all = sections(kStatementReference);
  if (names.empty()) {
    std::puts("Statements (velmarik help NAME prints one):\n");
    for (const Section& s : all) std::printf("  %-18s %s\n", s.name.c_str(), s.summary.c_str());
    return 0;
  }
  std::string name;
  for (const std::string& n : names) name += (name.empty() ? "" : " ") + upper(n);
  for (const Section& s : all)
    if (matches(s.name, name)) {
      std::fputs(s.text.c_str(), stdout);
      return 0;
    }
  std::string known;
  for (const Section& s : all) known += (known.empty() ? "" : ", ") + s.name;
  std::fprintf(stderr, "velmarik: there is no statement %s; the reference has %s.\n", name.c_str(),
               known.c_str());
  return 2;
}

}  // namespace vmcli
