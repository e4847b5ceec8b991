// BY groups of an input data set (runs of equal BY values, checked for their
// order) and the matching of a SCORE data set's groups to the DATA= set's.
#include <cstring>

#include "runtime/core/host_core.h"
#include "runtime/core/progress.h"
#include "runtime/dataset/service_state.h"
#include "runtime/dataset/shard_hooks.h"

namespace vmh::dsi {

using vmh::ds::report;

namespace {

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

// The BY values of row r, as a split file records them.
std::vector<std::string> by_values(const DataSet* ds, int64_t r) {
  std::vector<std::string> v;
  for (int b : ds->by_vars) v.push_back(by_value_text(ds->table->cols[ds->cols[b]], r));
  return v;
}

// Hands the BY groups of a DATA= set to a run that splits its inputs.
void report_groups(const DataSet* ds) {
  GroupsFound f;
  f.display = ds->display;
  f.file = ds->file;
  f.delimiter = ds->opts.delimiter;
  f.decimal = ds->opts.decimal;
  for (int b : ds->by_vars) {
    f.by_columns.push_back(ds->cols[b]);
    f.by_names.push_back(ds->names[b]);
  }
  f.table = ds->table.get();
  const int64_t n = ds->table->nobs;
  if (n > 0) f.starts.push_back(0);
  for (int64_t r = 1; r < n && !ds->by_vars.empty(); ++r) {
    const int c = compare_by(ds, r - 1, r);
    if (c > 0 && !ds->notsorted) f.sorted = false;
    if (c != 0) f.starts.push_back(r);
  }
  f.values = [ds](int64_t r) { return by_values(ds, r); };
  dataset_shard_hooks().groups_found(f);
}

// The number of runs of equal BY values (1 without BY variables) that this
// run fits: in a sharded run, those of the shard's range. A table that holds
// a part of its file places its groups by their observation numbers in the
// whole file.
int64_t count_groups(const DataSet* ds) {
  const Table& t = *ds->table;
  const int64_t n = t.nobs;
  const int64_t whole = t.whole_nobs >= 0 ? t.whole_nobs : n;
  if (dataset_shard_hooks().groups_found) report_groups(ds);
  auto ours = [&](int64_t first) {
    return !dataset_sharded() || dataset_shard_hooks().group_place(t.first_obs + first, whole) == 0;
  };
  auto counted = [&](int64_t all) {
    if (dataset_sharded())
      dataset_shard_hooks().groups_counted(ds->display, whole,
                                           t.whole_groups >= 0 ? t.whole_groups : all);
  };
  if (n == 0) {
    counted(0);
    return 0;
  }
  if (ds->by_vars.empty()) {
    counted(1);
    return ours(0) ? 1 : 0;
  }
  int64_t runs = ours(0) ? 1 : 0, all = 1;
  for (int64_t r = 1; r < n; ++r)
    if (compare_by(ds, r - 1, r) != 0) {
      ++all;
      if (ours(r)) ++runs;
    }
  counted(all);
  return runs;
}

}  // namespace

namespace {

// Moves to the next BY group, checking the order of the groups. 0 at the end.
int advance_group(DataSet* ds) {
  int64_t n = ds->table->nobs;
  if (!ds->started) {
    ds->started = true;
    ds->gbegin = 0;
    ds->groups_seen = 0;
    ds->groups_total = count_groups(ds);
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
      report(21, {ds->display, by_list(ds), std::to_string(ds->table->first_obs + ds->gbegin + 1)});
      session().step_failed_by_host = true;
      session().step_host_code = vmh::kRcDataSetFailure;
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
  return 1;
}

}  // namespace

// In a sharded run the groups before the shard's range are passed over (their
// order still checked) and the step ends after its last group.
int f_by_next(DataSet* ds) {
  if (!checked(ds)) return 0;
  const bool first = !ds->started;
  for (;;) {
    if (!advance_group(ds)) {
      if (first && dataset_sharded()) dataset_shard_hooks().note_no_groups();
      return 0;
    }
    if (!dataset_sharded()) break;
    const Table& t = *ds->table;
    const int place = dataset_shard_hooks().group_place(t.first_obs + ds->gbegin,
                                                        t.whole_nobs >= 0 ? t.whole_nobs : t.nobs);
    if (place == 0) break;
    if (place > 0) {
      ds->gbegin = ds->gend = ds->pos = ds->table->nobs;
      ds->cur = -1;
      if (first) dataset_shard_hooks().note_no_groups();
      return 0;
    }
  }
  progress_group(++ds->groups_seen, ds->groups_total, !ds->by_vars.empty(), &ds->names);
  CurrentGroup& g = current_group();
  ++g.serial;
  ++g.reached;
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

int64_t f_group_mark(DataSet* ds) {
  if (!checked(ds)) return -1;
  const CurrentGroup& g = current_group();
  auto& marks = reg().marks;
  marks.push_back(GroupMark{ds, ds->started, ds->gbegin, ds->gend, g.serial, g.valid, g.line});
  return static_cast<int64_t>(marks.size()) - 1;
}

int f_group_seek(DataSet* ds, int64_t mark) {
  auto& marks = reg().marks;
  if (!checked(ds) || mark < 0 || mark >= static_cast<int64_t>(marks.size())) return 1;
  const GroupMark& m = marks[static_cast<size_t>(mark)];
  if (m.ds != ds) return 1;
  ds->started = m.started;
  ds->gbegin = m.gbegin;
  ds->gend = m.gend;
  ds->pos = m.gbegin;
  ds->cur = -1;
  CurrentGroup& g = current_group();
  g.serial = m.serial;
  g.valid = m.valid;
  g.line = m.line;
  return 0;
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

namespace {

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

}  // namespace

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

}  // namespace vmh::dsi

namespace vmh {

using namespace vmh::dsi;

std::string by_value_text(const ds::Column& c, int64_t row) {
  if (!c.numeric) return std::string(c.text.at(row));
  const double v = c.num.at(row);
  std::string s;
  if (!ds::is_missing(v)) {
    ds::append_number(&s, v);
    return s;
  }
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  static const char* kDigits = "0123456789abcdef";
  s = ".";
  for (int k = 60; k >= 0; k -= 4) s.push_back(kDigits[(bits >> k) & 15]);
  return s;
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

}  // namespace vmh
