// Built-in table templates and the number formats of the renderers.
#include "runtime/report/templates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "host/ods_names.h"
#include "runtime/core/text.h"

namespace vmh::ods {

namespace {

NumFormat best(int width, int digits) {
  NumFormat f;
  f.kind = NumFormat::Kind::Best;
  f.width = width;
  f.digits = digits;
  return f;
}
// Leaves `digits` at its default of 8, which digits_text uses when the value is too wide: with
// fixed(10, 4), 123456789 needs 14 characters as "123456789.0000" and becomes "1.2345679E+08".
NumFormat fixed(int width, int decimals) {
  NumFormat f;
  f.kind = NumFormat::Kind::Fixed;
  f.width = width;
  f.decimals = decimals;
  return f;
}
// Here `n` counts significant digits, not decimals; the decimals are worked out from the values
// when a column is formatted.
NumFormat digits(int width, int n, bool per_value) {
  NumFormat f;
  f.kind = NumFormat::Kind::Digits;
  f.width = width;
  f.digits = n;
  f.per_value = per_value;
  return f;
}
NumFormat integer(int width) {
  NumFormat f;
  f.kind = NumFormat::Kind::Integer;
  f.width = width;
  return f;
}

std::vector<TableTemplate> make_templates() {
  std::vector<TableTemplate> t;
  {
    TableTemplate x;
    x.path = vm::tpl::DataSummary;
    x.show_headers = false;
    x.number_format = integer(12);
    t.push_back(x);
    // push_back copied x, so changing the path gives a second template with the same layout.
    x.path = vm::tpl::FitSummary;
    t.push_back(x);
  }
  {
    TableTemplate x;
    x.path = vm::tpl::GCVFunction;
    x.show_note = true;
    x.columns = {{vm::col::LogNLambda, "log10(n*Lambda)", fixed(10, 4)},
                 {vm::col::GCV, "GCV", digits(12, 6, false)},
                 {vm::col::ML, "ML", digits(12, 6, false)},
                 {vm::col::REML, "REML", digits(12, 6, false)},
                 {vm::col::Indicator, "", NumFormat{}}};
    x.number_format = best(12, 8);
    t.push_back(x);
  }
  {
    TableTemplate x;
    x.path = vm::tpl::FitStatistics;
    x.show_headers = false;
    x.show_note = true;
    x.columns = {{vm::col::Parameter, "Parameter", NumFormat{}},
                 {vm::col::Value, "Value", digits(12, 5, true)}};
    x.number_format = best(12, 8);
    t.push_back(x);
  }
  return t;
}

bool same_path(std::string_view a, std::string_view b) { return equal_ignoring_case(a, b); }

// `fmt` must take an int precision and then a double. Longer output is cut to 63 characters, which
// is still wider than the widths of the built-in templates, so digits_text moves on to the
// exponent form for a huge value.
std::string printf_double(const char* fmt, int prec, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, prec, x);
  return buf;
}

// Decimal exponent of a finite non-zero x: floor(log10(|x|)).
int magnitude(double x) { return static_cast<int>(std::floor(std::log10(std::fabs(x)))); }

// Drops one significant digit at a time until the text fits. With width 12 and 8 digits,
// -0.000012345678 gives 14 characters, then 13, then "-1.23457e-05", which fits. If even one digit
// is too wide, the one-digit exponent form is returned regardless of the width.
std::string best_text(double x, const NumFormat& f) {
  if (x == 0.0) return "0";
  int width = std::max(f.width, 1);
  for (int p = std::max(f.digits, 1); p >= 1; --p) {
    std::string s = printf_double("%.*g", p, x);
    if (static_cast<int>(s.size()) <= width) return s;
  }
  return printf_double("%.*E", 0, x);
}

// The exponent form may exceed the width. Its capital E matters: format_column looks for it to
// learn that the plain form did not fit.
std::string digits_text(double x, int decimals, const NumFormat& f) {
  std::string s = printf_double("%.*f", decimals, x);
  if (static_cast<int>(s.size()) <= std::max(f.width, 1)) return s;
  return printf_double("%.*E", std::max(f.digits - 1, 0), x);
}

// Decimals that show `digits` significant digits of a finite non-zero x.
int decimals_for(double x, int digits) {
  // With 6 digits, 1234.5 has exponent 3 and gets 2 decimals, and 0.01234 has exponent -2 and gets
  // 7. For 1234567 the result is -1, which the clamp raises to 0.
  int d = digits - 1 - magnitude(x);
  return std::clamp(d, 0, 9);
}

}  // namespace

const TableTemplate* find_template(std::string_view path) {
  // Built on the first call and never changed afterwards, so the pointers handed out stay valid.
  static const std::vector<TableTemplate> templates = make_templates();
  for (const TableTemplate& t : templates)
    if (same_path(t.path, path)) return &t;
  return nullptr;
}

const TableTemplate& default_template() {
  static const TableTemplate t = [] {
    TableTemplate x;
    x.number_format = best(12, 8);
    return x;
  }();
  return t;
}

std::vector<std::string> format_column(const std::vector<const Value*>& values,
                                       const NumFormat& f) {
  // Decimals shared by the column for Digits formats.
  int column_decimals = 0;
  // The value needing the most decimals decides for all: with 6 digits, 12.5 needs 4 and 0.25
  // needs 6, so they show as 12.500000 and 0.250000. Zeros and missing values have no decimal
  // exponent and are left out.
  if (f.kind == NumFormat::Kind::Digits && !f.per_value) {
    for (const Value* v : values)
      if (v->kind == Value::Kind::Number && !v->missing() && v->number != 0.0)
        column_decimals = std::max(column_decimals, decimals_for(v->number, f.digits));
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value* v : values) {
    switch (v->kind) {
      case Value::Kind::None:
        out.emplace_back();
        break;
      case Value::Kind::Text: {
        std::string s = v->text;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out.push_back(std::move(s));
        break;
      }
      case Value::Kind::Integer:
        // Integer values ignore the format and its width.
        out.push_back(std::to_string(v->integer));
        break;
      case Value::Kind::Number: {
        double x = v->number;
        if (v->missing()) {
          out.emplace_back(".");
          break;
        }
        switch (f.kind) {
          case NumFormat::Kind::Best:
            out.push_back(best_text(x, f));
            break;
          case NumFormat::Kind::Fixed:
            out.push_back(digits_text(x, f.decimals, f));
            break;
          case NumFormat::Kind::Integer:
            out.push_back(digits_text(x, 0, f));
            break;
          case NumFormat::Kind::Digits:
            if (f.per_value) {
              out.push_back(x == 0.0 ? std::string("0")
                                     : digits_text(x, decimals_for(x, f.digits), f));
            } else {
              // With 6 shared decimals and width 12, 123456.7 would take 13 characters and come
              // back in exponent form; its own decimals, here 0, give "123457". A zero has no
              // decimals of its own to fall back on.
              std::string s = digits_text(x, column_decimals, f);
              // A value the shared decimals cannot show in the width gets its own.
              if (s.find('E') != std::string::npos && x != 0.0)
                s = digits_text(x, decimals_for(x, f.digits), f);
              out.push_back(std::move(s));
            }
            break;
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace vmh::ods
