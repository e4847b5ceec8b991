// Internal state of the host's data set service, shared by its parts: the
// handles of the current step, their BY cursors and the output definitions.
// Only runtime/dataset includes this.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/session.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/dataset/replace.h"
#include "runtime/dataset/table.h"

namespace vm {

namespace fs = std::filesystem;
using vmh::ds::Table;

struct OutVar {
  std::string name, label, format;
  bool numeric = true;
  int length = 8;
  const char* buffer = nullptr;  // module buffer, or null for a copied variable
  DataSet* src = nullptr;        // source of a copied variable
  int src_col = -1;
  bool replaced = false;  // defined again later: that definition is the one written
};

struct DataSet {
  bool output = false;
  std::string display;  // "LIB.MEMBER", or the quoted path
  fs::path file, sidecar;
  fs::path target;  // output: the file, made absolute, to find it named twice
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
  int64_t groups_seen = 0;       // groups reached, for the progress line
  int64_t groups_total = 0;      // groups of the data set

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
  std::unordered_map<std::string, size_t> index;  // upper-case name -> its live entry of vars
  std::vector<int> order;                         // variables written, after KEEP= and DROP=
  std::vector<std::string> final_names;
  bool created = false, closed = false, failed = false;
  bool pending = false;  // closed and complete; replaces the target at the step end
  std::FILE* fp = nullptr;
  fs::path tmp;
  fs::path side_tmp;
  std::vector<char> iobuf;
  vmh::ds::FileStamp stamp;  // size and checksum of what was written
  std::string line;
  int64_t nobs = 0;
};

}  // namespace vm

namespace vmh::dsi {

namespace fs = std::filesystem;
using vm::Binding;
using vm::DataSet;
using vm::OutDefinition;
using vm::OutVar;
using vm::VariableDescriptor;
using vmh::ds::Column;
using vmh::ds::Table;

// A BY group saved by ds_group_mark: the handle's cursor and the current
// group as ds_by_next left it.
struct GroupMark {
  const DataSet* ds;
  bool started;
  int64_t gbegin, gend;
  long long serial;
  bool valid;
  std::string line;
};

// Everything the current step opened; dropped at the step end.
struct Registry {
  std::vector<GroupMark> marks;
  std::vector<std::unique_ptr<DataSet>> sets;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::unique_ptr<OutDefinition>> defs;
  std::map<std::string, std::weak_ptr<Table>> tables;
};
Registry& reg();

// The BY group last reached by ds_by_next, for the output's BY lines.
struct CurrentGroup {
  long long serial = 0;
  long long reached = 0;  // groups reached in this step
  bool valid = false;
  std::string line;
};
CurrentGroup& current_group();

// Installs the step-end hooks of the service once.
void ensure_hooks();

// An input handle, or null for an output handle or none.
inline DataSet* checked(DataSet* ds) { return ds && !ds->output && ds->table ? ds : nullptr; }

std::string lower(std::string s);
// Logs message (210, number) and stores its text in *error when given.
std::string fail_text(std::string* error, int number, const std::vector<std::string>& args);
// Where a data set name lives: its CSV file, its sidecar and the name shown.
bool resolve(const DsName& name, bool output, fs::path* file, fs::path* sidecar,
             std::string* display, std::string* error);
// A format text handed out through descriptors, kept for the whole run.
const char* intern_format(const std::string& f);
bool is_interned_format(const void* p);

// Input (input.cpp).
int f_var_count(DataSet* ds);
int f_var_find(DataSet* ds, const char* name, int len);
int64_t f_attr_get(DataSet* ds, int code, void* out, int out_size);
int f_open_read(DataSet* ds);
Binding* f_bind_create(DataSet* ds, int nvars);
int f_bind_var(Binding* b, int var, int, void* buffer, int length, int, int, int);
int f_bind_open(Binding* b);
int f_bind_close(Binding* b);
int f_fetch(Binding* b);
int f_read_next(DataSet* ds, void** record);
void f_read_failed(DataSet* ds, int status, int what);
int f_rewind_group(DataSet* ds, int);
const VariableDescriptor* f_var_desc_get(DataSet* ds, int var);

// BY groups and SCORE matching (by_groups.cpp).
int f_by_next(DataSet* ds);
int f_check_score_data(DataSet* data, DataSet* score);
int f_match_by_group(DataSet* data, DataSet* score);
int64_t f_group_mark(DataSet* ds);
int f_group_seek(DataSet* ds, int64_t mark);

// Output data sets (output.cpp).
OutDefinition* f_out_define(DataSet* out, int nvars, int);
int f_out_add_var(OutDefinition* def, const VariableDescriptor* desc, int, void* buffer, int length,
                  int, int);
int f_out_copy_vars(OutDefinition* def, DataSet* src, int first, int count, int);
int f_out_create(OutDefinition* def);
int f_write(OutDefinition* def);
int f_out_obs(DataSet* out);
int f_out_close(OutDefinition* def);
// At the step end: replaces the targets of the closed outputs, or discards
// them when the step failed.
void finish_outputs(bool failed);
// Removes the temporary files of an output not replaced.
void discard(OutDefinition* d);

}  // namespace vmh::dsi
