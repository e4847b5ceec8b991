// The host's data set service: the registry of the step's handles, the
// step-end hooks and the family tables the module reaches them through. The
// parts live beside it: input.cpp (handles, descriptors, reading),
// by_groups.cpp (BY groups, SCORE matching) and output.cpp (output data sets).
#include <set>
#include <unordered_set>

#include "runtime/core/groups.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/dataset/service_state.h"
#include "runtime/dataset/shard_hooks.h"

namespace vmh::dsi {

using vmh::ds::report;

Registry& reg() {
  static Registry r;
  return r;
}

CurrentGroup& current_group() {
  static CurrentGroup g;
  return g;
}

namespace {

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

void drop_step_data() {
  Registry& r = reg();
  for (auto& d : r.defs)
    if (!d->closed) discard(d.get());
  r.defs.clear();
  r.bindings.clear();
  r.sets.clear();
  r.tables.clear();
  r.marks.clear();
  current_group().valid = false;
  current_group().line.clear();
  current_group().reached = 0;
}

}  // namespace

const char* intern_format(const std::string& f) {
  if (f.empty()) return nullptr;
  const char* p = format_texts().insert(f).first->c_str();
  format_ptrs().insert(p);
  return p;
}

bool is_interned_format(const void* p) { return p && format_ptrs().count(p) > 0; }

void ensure_hooks() {
  static bool done = false;
  if (done) return;
  done = true;
  set_group_source(GroupSource{
      [](long long* serial, std::string* line) { return ds_current_by_group(serial, line); },
      [] { return current_group().reached; }});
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

namespace {

// The folder of a data set exists and is a folder; else the error is given.
bool folder_exists(const fs::path& folder, const std::string& display, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (fs::exists(folder, ec))
    fail_text(error, 37, {display, folder.string()});
  else
    fail_text(error, 29, {display, folder.string()});
  return false;
}

}  // namespace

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
    if (!folder_exists(folder, *display, error)) return false;
    *file = folder / (lower(name.member) + ".csv");
    *sidecar = folder / (lower(name.member) + ".schema.json");
  }
  if (output) {
    std::error_code ec;
    fs::path folder = file->parent_path();
    if (folder.empty()) folder = ".";
    if (!folder_exists(folder, *display, error)) return false;
    if (fs::is_directory(*file, ec)) {
      fail_text(error, 3, {*display, file->string()});
      return false;
    }
    // Only regular files are replaced: OUT= naming a device or a FIFO must
    // never turn it into a file, whoever runs the program.
    for (const fs::path* p : {file, sidecar}) {
      std::string what = vmh::ds::not_replaceable(*p);
      if (!what.empty()) {
        fail_text(error, 35, {*display, p->string(), what});
        return false;
      }
    }
  }
  return true;
}

}  // namespace vmh::dsi

namespace vmh {

using namespace vmh::dsi;

const vm::DataSetFamily* dataset_family() {
  ensure_hooks();
  static const vm::DataSetFamily fam = {
      f_var_count,   f_var_find,         f_attr_get,       f_open_read,
      f_bind_create, f_bind_var,         f_bind_open,      f_bind_close,
      f_fetch,       f_read_next,        f_read_failed,    f_rewind_group,
      f_by_next,     f_check_score_data, f_match_by_group, f_out_define,
      f_out_add_var, f_out_copy_vars,    f_out_create,     f_write,
      f_out_obs,     f_out_close,        f_group_mark,     f_group_seek,
  };
  return &fam;
}

const vm::DescriptorFamily* descriptor_family() {
  static const vm::DescriptorFamily fam = {f_var_desc_get};
  return &fam;
}

DataSetShardHooks& dataset_shard_hooks() {
  static DataSetShardHooks hooks;
  return hooks;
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
