// Output data sets: the module defines, creates, writes and closes them; each
// goes to a temporary file in the target's folder and replaces the target,
// with its sidecar, when the module has closed it and the step ends without
// failing. Whatever is still open, or closed by a step that fails, is
// discarded.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "runtime/core/host_core.h"
#include "runtime/core/report_hooks.h"
#include "runtime/dataset/replace.h"
#include "runtime/dataset/service_state.h"
#include "runtime/dataset/shard_hooks.h"

namespace vmh::dsi {

using vmh::ds::report;

// Drops the temporary files and leaves the target alone. The stream is closed before its file is
// removed, and fp is cleared so that a repeated call does not close it twice.
void discard(OutDefinition* d) {
  if (d->fp) {
    std::fclose(d->fp);
    d->fp = nullptr;
  }
  vmh::ds::remove_temp(d->tmp);
  d->tmp.clear();
  vmh::ds::remove_temp(d->side_tmp);
  d->side_tmp.clear();
  d->pending = false;
}

void commit(OutDefinition* def);

// At the step end: the data sets the step closed replace their previous
// versions only when the step did not fail, so a failing step (a fit that
// could not be made, for instance) never damages them, even when OUT= names
// the DATA= set itself.
void finish_outputs(bool failed) {
  for (auto& d : reg().defs) {
    if (d->pending && !failed) {
      commit(d.get());
    } else if (failed && !d->failed && (d->pending || (d->created && !d->closed))) {
      // Complete or cut short by the error (a step that stops between its
      // groups never closes its outputs), it keeps the previous version; one
      // that failed itself has said so already.
      discard(d.get());
      report(30, {d->out->display});
    }
  }
}

// ---- output data sets -------------------------------------------------------

OutDefinition* f_out_define(DataSet* out, int nvars, int) {
  // The registry owns the definition until the step ends; out->def lets f_out_obs find its state
  // from the data set handle.
  if (!out || !out->output) return nullptr;
  auto d = std::make_unique<OutDefinition>();
  d->out = out;
  d->vars.reserve(static_cast<size_t>(std::max(nvars, 0)));
  OutDefinition* p = d.get();
  out->def = p;
  reg().defs.push_back(std::move(d));
  return p;
}

// Turns a fixed-width field into a string: it ends at the first NUL or at len, then loses its
// trailing blanks. Leading blanks stay.
std::string trimmed(const char* s, int len) {
  if (!s || len <= 0) return std::string();
  std::string_view v(s, static_cast<size_t>(len));
  size_t nul = v.find('\0');
  if (nul != std::string_view::npos) v = v.substr(0, nul);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

// A variable defined twice replaces the earlier definition, so that the file
// never has two columns of one name (it could not be read back). Names are
// found by an index, so that defining n variables takes time in proportion
// to n (a scan of the earlier ones made 100,000 columns take 8.5 s).
void add_out_var(OutDefinition* def, OutVar v) {
  auto [it, fresh] = def->index.try_emplace(upper(v.name), def->vars.size());
  if (!fresh) {
    report(24, {def->out->display, v.name});
    def->vars[it->second].replaced = true;
    it->second = def->vars.size();
  }
  def->vars.push_back(std::move(v));
}

int f_out_add_var(OutDefinition* def, const VariableDescriptor* desc, int, void* buffer, int length,
                  int, int) {
  // Once f_out_create has run, the column order and the header line are fixed, so no further
  // variables are accepted.
  if (!def || def->created || !desc || !buffer || length <= 0) return 1;
  OutVar v;
  v.name = trimmed(desc->name, desc->name_len);
  if (!vmh::ds::valid_name(v.name)) return 1;
  v.label = trimmed(desc->label, desc->label_len);
  v.numeric = desc->type != vm::kCharacter;
  // f_write always copies 8 bytes for a numeric variable, whatever length was given.
  v.length = v.numeric ? 8 : length;
  // ptr120 is an untyped pointer, so it is read as text only when intern_format handed it out;
  // otherwise the variable has no format.
  if (desc->ptr120 && is_interned_format(desc->ptr120))
    v.format = static_cast<const char*>(desc->ptr120);
  // Only the address is kept. f_write reads the value at each observation, so the buffer must
  // outlive the last write.
  v.buffer = static_cast<const char*>(buffer);
  add_out_var(def, std::move(v));
  return 0;
}

// Here first counts from 0, unlike the variable numbers elsewhere: first 1 and count 2 copy
// variables 2 and 3. No values are copied yet; f_write takes them from the observation src is on
// at that moment.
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
    // The column number in the shared table, not the handle's variable number, because f_write
    // reads the table directly.
    v.src_col = src->cols[k];
    add_out_var(def, std::move(v));
  }
  return 0;
}

char delimiter(const DataSet* out) { return delimiter_for(out->opts.delimiter, out->opts.decimal); }
char decimal(const DataSet* out) { return out->opts.decimal ? out->opts.decimal : '.'; }

void out_failed(OutDefinition* def) {
  def->failed = true;
  discard(def);
  session().step_failed_by_host = true;
  session().step_host_code = vmh::kRcDataSetFailure;
}

int f_out_create(OutDefinition* def) {
  if (!def || def->created) return 1;
  DataSet* out = def->out;
  const DsOptions& o = out->opts;
  std::vector<bool> keep(def->vars.size(), o.keep.empty());
  for (size_t i = 0; i < def->vars.size(); ++i)
    if (def->vars[i].replaced) keep[i] = false;
  auto find = [&](const std::string& n) {
    auto it = def->index.find(upper(n));
    return it == def->index.end() ? -1 : static_cast<int>(it->second);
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
  std::unordered_set<std::string> seen;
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
  // A file without columns has no header a reader could take.
  if (def->order.empty()) {
    report(39, {out->display});
    out_failed(def);
    return 1;
  }
  vmh::ds::remove_stale_temps(out->file);
  vmh::ds::remove_stale_temps(out->sidecar);
  int fd = vmh::ds::create_temp(out->file, &def->tmp);
  if (fd < 0) {
    report(22, {out->display, out->file.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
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
    if (k) def->line.push_back(delimiter(out));
    def->line += def->final_names[k];
  }
  def->line.push_back('\n');
  def->stamp.add(def->line.data(), def->line.size());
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
  const char delim = delimiter(def->out), mark = decimal(def->out);
  bool first = true;
  for (int i : def->order) {
    const OutVar& v = def->vars[i];
    if (!first) line.push_back(delim);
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
      if (!vmh::ds::is_missing(x)) vmh::ds::append_number(&line, x, mark);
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
      vmh::ds::append_text_field(&line, s, delim);
    }
  }
  // A data set of one variable writes a missing value as "." and an empty
  // text as "": a blank line would read back as no observation.
  if (line.empty())
    line = def->vars[def->order[0]].numeric ? std::string(".") : std::string("\"\"");
  line.push_back('\n');
  def->stamp.add(line.data(), line.size());
  if (std::fwrite(line.data(), 1, line.size(), def->fp) != line.size()) {
    report(23, {def->out->display, def->tmp.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  ++def->nobs;
  return 0;
}

// Returns a status, not a count: 0 while the definition has not failed, 1 otherwise.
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
  // The data reach the disk before a rename can make them visible.
  std::string why;
  bool ok = std::fflush(def->fp) == 0 && !std::ferror(def->fp);
  if (!ok) why = std::strerror(errno);
  if (ok) ok = vmh::ds::sync_fd(fileno(def->fp), &why);
  if (std::fclose(def->fp) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  def->fp = nullptr;
  if (!ok) {
    report(23, {out->display, def->tmp.string(), why});
    out_failed(def);
    return 1;
  }
  std::vector<vmh::ds::SidecarVar> sv;
  for (size_t k = 0; k < def->order.size(); ++k) {
    const OutVar& v = def->vars[def->order[k]];
    sv.push_back({def->final_names[k], v.label, v.format, v.numeric, v.length});
  }
  std::string text = vmh::ds::sidecar_text(out->opts.has_label ? out->opts.label : std::string(),
                                           sv, &def->stamp, delimiter(out), decimal(out));
  fs::path side_tmp = def->tmp;
  side_tmp += ".schema";
  int fd = vmh::ds::create_temp_named(side_tmp, vmh::ds::mode_for(out->sidecar));
  if (fd < 0) {
    report(23, {out->display, out->sidecar.string(), std::strerror(errno)});
    out_failed(def);
    return 1;
  }
  def->side_tmp = side_tmp;
  ok = vmh::ds::write_all_synced(fd, text, &why);
  if (::close(fd) != 0 && ok) {
    ok = false;
    why = std::strerror(errno);
  }
  if (!ok) {
    report(23, {out->display, out->sidecar.string(), why});
    out_failed(def);
    return 1;
  }
  def->pending = true;
  return 0;
}

void commit(OutDefinition* def) {
  DataSet* out = def->out;
  def->pending = false;
  std::string path, why;
  if (!vmh::ds::replace_pair(def->tmp, out->file, def->side_tmp, out->sidecar, &path, &why)) {
    report(23, {out->display, path, why});
    out_failed(def);
    return;
  }
  def->tmp.clear();
  def->side_tmp.clear();
  // The report names the target a shard's part is joined into.
  const fs::path named =
      dataset_sharded() ? dataset_shard_hooks().output_written(out->file) : out->file;
  out->written_obs = def->nobs;
  session().last_written = out->display;
  report_data_set(true, out->display, named.string());
  report(27, {out->display, std::to_string(def->nobs), std::to_string(def->order.size()),
              out->file.string()});
}

}  // namespace vmh::dsi

namespace vmh {

using namespace vmh::dsi;

vm::DataSet* open_output(const DsName& name, const DsOptions& opts, std::string* error) {
  ensure_hooks();
  auto ds = std::make_unique<DataSet>();
  ds->output = true;
  if (!resolve(name, true, &ds->file, &ds->sidecar, &ds->display, error)) return nullptr;
  if (dataset_sharded())
    dataset_shard_hooks().redirect_output(ds->display, &ds->file, &ds->sidecar);
  // Two outputs of one step replacing the same file would keep only one of
  // them, silently.
  std::error_code ec;
  fs::path target = fs::weakly_canonical(ds->file, ec);
  if (ec) target = fs::absolute(ds->file, ec);
  for (const auto& other : reg().sets) {
    if (!other->output || other->target != target) continue;
    fail_text(error, 36, {ds->display});
    return nullptr;
  }
  ds->target = target;
  ds->opts = opts;
  DataSet* p = ds.get();
  reg().sets.push_back(std::move(ds));
  return p;
}

}  // namespace vmh
