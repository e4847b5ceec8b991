#include "runtime/parse/varlist.h"

#include <algorithm>
#include <cctype>

#include "runtime/core/text.h"

namespace vmh::parse {
namespace {

// Splits "abc12" into "abc" and 12 (at most 9 digits); false without digits.
bool split_numbered(const std::string& s, std::string* stem, long* number, size_t* width) {
  size_t d = s.size();
  while (d > 0 && std::isdigit(static_cast<unsigned char>(s[d - 1]))) --d;
  // A name that is all digits has no stem and is refused. Nine digits at most keep std::stol
  // within a 32-bit long, so it cannot throw. For "x007" d stops at 1, giving stem "x", width 3
  // and number 7.
  if (d == s.size() || d == 0 || s.size() - d > 9) return false;
  *stem = s.substr(0, d);
  *width = s.size() - d;
  *number = std::stol(s.substr(d));
  return true;
}

std::string numbered(const std::string& stem, long k, size_t width, bool padded) {
  std::string digits = std::to_string(k);
  if (padded && digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return stem + digits;
}

// Edit distance between two names, ignoring case, with a swap of two
// neighbouring characters counted as one edit.
size_t edit_distance(const std::string& a, const std::string& b) {
  auto same = [](char p, char q) { return upper_char(p) == upper_char(q); };
  const size_t w = b.size() + 1;
  std::vector<size_t> d((a.size() + 1) * w);
  for (size_t i = 0; i <= a.size(); ++i) d[i * w] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t best = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1,
                              d[(i - 1) * w + j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        best = std::min(best, d[(i - 2) * w + j - 2] + 1);
      d[i * w + j] = best;
    }
  return d[a.size() * w + b.size()];
}

// Message 105 for `name`: the data set, its number of variables and the
// nearest names it has.
ResolveError not_found(const VarTable& t, const std::string& name) {
  std::vector<std::string> near = nearest_names(t, name);
  std::string hint;
  for (size_t i = 0; i < near.size(); ++i)
    hint += (i == 0 ? " The nearest names are " : i + 1 == near.size() ? " and " : ", ") + near[i];
  if (!hint.empty()) hint += ".";
  return {105, {name, t.data_set, std::to_string(t.names.size()), hint}};
}

int find(const VarTable& t, const std::string& name) {
  for (size_t i = 0; i < t.names.size(); ++i)
    if (same_name(t.names[i], name)) return static_cast<int>(i) + 1;
  return 0;
}

bool type_ok(const VarTable& t, int var, TypeFilter f) {
  bool num = t.numeric[static_cast<size_t>(var - 1)];
  return f == TypeFilter::Any || (f == TypeFilter::Numeric) == num;
}

}  // namespace

bool same_name(const std::string& a, const std::string& b) { return equal_ignoring_case(a, b); }

std::vector<std::string> nearest_names(const VarTable& t, const std::string& name) {
  // Close enough to be a slip of the keyboard: a third of the name's length,
  // at least one and at most three edits.
  const size_t limit = std::clamp<size_t>(name.size() / 3, 1, 3);
  std::vector<std::pair<size_t, std::string>> found;
  for (const std::string& n : t.names) {
    size_t d = edit_distance(n, name);
    if (d <= limit) found.emplace_back(d, n);
  }
  // Stable, so names at the same distance stay in data set order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < found.size() && i < 3; ++i) out.push_back(found[i].second);
  return out;
}

bool numbered_names(const std::string& a, const std::string& b, std::vector<std::string>* out) {
  std::string sa, sb;
  long na, nb;
  size_t wa, wb;
  // Both names need digits, the same stem apart from case and numbers that do not descend. The cap
  // on the span bounds the names built: x1-x100001 passes, x1-x100002 does not.
  if (!split_numbered(a, &sa, &na, &wa) || !split_numbered(b, &sb, &nb, &wb) ||
      !same_name(sa, sb) || na > nb || nb - na > 100000)
    return false;
  // Zeros are kept when both numbers have the same width and the first starts with 0: x08-x10
  // gives x08, x09, x10, while x8-x10 gives x8, x9, x10.
  bool padded = wa == wb && wa > 1 && a[sa.size()] == '0';
  for (long k = na; k <= nb; ++k) out->push_back(numbered(sa, k, wa, padded));
  return true;
}

bool resolve_var_list(const std::vector<VarItem>& items, const VarTable& t, std::vector<int>* vars,
                      std::vector<bool>* descending, ResolveError* err) {
  auto fail = [&](int number, std::vector<std::string> args) {
    err->number = number;
    err->args = std::move(args);
    return false;
  };
  auto missing = [&](const std::string& name) {
    *err = not_found(t, name);
    return false;
  };
  for (const VarItem& it : items) {
    size_t before = vars->size();
    switch (it.kind) {
      case ItemKind::Name: {
        int v = find(t, it.first);
        if (v == 0) return missing(it.first);
        vars->push_back(v);
        break;
      }
      case ItemKind::Prefix: {
        for (size_t i = 0; i < t.names.size(); ++i)
          if (t.names[i].size() >= it.first.size() &&
              same_name(t.names[i].substr(0, it.first.size()), it.first))
            vars->push_back(static_cast<int>(i) + 1);
        // A prefix that matches nothing is an error, unlike the type lists below, which may add no
        // variables.
        if (vars->size() == before) return fail(106, {t.data_set, it.first});
        break;
      }
      case ItemKind::Numbered: {
        std::vector<std::string> names;
        if (!numbered_names(it.first, it.second, &names))
          return fail(108, {it.first + "-" + it.second});
        for (const std::string& n : names) {
          int v = find(t, n);
          if (v == 0) return missing(n);
          vars->push_back(v);
        }
        break;
      }
      case ItemKind::Range: {
        int a = find(t, it.first);
        if (a == 0) return missing(it.first);
        int b = find(t, it.second);
        if (b == 0) return missing(it.second);
        if (b < a) return fail(109, {it.second, it.first, t.data_set});
        for (int v = a; v <= b; ++v)
          if (type_ok(t, v, it.filter)) vars->push_back(v);
        break;
      }
      case ItemKind::AllVars:
      case ItemKind::NumericVars:
      case ItemKind::CharacterVars: {
        TypeFilter f = it.kind == ItemKind::AllVars       ? TypeFilter::Any
                       : it.kind == ItemKind::NumericVars ? TypeFilter::Numeric
                                                          : TypeFilter::Character;
        for (int v = 1; v <= static_cast<int>(t.names.size()); ++v)
          if (type_ok(t, v, f)) vars->push_back(v);
        break;
      }
    }
    // Runs after each item so that descending gains as many entries as vars did; an item that
    // added nothing, such as a filtered range with no match, adds none here either.
    for (size_t i = before; i < vars->size(); ++i)
      descending->push_back(it.descending && i == before);
  }
  return true;
}

}  // namespace vmh::parse
