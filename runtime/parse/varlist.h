// Variable lists: the items as written and their resolution against the
// variables of a data set (names and types, numbered from 1).
#pragma once
#include <string>
#include <vector>

namespace vmh::parse {

enum class ItemKind {
  Name,           // x
  Prefix,         // x:     every variable whose name begins so
  Numbered,       // x1-x5  numbered range
  Range,          // a--b, a-numeric-b, a-character-b  data set order
  AllVars,        // _ALL_
  NumericVars,    // _NUMERIC_
  CharacterVars,  // _CHARACTER_, _CHAR_
};

enum class TypeFilter { Any, Numeric, Character };

struct VarItem {
  ItemKind kind = ItemKind::Name;
  std::string first;   // name, prefix or first name of a range
  std::string second;  // last name of a range
  TypeFilter filter = TypeFilter::Any;
  bool descending = false;  // BY: DESCENDING stood before the item
};

struct VarTable {
  std::vector<std::string> names;  // index i is variable i+1
  std::vector<bool> numeric;
  std::string data_set;  // shown in messages
};

struct ResolveError {
  int number = 0;  // host message number (group 210)
  std::vector<std::string> args;
};

// Resolves the items in order into variable numbers; `descending` receives one
// entry per variable (DESCENDING applies to the first variable of its item).
// Repeats are kept. False with *err filled on the first item that fails.
bool resolve_var_list(const std::vector<VarItem>& items, const VarTable& table,
                      std::vector<int>* vars, std::vector<bool>* descending, ResolveError* err);

// Names of a numbered range written without a data set (KEEP=, DROP=):
// "x1", "x3" gives x1 x2 x3. False when the two names do not form one.
bool numbered_names(const std::string& a, const std::string& b, std::vector<std::string>* out);

bool same_name(const std::string& a, const std::string& b);

// The names of `t` within a few edits of `name` (case ignored), nearest
// first, at most three: the hint of a variable that is not found.
std::vector<std::string> nearest_names(const VarTable& t, const std::string& name);

}  // namespace vmh::parse
