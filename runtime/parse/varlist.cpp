#include "runtime/parse/varlist.h"

#include <cctype>

#include "runtime/text.h"

namespace vmh::parse {
namespace {

// Splits "abc12" into "abc" and 12 (at most 9 digits); false without digits.
bool split_numbered(const std::string& s, std::string* stem, long* number, size_t* width) {
  size_t d = s.size();
  while (d > 0 && std::isdigit(static_cast<unsigned char>(s[d - 1]))) --d;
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

bool numbered_names(const std::string& a, const std::string& b, std::vector<std::string>* out) {
  std::string sa, sb;
  long na, nb;
  size_t wa, wb;
  if (!split_numbered(a, &sa, &na, &wa) || !split_numbered(b, &sb, &nb, &wb) ||
      !same_name(sa, sb) || na > nb || nb - na > 100000)
    return false;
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
  for (const VarItem& it : items) {
    size_t before = vars->size();
    switch (it.kind) {
      case ItemKind::Name: {
        int v = find(t, it.first);
        if (v == 0) return fail(105, {it.first, t.data_set});
        vars->push_back(v);
        break;
      }
      case ItemKind::Prefix: {
        for (size_t i = 0; i < t.names.size(); ++i)
          if (t.names[i].size() >= it.first.size() &&
              same_name(t.names[i].substr(0, it.first.size()), it.first))
            vars->push_back(static_cast<int>(i) + 1);
        if (vars->size() == before) return fail(106, {t.data_set, it.first});
        break;
      }
      case ItemKind::Numbered: {
        std::vector<std::string> names;
        if (!numbered_names(it.first, it.second, &names))
          return fail(108, {it.first + "-" + it.second});
        for (const std::string& n : names) {
          int v = find(t, n);
          if (v == 0) return fail(105, {n, t.data_set});
          vars->push_back(v);
        }
        break;
      }
      case ItemKind::Range: {
        int a = find(t, it.first);
        if (a == 0) return fail(105, {it.first, t.data_set});
        int b = find(t, it.second);
        if (b == 0) return fail(105, {it.second, t.data_set});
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
    for (size_t i = before; i < vars->size(); ++i)
      descending->push_back(it.descending && i == before);
  }
  return true;
}

}  // namespace vmh::parse
