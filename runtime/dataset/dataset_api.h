// Host-side entry points of the data set service used by the parse engine and
// the command: opening data sets named in a program and describing their
// variables. The module reaches data sets only through the service table.
//
// Data sets live for one step: every handle returned here is released when the
// step ends, and an output data set is replaced on disk only when the module
// closes it successfully.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"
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
  char delimiter = 0;  // DELIMITER=: the character between fields; 0 when not given
  char decimal = 0;    // DECIMAL=: the decimal mark of numbers, '.' or ','; 0 when not given
};

// The delimiter a data set is read or written with: the one given, else a
// semicolon for numbers with a decimal comma (as spreadsheets of such locales
// write them), else a comma.
inline char delimiter_for(char delimiter, char decimal) {
  return delimiter ? delimiter : decimal == ',' ? ';' : ',';
}

// A character that can separate the fields of a data set: not a double quote
// or a line break, and nothing that can be part of a number or a name.
inline bool usable_delimiter(char c) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c != 0 && !alnum && c != '_' && c != '.' && c != '+' && c != '-' && c != '"' &&
         c != '\r' && c != '\n';
}

// Opens an input data set for the current step (its data read into memory
// once). Null when it cannot: the reason has already been written to the log
// as a numbered message (group 210) and *error holds the same text, so the
// caller must not log it again.
vm::DataSet* open_input(const DsName& name, const DsOptions& opts, std::string* error);
// Names an output data set of the current step; nothing is written until the
// module creates and closes it. Null as for open_input (unknown library,
// missing folder, invalid member name).
vm::DataSet* open_output(const DsName& name, const DsOptions& opts, std::string* error);

// The variables of an open data set, numbered from 1.
int ds_variable_count(vm::DataSet* ds);
std::string ds_variable_name(vm::DataSet* ds, int var);
bool ds_variable_numeric(vm::DataSet* ds, int var);
// The number of a variable found by name (case-insensitive); 0 when absent.
int ds_variable_find(vm::DataSet* ds, const std::string& name);
// The name to show in messages, such as "WORK.HEIGHTS".
std::string ds_display_name(vm::DataSet* ds);

// Why a character variable is character: "the value "abc" on line 7 of
// FILE" when its values made it so, "its sidecar declares it character", or
// empty for a numeric variable.
std::string ds_variable_text_origin(vm::DataSet* ds, int var);

// Checks that variable `var` is numeric; when it is character, logs message
// (210, 20) naming the variable, the data set and the program line where the
// variable was given, and returns false.
bool ds_require_numeric(vm::DataSet* ds, int var, int line);

// BY processing of an input data set as the BY statement gives it (variable
// numbers from 1; one descending flag per variable).
void ds_set_by(vm::DataSet* ds, const std::vector<int>& vars, const std::vector<bool>& descending,
               bool notsorted);

// The BY group that ds_by_next last positioned a data set on in this step: a
// serial that changes with every group, and its BY line ("x=1 g=a"; empty
// without BY variables). False when no group has been reached in this step.
bool ds_current_by_group(long long* serial, std::string* line);

// Splits a stored data set name ("LIB.MEMBER", "MEMBER" or a quoted path as
// session().last_written keeps it) into a DsName; false when it is empty.
bool ds_name_from_text(const std::string& text, DsName* name);

// The family vectors of the data set service in the service table.
const vm::DataSetFamily* dataset_family();
const vm::DescriptorFamily* descriptor_family();

}  // namespace vmh
