// Input data sets: opening them for the step (read into memory once and
// shared between handles of one file), KEEP=, DROP= and RENAME=, variable
// descriptors, bindings and the read cursor.
#include <algorithm>
#include <cstring>
#include <set>

#include "runtime/core/report_hooks.h"
#include "runtime/dataset/service_state.h"
#include "runtime/dataset/shard_hooks.h"

namespace vmh::dsi {

using vmh::ds::DsError;
using vmh::ds::report;

namespace {

// Fills one descriptor for each kept variable, in the order of ds->cols. Descriptors point into
// ds->padded and into the table's label strings rather than owning text, so padded gets its full
// size before the loop; growing it afterwards could leave d.name dangling. ds->table has to stay
// held for as long as the descriptors are used.
void build_descriptors(DataSet* ds) {
  size_t n = ds->cols.size();
  ds->padded.assign(n, std::string());
  ds->desc.assign(n, VariableDescriptor{});
  for (size_t v = 0; v < n; ++v) {
    const Column& c = ds->table->cols[ds->cols[v]];
    std::string& p = ds->padded[v];
    p = ds->names[v];
    // The name is blank-filled to 32 bytes while name_len keeps the unpadded size: "age" becomes
    // 32 bytes with a name_len of 3.
    p.resize(32, ' ');
    VariableDescriptor& d = ds->desc[v];
    std::memcpy(d.tag, "NAME", 4);
    d.name = p.data();
    d.name_len = static_cast<uint16_t>(ds->names[v].size());
    d.label = c.label.c_str();
    // The length field has 16 bits, so a label of 70000 bytes is given as 65535 instead of
    // wrapping round to 4464.
    d.label_len = static_cast<uint16_t>(std::min<size_t>(c.label.size(), 65535));
    d.type = c.numeric ? vm::kNumeric : vm::kCharacter;
    d.length = c.length;
    d.attr28 = static_cast<int32_t>(v + 1);
    d.ptr120 = intern_format(c.format);
  }
}

// KEEP=, DROP= and RENAME= on an input data set.
bool apply_input_options(DataSet* ds, std::string* error) {
  // All three options look names up among the table's own columns, so KEEP= and DROP= take the
  // names from before RENAME=. With a renamed to b, KEEP=a yields the variable b, while KEEP=b
  // fails unless the table has a b of its own.
  const Table& t = *ds->table;
  auto find = [&](const std::string& n) {
    for (size_t j = 0; j < t.cols.size(); ++j)
      if (equal_ignoring_case(t.cols[j].name, n)) return static_cast<int>(j);
    return -1;
  };
  // Without KEEP= each column starts as kept, with it each starts as dropped. DROP= is applied
  // afterwards, so a name given in both lists is dropped.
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
  // New names go into a copy because the table may be shared with other handles of the same file.
  std::vector<std::string> names(t.cols.size());
  for (size_t j = 0; j < t.cols.size(); ++j) names[j] = t.cols[j].name;
  // Each source name is sought in the table, not among the names changed so far, so a=b with b=a
  // swaps the two names.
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
  // Names must differ when upper-cased, but just among kept columns: renaming a to B fails while b
  // is kept and works once b is dropped.
  std::set<std::string> seen;
  for (size_t j = 0; j < t.cols.size(); ++j) {
    if (!keep[j]) continue;
    if (!seen.insert(upper(names[j])).second) {
      fail_text(error, 19, {ds->display, names[j]});
      return false;
    }
    // cols leads from a variable of this handle to a table column. Columns x, y, z with DROP=y
    // give {0, 2}, so variable 2 is z.
    ds->cols.push_back(static_cast<int>(j));
    ds->names.push_back(names[j]);
  }
  return true;
}

}  // namespace

int f_var_count(DataSet* ds) { return ds && !ds->output ? static_cast<int>(ds->cols.size()) : 0; }

// Returns a position counted from 1 among the kept variables, with 0 for no match or an unusable
// argument.
int f_var_find(DataSet* ds, const char* name, int len) {
  if (!checked(ds) || !name || len <= 0) return 0;
  // Trailing blanks and NULs are cut off, so a padded "AGE     " of length 8 finds the column age.
  std::string_view n(name, static_cast<size_t>(len));
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.remove_suffix(1);
  for (size_t v = 0; v < ds->names.size(); ++v)
    if (equal_ignoring_case(ds->names[v], n)) return static_cast<int>(v + 1);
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
      // The result is a 2-byte length followed by the text, without a terminator. A 12-byte name
      // with out_size 10 stores 8 bytes and returns 8. Without a usable buffer nothing is written
      // and the full length is returned.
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

// Sets the cursor to the whole table: rows from gbegin up to but not including gend, pos the next
// row to read, cur the row last read. A cur of -1 means no current row, and f_fetch then refuses.
int f_open_read(DataSet* ds) {
  if (!checked(ds)) return 1;
  ds->started = false;
  ds->gbegin = 0;
  ds->gend = ds->table->nobs;
  ds->pos = 0;
  ds->cur = -1;
  return 0;
}

// The registry owns the binding and the caller gets a plain pointer. nvars just reserves room;
// f_bind_var may add more or fewer slots.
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
  // The slot stores the table column, so f_fetch needs no further mapping. The buffer remains the
  // caller's and must outlive the fetches that write to it.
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

// Copies the current row into the bound buffers without moving the cursor, so several bindings can
// fetch one row. It needs a successful f_read_next first.
int f_fetch(Binding* b) {
  if (!b || b->ds->cur < 0) return 1;
  const Table& t = *b->ds->table;
  int64_t r = b->ds->cur;
  for (const auto& s : b->slots) {
    const Column& c = t.cols[s.col];
    if (c.numeric) {
      double v = c.num.at(r);
      // At most 8 bytes are copied, the size of a double; in a longer buffer the rest is left as
      // it was.
      std::memcpy(s.buf, &v, static_cast<size_t>(std::min(s.length, 8)));
    } else {
      std::string_view v = c.text.at(r);
      // Text is cut or blank-filled to the slot's length: "abc" becomes "ab" in 2 bytes and "abc"
      // plus two blanks in 5.
      size_t n = std::min(v.size(), static_cast<size_t>(s.length));
      std::memcpy(s.buf, v.data(), n);
      std::memset(s.buf + n, ' ', static_cast<size_t>(s.length) - n);
    }
  }
  return 0;
}

// The end of the data is not an error: it returns 0 with a null record. Otherwise the record is
// the data set pointer itself, a non-null mark, and the values come through f_fetch. With gend 2,
// three calls after opening set cur to 0, 1 and -1.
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

const VariableDescriptor* f_var_desc_get(DataSet* ds, int var) {
  if (!checked(ds) || var < 1 || var > static_cast<int>(ds->desc.size())) return nullptr;
  return &ds->desc[static_cast<size_t>(var - 1)];
}

}  // namespace vmh::dsi

namespace vmh {

using namespace vmh::dsi;

// The set enters the registry as the last step, so on any earlier failure the unique_ptr frees the
// half-built set and the caller gets null.
vm::DataSet* open_input(const DsName& name, const DsOptions& opts, std::string* error) {
  ensure_hooks();
  auto ds = std::make_unique<DataSet>();
  if (!resolve(name, false, &ds->file, &ds->sidecar, &ds->display, error)) return nullptr;
  if (dataset_sharded() && !dataset_shard_hooks().input_opened(ds->display, ds->file, error))
    return nullptr;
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
  // The canonical path lets two spellings of one file share a table; if it cannot be had, the path
  // as resolved serves as the key.
  fs::path canon = fs::weakly_canonical(ds->file, ec);
  std::string key = ec ? ds->file.string() : canon.string();
  // The same file read with another delimiter or decimal mark is another table.
  if (opts.delimiter || opts.decimal) {
    // A path cannot contain a NUL, so these suffixes cannot be mistaken for part of a file name.
    key.push_back('\0');
    key.push_back(opts.delimiter);
    key.push_back(opts.decimal);
  }
  // This shard's share of the file, when a split file gives one: another
  // table than the whole file's, which a SCORE set of the same file reads.
  InputPart part;
  int parted = 0;
  if (dataset_sharded() && dataset_shard_hooks().input_part) {
    parted = dataset_shard_hooks().input_part(ds->display, ds->file, opts.delimiter, opts.decimal,
                                              &part, error);
    // Negative means failure, zero the whole file, and positive a share whose range goes into the
    // key.
    if (parted < 0) return nullptr;
    if (parted > 0)
      key += std::string(1, '\0') + "part " + std::to_string(part.range.begin) + "-" +
             std::to_string(part.range.end);
  }
  const bool splitting = static_cast<bool>(dataset_shard_hooks().groups_found);
  // The registry holds tables weakly: a table lives while some handle uses it, and a later open
  // after that reads the file again.
  std::shared_ptr<Table> t = reg().tables[key].lock();
  if (!t) {
    t = std::make_shared<Table>();
    DsError err;
    if (splitting) t->places = std::make_shared<vmh::ds::RecordPlaces>();
    // A shard takes the input's checksum from the bytes the reader reads.
    vmh::ds::ByteSink sink;
    if (dataset_sharded() && dataset_shard_hooks().input_bytes)
      sink = dataset_shard_hooks().input_bytes(ds->file);
    const bool read =
        vmh::ds::read_table(ds->file, ds->sidecar, ds->display, t.get(), &err, opts.delimiter,
                            opts.decimal, parted > 0 ? &part.range : nullptr, t->places.get(),
                            splitting ? &t->shapes : nullptr, sink ? &sink : nullptr);
    if (dataset_sharded() && dataset_shard_hooks().input_read)
      dataset_shard_hooks().input_read(ds->file);
    if (!read) {
      fail_text(error, err.number, err.args);
      return nullptr;
    }
    if (parted > 0) {
      t->first_obs = part.first_obs;
      t->whole_nobs = part.whole_nobs;
      t->whole_groups = part.whole_groups;
      std::vector<std::string> first, last;
      for (int c : part.by_columns) {
        // The first BY column outside the table ends the list, so columns {0, 9, 1} in a table of
        // three compare column 0 alone. A part without rows has no first or last value to give.
        if (c < 0 || c >= static_cast<int>(t->cols.size())) break;
        if (t->nobs == 0) continue;
        first.push_back(vmh::by_value_text(t->cols[c], 0));
        last.push_back(vmh::by_value_text(t->cols[c], t->nobs - 1));
      }
      if (!dataset_shard_hooks().part_read(ds->display, ds->file, part, t->nobs, first, last,
                                           error))
        return nullptr;
    }
    // The table is stored after the part has been accepted, so a refused one is never shared. The
    // report is made once for each read, not for each handle.
    reg().tables[key] = t;
    report_data_set(false, ds->display, ds->file.string());
  }
  ds->table = t;
  // Order matters: the options fill cols and names, from which the descriptors are then built.
  if (!apply_input_options(ds.get(), error)) return nullptr;
  build_descriptors(ds.get());
  f_open_read(ds.get());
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

std::string ds_display_name(vm::DataSet* ds) { return ds ? ds->display : std::string(); }

// Tells why a variable is character, as the end of a message; numeric variables give an empty
// string. A first_text_line of 0 stands for a type declared by the sidecar, otherwise the line and
// its value are quoted.
std::string ds_variable_text_origin(vm::DataSet* ds, int var) {
  if (!checked(ds) || var < 1 || var > static_cast<int>(ds->cols.size())) return std::string();
  const ds::Column& c = ds->table->cols[ds->cols[static_cast<size_t>(var - 1)]];
  if (c.numeric) return std::string();
  if (c.first_text_line == 0) return "its sidecar declares it character";
  return "the value \"" + c.first_text + "\" on line " + std::to_string(c.first_text_line) +
         " of " + ds->file.string() + " is not a number";
}

// False means that the variable is not numeric and report 20 has been made. A set that checked()
// refuses yields true, with no report from here.
bool ds_require_numeric(vm::DataSet* ds, int var, int line) {
  if (!checked(ds) || ds_variable_numeric(ds, var)) return true;
  report(20, {ds_variable_name(ds, var), ds->display, ds_variable_text_origin(ds, var),
              std::to_string(line)});
  return false;
}

}  // namespace vmh
