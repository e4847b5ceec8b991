// Host-side entry points of the data set service used by the parse engine and
// the command: opening data sets named in a program and describing their
// variables. The module reaches data sets only through the service table.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

namespace vmh {

// A data set reference as written in a program.
struct DsName {
  std::string library;  // upper case; empty for a one-level name (WORK)
  std::string member;   // as written; stored lower case on disk
  std::string path;     // a quoted file name, used instead of library.member
};

// Data set options in parentheses after a name.
struct DsOptions {
  std::vector<std::string> keep, drop;
  std::vector<std::pair<std::string, std::string>> rename;  // old, new
  std::string label;
  bool has_label = false;
};

// Opens an input data set for the current step (its data read into memory
// once). Null, with *error set to a message naming the problem, when it cannot.
vm::DataSet* open_input(const DsName& name, const DsOptions& opts, std::string* error);
// Names an output data set of the current step; nothing is written until the
// module creates and closes it.
vm::DataSet* open_output(const DsName& name, const DsOptions& opts, std::string* error);

// The variables of an open data set, numbered from 1.
int ds_variable_count(vm::DataSet* ds);
std::string ds_variable_name(vm::DataSet* ds, int var);
bool ds_variable_numeric(vm::DataSet* ds, int var);
// The name to show in messages, such as "WORK.HEIGHTS".
std::string ds_display_name(vm::DataSet* ds);

// BY processing of an input data set as the BY statement gives it.
void ds_set_by(vm::DataSet* ds, const std::vector<int>& vars, const std::vector<bool>& descending,
               bool notsorted);

}  // namespace vmh
