// The host's data set service: data set handles for the step, variable
// descriptors, bindings, BY groups, SCORE matching and output data sets.
//
// Input data sets are read into memory once per step (runtime/dataset/table.h)
// and shared between the handles that name the same file. Output data sets go
// to a temporary file in the target's folder and replace the target, with its
// sidecar, when the module has closed them and the step ends without failing;
// whatever is still open, or closed by a step that fails, is discarded.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "runtime/dataset/dataset_api.h"
#include "runtime/dataset/table.h"
#include "runtime/session.h"

namespace fs = std::filesystem;
using vmh::ds::Column;
using vmh::ds::DsError;
using vmh::ds::iequals;
using vmh::ds::report;
using vmh::ds::Table;
using vmh::ds::upper;

namespace vm {

struct OutVar {
  std::string name, label, format;
  bool numeric = true;
  int length = 8;
  const char* buffer = nullptr;  // module buffer, or null for a copied variable
  DataSet* src = nullptr;        // source of a copied variable
  int src_col = -1;
};

struct DataSet {
  bool output = false;
  std::string display;  // "LIB.MEMBER", or the quoted path
  fs::path file, sidecar;
  vmh::DsOptions opts;

  // Input: the shared table and this handle's view of it after KEEP=, DROP=
  // and RENAME=.
  std::shared_ptr<Table> table;
  std::vector<int> cols;            // variable (from 0) -> table column
  std::vector<std::string> names;   // variable names as this handle shows them
  std::vector<std::string> padded;  // names blank-padded to 32, for the descriptors
  std::vector<VariableDescriptor> desc;

  // BY groups and the read cursor.
  std::vector<int> by_vars;  // variables (from 0)
  std::vector<bool> by_desc;
  bool notsorted = false;
  bool started = false;
  int64_t gbegin = 0, gend = 0;  // current group [gbegin, gend)
  int64_t pos = 0;               // next observation to read
  int64_t cur = -1;              // current observation, -1 when none

  // SCORE matching against a DATA= set: this set's runs of equal BY values.
  const DataSet* match_for = nullptr;
  std::vector<int> match_cols;  // table columns matching the DATA= BY variables
  bool match_sorted = false;
  std::vector<int64_t> run_starts;

  // Output.
  OutDefinition* def = nullptr;
  int64_t written_obs = 0;
  bool output_failure_reported = false;  // a failed output stays failed: say so once
};

struct Binding {
  DataSet* ds = nullptr;
  struct Slot {
    int col;
    char* buf;
    int length;
  };
  std::vector<Slot> slots;
  bool open = false;
};

struct OutDefinition {
  DataSet* out = nullptr;
  std::vector<OutVar> vars;
  std::vector<int> order;  // variables written, after KEEP= and DROP=
  std::vector<std::string> final_names;
  bool created = false, closed = false, failed = false;
  bool pending = false;  // closed and complete; replaces the target at the step end
  std::FILE* fp = nullptr;
  fs::path tmp;
  fs::path side_tmp;
  std::vector<char> iobuf;
  std::string line;
  int64_t nobs = 0;
};

}  // namespace vm

namespace vmh {
namespace {

using vm::Binding;
using vm::DataSet;
using vm::OutDefinition;
using vm::OutVar;
using vm::VariableDescriptor;

struct Registry {
  std::vector<std::unique_ptr<DataSet>> sets;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::unique_ptr<OutDefinition>> defs;
  std::map<std::string, std::weak_ptr<Table>> tables;
};

// The BY group last reached by ds_by_next, for the output's BY lines.
struct CurrentGroup {
  long long serial = 0;
  bool valid = false;
  std::string line;
};
CurrentGroup& current_group() {
  static CurrentGroup g;
  return g;
}

Registry& reg() {
  static Registry r;
  return r;
}

// Format texts handed out through descriptors live for the whole run, so a
// descriptor copied by the module stays valid; only pointers handed out here
// are read back.
std::set<std::string>& format_texts() {
  static std::set<std::string> s;
  return s;
}
std::unordered_set<const void*>& format_ptrs() {
  static std::unordered_set<const void*> s;
  return s;
}
const char* intern_format(const std::string& f) {
  if (f.empty()) return nullptr;
  const char* p = format_texts().insert(f).first->c_str();
  format_ptrs().insert(p);
  return p;
}

void discard(OutDefinition* d) {
  if (d->fp) {
    std::fclose(d->fp);
    d->fp = nullptr;
  }
  if (!d->tmp.empty()) {
    std::error_code ec;
    fs::remove(d->tmp, ec);
    d->tmp.clear();
  }
  if (!d->side_tmp.empty()) {
    std::error_code ec;
    fs::remove(d->side_tmp, ec);
    d->side_tmp.clear();
  }
  d->pending = false;
}

void commit(OutDefinition* def);

// At the step end: the data sets the step closed replace their previous
// versions only when the step did not fail, so a failing step (a fit that
// could not be made, for instance) never damages them, even when OUT= names
// the DATA= set itself.
void finish_outputs(bool failed) {
  for (auto& d : reg().defs) {
    if (!d->pending) continue;
    if (failed) {
      discard(d.get());
      report(30, {d->out->display});
    } else {
      commit(d.get());
    }
  }
}

void drop_step_data() {
  Registry& r = reg();
  for (auto& d : r.defs)
    if (!d->closed) discard(d.get());
  r.defs.clear();
  r.bindings.clear();
  r.sets.clear();
  r.tables.clear();
  current_group().valid = false;
  current_group().line.clear();
}

void ensure_hooks() {
  static bool done = false;
  if (done) return;
  done = true;
  add_step_hooks(StepHooks{[] {},
                           [](bool failed) {
                             finish_outputs(failed);
                             drop_step_data();
                           }});
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string fail_text(std::string* error, int number, const std::vector<std::string>& args) {
  std::string t = report(number, args);
  if (error) *error = t;
  return t;
}

// Where a data set name lives: its CSV file, its sidecar and the name shown.
bool resolve(const DsName& name, bool output, fs::path* file, fs::path* sidecar,
             std::string* display, std::string* error) {
  Session& s = session();
  if (!name.path.empty()) {
    fs::path p(name.path);
    if (p.is_relative() && !s.program_dir.empty()) p = s.program_dir / p;
    *file = p;
    fs::path sc = p;
    sc.replace_extension(".schema.json");
    *sidecar = sc;
    *display = "'" + name.path + "'";
  } else {
    std::string lib = name.library.empty() ? std::string("WORK") : upper(name.library);
    if (!vmh::ds::valid_name(name.member)) {
      fail_text(error, 28, {name.member});
      return false;
    }
    fs::path folder;
    auto it = s.libraries.find(lib);
    if (it != s.libraries.end()) {
      folder = it->second;
      if (folder.is_relative() && !s.program_dir.empty()) folder = s.program_dir / folder;
    } else if (lib == "WORK") {
      folder = fs::current_path();
    } else {
      fail_text(error, 1, {lib});
      return false;
    }
    *display = lib + "." + upper(name.member);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      fail_text(error, 29, {*display, folder.string()});
      return false;
    }
    *file = folder / (lower(name.member) + ".csv");
    *sidecar = folder / (lower(name.member) + ".schema.json");
  }
  if (output) {
    std::error_code ec;
    fs::path folder = file->parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) {
      fail_text(error, 29, {*display, folder.string()});
      return false;
    }
    if (fs::is_directory(*file, ec)) {
      fail_text(error, 3, {*display, file->string()});
      return false;
    }
  }
  return true;
}

void build_descriptors(DataSet* ds) {
  size_t n = ds->cols.size();
  ds->padded.assign(n, std::string());
  ds->desc.assign(n, VariableDescriptor{});
  for (size_t v = 0; v < n; ++v) {
    const Column& c = ds->table->cols[ds->cols[v]];
    std::string& p = ds->padded[v];
    p = ds->names[v];
    p.resize(32, ' ');
    VariableDescriptor& d = ds->desc[v];
    std::memcpy(d.tag, "NAME", 4);
    d.name = p.data();
    d.name_len = static_cast<uint16_t>(ds->names[v].size());
    d.label = c.label.c_str();
    d.label_len = static_cast<uint16_t>(std::min<size_t>(c.label.size(), 65535));
    d.type = c.numeric ? vm::kNumeric : vm::kCharacter;
    d.length = c.length;
    d.attr28 = static_cast<int32_t>(v + 1);
    d.ptr120 = intern_format(c.format);
  }
}

// KEEP=, DROP= and RENAME= on an input data set.
bool apply_input_options(DataSet* ds, std::string* error) {
  const Table& t = *ds->table;
  auto find = [&](const std::string& n) {
    for (size_t j = 0; j < t.cols.size(); ++j)
      if (iequals(t.cols[j].name, n)) return static_cast<int>(j);
    return -1;
  };
  std::vector<bool> keep(t.cols.size(), ds->opts.keep.empty());
  for (const auto& k : ds->opts.keep) {
    int j = find(k);
    if (j < 0) {
      fail_text(error, 16, {ds->display, k, "KEEP"});
      return false;
    }
    keep[j] = true;
  }
  for (const auto& k : ds->opts.drop) {
    int j = find(k);
    if (j < 0) {
      fail_text(error, 16, {ds->display, k, "DROP"});
      return false;
    }
    keep[j] = false;
  }
  std::vector<std::string> names(t.cols.size());
  for (size_t j = 0; j < t.cols.size(); ++j) names[j] = t.cols[j].name;
  for (const auto& [from, to] : ds->opts.rename) {
    int j = find(from);
    if (j < 0) {
      fail_text(error, 16, {ds->display, from, "RENAME"});
      return false;
    }
    if (!vmh::ds::valid_name(to)) {
      fail_text(error, 19, {ds->display, to});
      return false;
    }
    names[j] = to;
  }
  std::set<std::string> seen;
  for (size_t j = 0; j < t.cols.size(); ++j) {
    if (!keep[j]) continue;
    if (!seen.insert(upper(names[j])).second) {
      fail_text(error, 19, {ds->display, names[j]});
      return false;
    }
    ds->cols.push_back(static_cast<int>(j));
    ds->names.push_back(names[j]);
  }
  return true;
}

DataSet* checked(DataSet* ds) { return ds && !ds->output && ds->table ? ds : nullptr; }

// Compares two cells of the same type: missing values sort lowest, then by
// their payload; character values byte by byte.
int compare_cells(const Column& a, int64_t ra, const Column& b, int64_t rb) {
  if (a.numeric) {
    double x = a.num.at(ra), y = b.num.at(rb);
    bool mx = vmh::ds::is_missing(x), my = vmh::ds::is_missing(y);
    if (mx || my) {
      if (!mx) return 1;
      if (!my) return -1;
      uint64_t bx, by;
      std::memcpy(&bx, &x, 8);
      std::memcpy(&by, &y, 8);
      return bx < by ? -1 : bx > by ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  int c = a.text.at(ra).compare(b.text.at(rb));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Order of row ra against row rb of the same data set by its BY variables,
// DESCENDING variables reversed.
int compare_by(const DataSet* ds, int64_t ra, int64_t rb) {
  for (size_t k = 0; k < ds->by_vars.size(); ++k) {
    const Column& c = ds->table->cols[ds->cols[ds->by_vars[k]]];
    int r = compare_cells(c, ra, c, rb);
    if (r != 0) return ds->by_desc[k] ? -r : r;
  }
  return 0;
}

std::string by_list(const DataSet* ds) {
  std::string s;
  for (size_t k = 0; k < ds->by_vars.size(); ++k) {
    if (!s.empty()) s += ' ';
    if (ds->by_desc[k]) s += "DESCENDING ";
    s += ds->names[ds->by_vars[k]];
  }
  return s;
}

// ---- family 203 -------------------------------------------------------------

int f_var_count(DataSet* ds) { return ds && !ds->output ? static_cast<int>(ds->cols.size()) : 0; }

int f_var_find(DataSet* ds, const char* name, int len) {
  if (!checked(ds) || !name || len <= 0) return 0;
  std::string_view n(name, static_cast<size_t>(len));
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.remove_suffix(1);
  for (size_t v = 0; v < ds->names.size(); ++v)
    if (iequals(ds->names[v], n)) return static_cast<int>(v + 1);
  return 0;
}

int64_t f_attr_get(DataSet* ds, int code, void* out, int out_size) {
  if (!ds) return -1;
  switch (code) {
    case vm::kDsAttrVarCount:
      return f_var_count(ds);
    case vm::kDsAttrName:
    case vm::kDsAttrNameText: {
      const std::string& n = ds->display;
      int len = static_cast<int>(n.size());
      if (out && out_size >= 2) {
        len = std::min(len, out_size - 2);
        uint16_t l16 = static_cast<uint16_t>(len);
        std::memcpy(out, &l16, 2);
        std::memcpy(static_cast<char*>(out) + 2, n.data(), static_cast<size_t>(len));
      }
      return len;
    }
    default:
      return -1;
  }
}

int f_open_read(DataSet* ds) {
  if (!checked(ds)) return 1;
  ds->started = false;
  ds->gbegin = 0;
  ds->gend = ds->table->nobs;
  ds->pos = 0;
  ds->cur = -1;
  return 0;
}

Binding* f_bind_create(DataSet* ds, int nvars) {
  if (!checked(ds)) return nullptr;
  auto b = std::make_unique<Binding>();
  b->ds = ds;
  b->slots.reserve(static_cast<size_t>(std::max(nvars, 0)));
  Binding* p = b.get();
  reg().bindings.push_back(std::move(b));
  return p;
}

int f_bind_var(Binding* b, int var, int, void* buffer, int length, int, int, int) {
  if (!b || !buffer || length <= 0 || var < 1 || var > static_cast<int>(b->ds->cols.size()))
    return 1;
  b->slots.push_back(Binding::Slot{b->ds->cols[var - 1], static_cast<char*>(buffer), length});
  return 0;
}

int f_bind_open(Binding* b) {
  if (!b) return 1;
  b->open = true;
  return 0;
}

int f_bind_close(Binding* b) {
  if (!b) return 1;
  b->open = false;
  return 0;
}

int f_fetch(Binding* b) {
  if (!b || b->ds->cur < 0) return 1;
  const Table& t = *b->ds->table;
  int64_t r = b->ds->cur;
  for (const auto& s : b->slots) {
    const Column& c = t.cols[s.col];
    if (c.numeric) {
      double v = c.num.at(r);
      std::memcpy(s.buf, &v, static_cast<size_t>(std::min(s.length, 8)));
    } else {
      std::string_view v = c.text.at(r);
      size_t n = std::min(v.size(), static_cast<size_t>(s.length));
      std::memcpy(s.buf, v.data(), n);
      std::memset(s.buf + n, ' ', static_cast<size_t>(s.length) - n);
    }
  }
  return 0;
}

int f_read_next(DataSet* ds, void** record) {
  if (record) *record = nullptr;
  if (!checked(ds)) return 1;
  if (ds->pos < ds->gend) {
    ds->cur = ds->pos++;
    if (record) *record = ds;
  } else {
    ds->cur = -1;
  }
  return 0;
}

void f_read_failed(DataSet* ds, int status, int what) {
  // The module reports a failed output after every observation it goes on
  // writing; the failure is final, so one message per data set tells it all.
  if (what == 4 && ds) {
    if (ds->output_failure_reported) return;
    ds->output_failure_reported = true;
  }
  std::string name = ds ? ds->display : std::string("?");
  report(what == 4 ? 26 : 25, {name, std::to_string(status)});
}

int f_rewind_group(DataSet* ds, int) {
  if (!checked(ds)) return 1;
  ds->pos = ds->gbegin;
  ds->cur = -1;
  return 0;
}

int f_by_next(DataSet* ds) {
  if (!checked(ds)) return 0;
  int64_t n = ds->table->nobs;
  if (!ds->started) {
    ds->started = true;
    ds->gbegin = 0;
  } else {
    if (ds->gend >= n) {
      ds->gbegin = ds->gend = n;
      ds->pos = n;
      ds->cur = -1;
      return 0;
    }
    int64_t prev = ds->gbegin;
    ds->gbegin = ds->gend;
    if (!ds->by_vars.empty() && !ds->notsorted && compare_by(ds, prev, ds->gbegin) > 0) {
      report(21, {ds->display, by_list(ds), std::to_string(ds->gbegin + 1)});
      session().step_failed_by_host = true;
      ds->gend = ds->pos = n;
      ds->cur = -1;
      return 0;
    }
  }
  if (ds->gbegin >= n) {
    ds->gend = ds->pos = n;
    ds->cur = -1;
    return 0;
  }
  int64_t e = ds->gbegin + 1;
  if (ds->by_vars.empty())
    e = n;
  else
    while (e < n && compare_by(ds, ds->gbegin, e) == 0) ++e;
  ds->gend = e;
  ds->pos = ds->gbegin;
  ds->cur = -1;
  CurrentGroup& g = current_group();
  ++g.serial;
  g.valid = true;
  g.line.clear();
  for (int v : ds->by_vars) {
    const Column& c = ds->table->cols[ds->cols[v]];
    if (!g.line.empty()) g.line.push_back(' ');
    g.line += ds->names[v];
    g.line.push_back('=');
    if (!c.numeric) {
      g.line += c.text.at(ds->gbegin);
    } else if (vmh::ds::is_missing(c.num.at(ds->gbegin))) {
      g.line.push_back('.');
    } else {
      vmh::ds::append_number(&g.line, c.num.at(ds->gbegin));
    }
  }
  return 1;
}

int f_check_score_data(DataSet* data, DataSet* score) {
  if (!checked(data) || !checked(score)) return 1;
  if (data->by_vars.empty()) return 0;
  size_t found = 0;
  bool same_types = true;
  for (int v : data->by_vars) {
    int w = f_var_find(score, data->names[v].data(), static_cast<int>(data->names[v].size()));
    if (w == 0) continue;
    ++found;
    bool a = data->table->cols[data->cols[v]].numeric;
    bool b = score->table->cols[score->cols[w - 1]].numeric;
    if (a != b) same_types = false;
  }
  if (found == 0) return 2;
  return found == data->by_vars.size() && same_types ? 0 : 1;
}

// Finds the runs of equal BY values of a SCORE set, and whether they are in
// the order of the DATA= set's BY statement.
void prepare_match(const DataSet* data, DataSet* score) {
  score->match_for = data;
  score->match_cols.clear();
  for (int v : data->by_vars) {
    int w = f_var_find(score, data->names[v].data(), static_cast<int>(data->names[v].size()));
    score->match_cols.push_back(w > 0 ? score->cols[w - 1] : -1);
  }
  score->run_starts.clear();
  score->match_sorted = true;
  const Table& t = *score->table;
  auto cmp = [&](int64_t a, int64_t b) {
    for (size_t k = 0; k < score->match_cols.size(); ++k) {
      const Column& c = t.cols[score->match_cols[k]];
      int r = compare_cells(c, a, c, b);
      if (r != 0) return data->by_desc[k] ? -r : r;
    }
    return 0;
  };
  for (int64_t i = 0; i < t.nobs; ++i) {
    if (i == 0) {
      score->run_starts.push_back(0);
      continue;
    }
    int r = cmp(i - 1, i);
    if (r != 0) score->run_starts.push_back(i);
    if (r > 0) score->match_sorted = false;
  }
  score->run_starts.push_back(t.nobs);
}

int f_match_by_group(DataSet* data, DataSet* score) {
  if (!checked(data) || !checked(score)) return 1;
  auto empty_group = [&] {
    score->gbegin = score->gend = score->pos = 0;
    score->cur = -1;
  };
  if (data->by_vars.empty()) {
    score->gbegin = 0;
    score->gend = score->table->nobs;
    score->pos = 0;
    score->cur = -1;
    return 0;
  }
  if (f_check_score_data(data, score) != 0) {
    empty_group();
    return 1;
  }
  if (score->match_for != data) prepare_match(data, score);
  if (!data->notsorted && !score->match_sorted) {
    empty_group();
    return 2;
  }
  if (!data->started || data->gbegin >= data->gend) {
    empty_group();
    return 1;
  }
  // key order of score row r against the current DATA= group
  auto cmp = [&](int64_t r) {
    for (size_t k = 0; k < data->by_vars.size(); ++k) {
      const Column& a = score->table->cols[score->match_cols[k]];
      const Column& b = data->table->cols[data->cols[data->by_vars[k]]];
      int c = compare_cells(a, r, b, data->gbegin);
      if (c != 0) return data->by_desc[k] ? -c : c;
    }
    return 0;
  };
  size_t runs = score->run_starts.size() - 1;
  size_t hit = runs;
  if (data->notsorted || !score->match_sorted) {
    for (size_t i = 0; i < runs && hit == runs; ++i)
      if (cmp(score->run_starts[i]) == 0) hit = i;
  } else {
    size_t lo = 0, hi = runs;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (cmp(score->run_starts[mid]) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < runs && cmp(score->run_starts[lo]) == 0) hit = lo;
  }
  if (hit == runs) {
    empty_group();
    return 1;
  }
  score->gbegin = score->run_starts[hit];
  score->gend = score->run_starts[hit + 1];
  score->pos = score->gbegin;
  score->cur = -1;
  return 0;
}

// ---- output data sets -------------------------------------------------------

OutDefinition* f_out_define(DataSet* out, int nvars, int) {
  if (!out || !out->output) return nullptr;
  auto d = std::make_unique<OutDefinition>();
  d->out = out;
  d->vars.reserve(static_cast<size_t>(std::max(nvars, 0)));
  OutDefinition* p = d.get();
  out->def = p;
  reg().defs.push_back(std::move(d));
  return p;
}

std::string trimmed(const char* s, int len) {
  if (!s || len <= 0) return std::string();
  std::string_view v(s, static_cast<size_t>(len));
  size_t nul = v.find('\0');
  if (nul != std::string_view::npos) v = v.substr(0, nul);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

// A variable defined twice replaces the earlier definition, so that the file
// never has two columns of one name (it could not be read back).
void add_out_var(OutDefinition* def, OutVar v) {
  for (size_t i = 0; i < def->vars.size(); ++i)
    if (iequals(def->vars[i].name, v.name)) {
      report(24, {def->out->display, v.name});
      def->vars.erase(def->vars.begin() + static_cast<long>(i));
      break;
    }
  def->vars.push_back(std::move(v));
}

int f_out_add_var(OutDefinition* def, const VariableDescriptor* desc, int, void* buffer, int length,
                  int, int) {
  if (!def || def->created || !desc || !buffer || length <= 0) return 1;
  OutVar v;
  v.name = trimmed(desc->name, desc->name_len);
  if (!vmh::ds::valid_name(v.name)) return 1;
  v.label = trimmed(desc->label, desc->label_len);
  v.numeric = desc->type != vm::kCharacter;
  v.length = v.numeric ? 8 : length;
  if (desc->ptr120 && format_ptrs().count(desc->ptr120))
    v.format = static_cast<const char*>(desc->ptr120);
  v.buffer = static_cast<const char*>(buffer);
  add_out_var(def, std::move(v));
  return 0;
}

int f_out_copy_vars(OutDefinition* def, DataSet* src, int first, int count, int) {
  if (!def || def->created || !checked(src) || first < 0 || count < 0 ||
      first + count > static_cast<int>(src->cols.size()))
    return 1;
  for (int k = first; k < first + count; ++k) {
    const Column& c = src->table->cols[src->cols[k]];
    OutVar v;
    v.name = src->names[k];
    v.label = c.label;
    v.format = c.format;
    v.numeric = c.numeric;
    v.length = c.length;
    v.src = src;
    v.src_col = src->cols[k];
    add_out_var(def, std::move(v));
  }
  return 0;
}

void out_failed(OutDefinition* def) {
  def->failed = true;
  discard(def);
  session().step_failed_by_host = true;
}

int f_out_create(OutDefinition* def) {
  if (!def || def->created) return 1;
  DataSet* out = def->out;
  const DsOptions& o = out->opts;
  std::vector<bool> keep(def->vars.size(), o.keep.empty());
  auto find = [&](const std::string& n) {
    for (size_t i = 0; i < def->vars.size(); ++i)
      if (iequals(def->vars[i].name, n)) return static_cast<int>(i);
    return -1;
  };
  for (const auto& k : o.keep) {
    int i = find(k);
    if (i < 0) {
      report(16, {out->display, k, "KEEP"});
      out_failed(def);
      return 1;
    }
    keep[i] = true;
  }
  for (const auto& k : o.drop) {
    int i = find(k);
    if (i < 0) {
      report(16, {out->display, k, "DROP"});
      out_failed(def);
      return 1;
    }
    keep[i] = false;
  }
  std::vector<std::string> names;
  for (const auto& v : def->vars) names.push_back(v.name);
  for (const auto& [from, to] : o.rename) {
    int i = find(from);
    if (i < 0) {
      report(16, {out->display, from, "RENAME"});
      out_failed(def);
      return 1;
    }
    if (!vmh::ds::valid_name(to)) {
      report(19, {out->display, to});
      out_failed(def);
      return 1;
    }
    names[i] = to;
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < def->vars.size(); ++i) {
    if (!keep[i]) continue;
    if (!seen.insert(upper(names[i])).second) {
      report(19, {out->display, names[i]});
      out_failed(def);
      return 1;
    }
    def->order.push_back(static_cast<int>(i));
    def->final_names.push_back(names[i]);
  }
  fs::path folder = out->file.parent_path();
  if (folder.empty()) folder = ".";
  std::string tmpl = (folder / ("." + out->file.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    report(22, {out->display, out->file.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  def->tmp = tmpl;
  def->fp = fdopen(fd, "wb");
  if (!def->fp) {
    ::close(fd);
    report(22, {out->display, out->file.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  def->iobuf.resize(1 << 20);
  std::setvbuf(def->fp, def->iobuf.data(), _IOFBF, def->iobuf.size());
  def->created = true;
  def->line.clear();
  for (size_t k = 0; k < def->final_names.size(); ++k) {
    if (k) def->line.push_back(',');
    def->line += def->final_names[k];
  }
  def->line.push_back('\n');
  if (std::fwrite(def->line.data(), 1, def->line.size(), def->fp) != def->line.size()) {
    report(23, {out->display, def->tmp.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  return 0;
}

int f_write(OutDefinition* def) {
  if (!def || !def->created || def->closed || def->failed) return 1;
  std::string& line = def->line;
  line.clear();
  bool first = true;
  for (int i : def->order) {
    const OutVar& v = def->vars[i];
    if (!first) line.push_back(',');
    first = false;
    if (v.numeric) {
      double x;
      if (v.buffer) {
        std::memcpy(&x, v.buffer, 8);
      } else if (v.src->cur >= 0) {
        x = v.src->table->cols[v.src_col].num.at(v.src->cur);
      } else {
        continue;
      }
      // Missing values (and infinities) are written as empty fields.
      if (!vmh::ds::is_missing(x)) vmh::ds::append_number(&line, x);
    } else {
      std::string_view s;
      if (v.buffer) {
        s = std::string_view(v.buffer, static_cast<size_t>(v.length));
        size_t nul = s.find('\0');
        if (nul != std::string_view::npos) s = s.substr(0, nul);
      } else if (v.src->cur >= 0) {
        s = v.src->table->cols[v.src_col].text.at(v.src->cur);
      }
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      vmh::ds::append_text_field(&line, s);
    }
  }
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), def->fp) != line.size()) {
    report(23, {def->out->display, def->tmp.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  ++def->nobs;
  return 0;
}

int f_out_obs(DataSet* out) {
  if (!out || !out->output || !out->def) return 1;
  return out->def->failed ? 1 : 0;
}

int f_out_close(OutDefinition* def) {
  if (!def || def->closed) return 1;
  def->closed = true;
  if (!def->created || def->failed) {
    discard(def);
    return 1;
  }
  DataSet* out = def->out;
  // A step that a host service cut short (unsorted BY groups, a failed
  // write) keeps the previous version of every data set it writes.
  if (session().step_failed_by_host) {
    discard(def);
    report(30, {out->display});
    return 1;
  }
  bool ok = std::fflush(def->fp) == 0 && !std::ferror(def->fp);
  ok = (std::fclose(def->fp) == 0) && ok;
  def->fp = nullptr;
  if (!ok) {
    report(23, {out->display, def->tmp.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  std::vector<vmh::ds::SidecarVar> sv;
  for (size_t k = 0; k < def->order.size(); ++k) {
    const OutVar& v = def->vars[def->order[k]];
    sv.push_back({def->final_names[k], v.label, v.format, v.numeric, v.length});
  }
  fs::path side_tmp = def->tmp;
  side_tmp += ".schema";
  std::string why;
  std::error_code ec;
  if (!vmh::ds::write_sidecar(side_tmp, out->opts.has_label ? out->opts.label : std::string(), sv,
                              &why)) {
    fs::remove(side_tmp, ec);
    report(23, {out->display, out->sidecar.string(), why});
    out_failed(def);
    return 1;
  }
  def->side_tmp = side_tmp;
  def->pending = true;
  return 0;
}

void commit(OutDefinition* def) {
  DataSet* out = def->out;
  def->pending = false;
  std::error_code ec;
  fs::rename(def->side_tmp, out->sidecar, ec);
  if (ec) {
    report(23, {out->display, out->sidecar.string(), ec.message()});
    out_failed(def);
    return;
  }
  def->side_tmp.clear();
  fs::rename(def->tmp, out->file, ec);
  if (ec) {
    report(23, {out->display, out->file.string(), ec.message()});
    out_failed(def);
    return;
  }
  def->tmp.clear();
  out->written_obs = def->nobs;
  session().last_written = out->display;
  report(27, {out->display, std::to_string(def->nobs), std::to_string(def->order.size())});
}

// ---- family 39 --------------------------------------------------------------

const VariableDescriptor* f_var_desc_get(DataSet* ds, int var) {
  if (!checked(ds) || var < 1 || var > static_cast<int>(ds->desc.size())) return nullptr;
  return &ds->desc[static_cast<size_t>(var - 1)];
}

}  // namespace

const vm::DataSetFamily* dataset_family() {
  ensure_hooks();
  static const vm::DataSetFamily fam = {
      f_var_count,   f_var_find,         f_attr_get,       f_open_read,
      f_bind_create, f_bind_var,         f_bind_open,      f_bind_close,
      f_fetch,       f_read_next,        f_read_failed,    f_rewind_group,
      f_by_next,     f_check_score_data, f_match_by_group, f_out_define,
      f_out_add_var, f_out_copy_vars,    f_out_create,     f_write,
      f_out_obs,     f_out_close,
  };
  return &fam;
}

const vm::DescriptorFamily* descriptor_family() {
  static const vm::DescriptorFamily fam = {f_var_desc_get};
  return &fam;
}

// ---- host-side API ----------------------------------------------------------

vm::DataSet* open_input(const DsName& name, const DsOptions& opts, std::string* error) {
  ensure_hooks();
  auto ds = std::make_unique<DataSet>();
  if (!resolve(name, false, &ds->file, &ds->sidecar, &ds->display, error)) return nullptr;
  std::error_code ec;
  if (fs::is_directory(ds->file, ec)) {
    fail_text(error, 3, {ds->display, ds->file.string()});
    return nullptr;
  }
  if (!fs::exists(ds->file, ec)) {
    fail_text(error, 2, {ds->display, ds->file.string()});
    return nullptr;
  }
  ds->opts = opts;
  fs::path canon = fs::weakly_canonical(ds->file, ec);
  std::string key = ec ? ds->file.string() : canon.string();
  std::shared_ptr<Table> t = reg().tables[key].lock();
  if (!t) {
    t = std::make_shared<Table>();
    DsError err;
    if (!vmh::ds::read_table(ds->file, ds->sidecar, ds->display, t.get(), &err)) {
      fail_text(error, err.number, err.args);
      return nullptr;
    }
    reg().tables[key] = t;
  }
  ds->table = t;
  if (!apply_input_options(ds.get(), error)) return nullptr;
  build_descriptors(ds.get());
  f_open_read(ds.get());
  DataSet* p = ds.get();
  reg().sets.push_back(std::move(ds));
  return p;
}

vm::DataSet* open_output(const DsName& name, const DsOptions& opts, std::string* error) {
  ensure_hooks();
  auto ds = std::make_unique<DataSet>();
  ds->output = true;
  if (!resolve(name, true, &ds->file, &ds->sidecar, &ds->display, error)) return nullptr;
  ds->opts = opts;
  DataSet* p = ds.get();
  reg().sets.push_back(std::move(ds));
  return p;
}

int ds_variable_count(vm::DataSet* ds) { return f_var_count(ds); }

std::string ds_variable_name(vm::DataSet* ds, int var) {
  if (!checked(ds) || var < 1 || var > static_cast<int>(ds->names.size())) return std::string();
  return ds->names[static_cast<size_t>(var - 1)];
}

bool ds_variable_numeric(vm::DataSet* ds, int var) {
  if (!checked(ds) || var < 1 || var > static_cast<int>(ds->cols.size())) return false;
  return ds->table->cols[ds->cols[static_cast<size_t>(var - 1)]].numeric;
}

int ds_variable_find(vm::DataSet* ds, const std::string& name) {
  return f_var_find(ds, name.data(), static_cast<int>(name.size()));
}

long long ds_observation_count(vm::DataSet* ds) { return checked(ds) ? ds->table->nobs : 0; }

std::string ds_display_name(vm::DataSet* ds) { return ds ? ds->display : std::string(); }

bool ds_require_numeric(vm::DataSet* ds, int var, int line) {
  if (!checked(ds) || ds_variable_numeric(ds, var)) return true;
  report(20, {ds_variable_name(ds, var), ds->display, std::to_string(line)});
  return false;
}

void ds_set_by(vm::DataSet* ds, const std::vector<int>& vars, const std::vector<bool>& descending,
               bool notsorted) {
  if (!checked(ds)) return;
  ds->by_vars.clear();
  ds->by_desc.clear();
  for (size_t k = 0; k < vars.size(); ++k) {
    if (vars[k] < 1 || vars[k] > static_cast<int>(ds->cols.size())) continue;
    ds->by_vars.push_back(vars[k] - 1);
    ds->by_desc.push_back(k < descending.size() && descending[k]);
  }
  ds->notsorted = notsorted;
  ds->match_for = nullptr;
  f_open_read(ds);
}

bool ds_current_by_group(long long* serial, std::string* line) {
  const CurrentGroup& g = current_group();
  if (serial) *serial = g.serial;
  if (line) *line = g.valid ? g.line : std::string();
  return g.valid;
}

bool ds_name_from_text(const std::string& text, DsName* name) {
  *name = DsName{};
  if (text.empty()) return false;
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    name->path = text.substr(1, text.size() - 2);
    return !name->path.empty();
  }
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    name->member = text;
  } else {
    name->library = upper(text.substr(0, dot));
    name->member = text.substr(dot + 1);
  }
  return !name->member.empty();
}

}  // namespace vmh
