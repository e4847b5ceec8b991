#include "runtime/report/table_files.h"

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "runtime/dataset/table.h"

namespace vmh {
namespace {

namespace fs = std::filesystem;

// The BY line "x=1 g=a b" as variable and value pairs: a word that starts
// with a valid name and "=" opens a pair, any other word continues the value
// before it (a character BY value may hold blanks).
std::vector<std::pair<std::string, std::string>> by_pairs(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= line.size() && !line.empty()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(pos, end - pos);
    size_t eq = word.find('=');
    if (eq != std::string::npos && eq > 0 && ds::valid_name(word.substr(0, eq)))
      out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    else if (!out.empty())
      out.back().second += " " + word;
    pos = end + 1;
  }
  return out;
}

void append_value(std::string* out, const ods::Value& v) {
  switch (v.kind) {
    case ods::Value::Kind::Number:
      if (!v.missing()) ds::append_number(out, v.number);
      break;
    case ods::Value::Kind::Integer:
      *out += std::to_string(v.integer);
      break;
    case ods::Value::Kind::Text:
      ds::append_text_field(out, v.text);
      break;
    case ods::Value::Kind::None:
      break;
  }
}

// One data set being gathered: its columns after the leading ones, and its
// lines of text.
struct Gathered {
  std::vector<std::string> by_names;
  std::vector<std::string> columns;
  std::string body;
};

class Gatherer {
 public:
  void add_table(const std::string& dep, const std::vector<std::pair<std::string, std::string>>& by,
                 const ods::Table& t) {
    std::vector<std::string> cols;
    for (size_t j = 0; j < t.columns.size(); ++j)
      cols.push_back(!t.columns[j].name.empty()    ? t.columns[j].name
                     : !t.columns[j].label.empty() ? t.columns[j].label
                                                   : "Column" + std::to_string(j + 1));
    Gathered& g = start(t.name, by, cols);
    for (const auto& row : t.rows) {
      lead(&g, dep, by);
      for (size_t j = 0; j < g.columns.size(); ++j) {
        g.body.push_back(',');
        size_t k = index_of(cols, g.columns[j]);
        if (k < row.size()) append_value(&g.body, row[k]);
      }
      g.body.push_back('\n');
    }
  }

  void add_factoid(const std::string& dep,
                   const std::vector<std::pair<std::string, std::string>>& by,
                   const ods::Factoid& f) {
    Gathered& g = start(f.name, by, {"Label", "Value"});
    for (const auto& [label, value] : f.items) {
      lead(&g, dep, by);
      g.body.push_back(',');
      ds::append_text_field(&g.body, label);
      g.body.push_back(',');
      append_value(&g.body, value);
      g.body.push_back('\n');
    }
  }

  std::map<std::string, Gathered>& sets() { return sets_; }

 private:
  static size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) return i;
    return v.size();
  }

  Gathered& start(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& by,
                  const std::vector<std::string>& cols) {
    auto [it, fresh] = sets_.try_emplace(name);
    if (fresh) {
      for (const auto& p : by) it->second.by_names.push_back(p.first);
      it->second.columns = cols;
    }
    return it->second;
  }

  static void lead(Gathered* g, const std::string& dep,
                   const std::vector<std::pair<std::string, std::string>>& by) {
    for (size_t i = 0; i < g->by_names.size(); ++i) {
      if (i < by.size()) ds::append_text_field(&g->body, by[i].second);
      g->body.push_back(',');
    }
    ds::append_text_field(&g->body, dep);
  }

  std::map<std::string, Gathered> sets_;
};

void walk(const ods::Node& n, const std::string& dep,
          const std::vector<std::pair<std::string, std::string>>& by, Gatherer* g) {
  switch (n.kind) {
    case ods::Node::Kind::Group: {
      const std::string inner = n.group_type == "Dependent" ? n.name : dep;
      for (const auto& c : n.children) walk(*c, inner, by, g);
      break;
    }
    case ods::Node::Kind::Table:
      if (n.table) g->add_table(dep, by, *n.table);
      break;
    case ods::Node::Kind::Factoid:
      if (n.factoid) g->add_factoid(dep, by, *n.factoid);
      break;
    default:
      break;
  }
}

// The header: the BY variables, Dependent, then the table's own columns, each
// made a valid variable name and unique.
std::string header(const Gathered& g) {
  std::vector<std::string> names = g.by_names;
  names.push_back("Dependent");
  names.insert(names.end(), g.columns.begin(), g.columns.end());
  std::set<std::string> seen;
  std::string out;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string n = ds::valid_name(names[j])
                        ? names[j]
                        : ds::make_valid_name(names[j], static_cast<int>(j + 1));
    std::string base = n;
    for (int k = 2; !seen.insert(ds::upper(n)).second; ++k) n = base + "_" + std::to_string(k);
    if (j > 0) out.push_back(',');
    out += n;
  }
  return out + "\n";
}

}  // namespace

bool ods_write_tables(const ods::Report& report, const fs::path& dir, int* files,
                      std::string* error) {
  *files = 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    *error = "cannot make the folder " + dir.string();
    return false;
  }
  const bool several = report.steps.size() > 1;
  for (const auto& step : report.steps) {
    Gatherer g;
    for (const auto& group : step->by_groups) walk(group->root, "", by_pairs(group->by_line), &g);
    for (const auto& [name, set] : g.sets()) {
      std::string file = (several ? "step" + std::to_string(step->number) + "_" : "") + name;
      fs::path path = dir / (file + ".csv");
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << header(set) << set.body;
      out.close();
      if (!out) {
        *error = "cannot write " + path.string();
        return false;
      }
      ++*files;
    }
  }
  return true;
}

}  // namespace vmh
