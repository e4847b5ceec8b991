#include "runtime/parse/literals.h"

#include <fenv.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "runtime/core/text.h"

namespace vmh::parse {
namespace {

// An empty range counts as false, so callers need no separate test for missing digits.
bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Checks neither digits nor overflow. Callers have already verified the digits and their number,
// at most six (the hours of a time).
int small_number(const std::string& s, size_t from, size_t to) {
  int v = 0;
  for (size_t i = from; i < to; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return s.substr(a, b - a);
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly.
int month_days(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// "ddmmmyy" or "ddmmmyyyy" with a one- or two-digit day.
bool split_date(const std::string& t, int* y, int* m, int* d) {
  size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i < 1 || i > 2 || t.size() < i + 3) return false;
  int day = small_number(t, 0, i);
  static const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  int month = 0;
  for (int k = 0; k < 12; ++k) {
    bool same = true;
    for (int c = 0; c < 3; ++c)
      if (upper_char(t[i + c]) != kMonths[k][c]) same = false;
    if (same) month = k + 1;
  }
  if (month == 0) return false;
  size_t ys = i + 3;
  size_t yl = t.size() - ys;
  if ((yl != 2 && yl != 4) || !all_digits(t, ys, t.size())) return false;
  int year = small_number(t, ys, t.size());
  if (yl == 2) year += year < 40 ? 2000 : 1900;
  if (year < 1582 || day < 1 || day > month_days(year, month)) return false;
  *y = year;
  *m = month;
  *d = day;
  return true;
}

}  // namespace

bool parse_decimal(const std::string& text, double* value) {
  // Validate the form first: strtod accepts more (hex, inf, nan).
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point are counted together: "5." and ".5" pass, a lone "." does
  // not.
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!all_digits(text, i, n)) return false;
    i = n;
  }
  // Anything left over is refused, blanks included, since this function does not trim.
  if (i != n) return false;
  // strtod raises overflow for a too large value; hold the traps off meanwhile.
  fenv_t env;
  feholdexcept(&env);
  double v = std::strtod(text.c_str(), nullptr);
  bool finite = std::isfinite(v);
  // fesetenv restores the saved flags and traps without raising anything, so an overflow inside
  // strtod does not reach the caller.
  feclearexcept(FE_ALL_EXCEPT);
  fesetenv(&env);
  if (!finite) return false;
  *value = v;
  return true;
}

long long days_since_1960(int year, int month, int day) {
  // Days from civil date (proleptic Gregorian), shifted to the 1960 origin.
  auto civil = [](long long y, long long m, long long d) {
    // Years are counted from March, which puts the leap day last. 1 January 1960 belongs to year
    // 1959 with day-of-year 306, and 1 March 1960 is day 0 of year 1960; the two results differ by
    // 60 days.
    y -= m <= 2;
    // Rounds down for negative years as well, which keeps yoe within 0 to 399.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
  };
  return civil(year, month, day) - civil(1960, 1, 1);
}

bool parse_date_literal(const std::string& text, double* days) {
  int y, m, d;
  if (!split_date(trim(text), &y, &m, &d)) return false;
  *days = static_cast<double>(days_since_1960(y, m, d));
  return true;
}

// Hours may have one to six digits and are not limited to a day: "100:30" gives 361800 seconds.
bool parse_time_literal(const std::string& text, double* seconds) {
  std::string t = trim(text);
  size_t c1 = t.find(':');
  if (c1 == std::string::npos || c1 > 6 || !all_digits(t, 0, c1)) return false;
  size_t c2 = t.find(':', c1 + 1);
  size_t mend = c2 == std::string::npos ? t.size() : c2;
  if (mend - c1 - 1 != 2 || !all_digits(t, c1 + 1, mend)) return false;
  int hours = small_number(t, 0, c1);
  int minutes = small_number(t, c1 + 1, mend);
  if (minutes > 59) return false;
  double secs = 0;
  if (c2 != std::string::npos) {
    std::string s = t.substr(c2 + 1);
    if (s.size() < 2 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::isdigit(static_cast<unsigned char>(s[1])))
      return false;
    if (s.size() > 2 && (s[2] != '.' || (s.size() > 3 && !all_digits(s, 3, s.size()))))
      return false;
    // The tests above have ruled out signs and exponents, so parse_decimal sees only two digits
    // with an optional fraction.
    if (s.size() > 20 || !parse_decimal(s, &secs) || secs >= 60) return false;
  }
  *seconds = hours * 3600.0 + minutes * 60.0 + secs;
  return true;
}

bool parse_datetime_literal(const std::string& text, double* seconds) {
  std::string t = trim(text);
  // The first colon or blank ends the date, and later colons belong to the time. "01jan1960 00:01"
  // gives 60.
  size_t sep = t.find_first_of(": ");
  if (sep == std::string::npos) return false;
  int y, m, d;
  double secs;
  if (!split_date(t.substr(0, sep), &y, &m, &d) || !parse_time_literal(t.substr(sep + 1), &secs))
    return false;
  *seconds = static_cast<double>(days_since_1960(y, m, d)) * 86400.0 + secs;
  return true;
}

// On failure `out` keeps the values of the items before the bad one.
bool expand_number_list(const std::vector<NumberItem>& items, std::vector<double>* out,
                        std::string* why) {
  out->clear();
  for (const NumberItem& it : items) {
    if (!it.is_range) {
      if (out->size() >= kMaxListValues) {
        *why = "more than 1000000 values";
        return false;
      }
      out->push_back(it.from);
      continue;
    }
    double step = it.has_step ? it.step : (it.to >= it.from ? 1.0 : -1.0);
    if (step == 0) {
      *why = "the BY step is zero";
      return false;
    }
    // Long double holds the span and the step count of any two finite doubles.
    long double span = static_cast<long double>(it.to) - static_cast<long double>(it.from);
    // A range whose ends are equal passes with a step of either sign and yields one value.
    if (span != 0 && (span > 0) != (step > 0)) {
      *why = "the BY step leads away from the end of the range";
      return false;
    }
    // The allowance makes up for rounding: 0 TO 0.3 BY 0.1 divides to slightly under 3, and
    // truncation would lose the end point.
    long double steps = span / static_cast<long double>(step) + 1e-10L;
    // A range gives one value more than its whole steps, hence >=. Testing before the cast also
    // keeps `n` small.
    if (steps >= static_cast<long double>(kMaxListValues - out->size())) {
      *why = "more than 1000000 values";
      return false;
    }
    long long n = static_cast<long long>(steps);
    long double lo = it.from < it.to ? it.from : it.to;
    long double hi = it.from < it.to ? it.to : it.from;
    for (long long i = 0; i <= n; ++i) {
      // Multiplying from the start avoids the rounding error that repeated addition would pile up.
      // The clamp below then turns a last value slightly past the end into the end point itself.
      long double v = static_cast<long double>(it.from) + static_cast<long double>(i) * step;
      if (v < lo) v = lo;
      if (v > hi) v = hi;
      out->push_back(static_cast<double>(v));
    }
  }
  return true;
}

}  // namespace vmh::parse
