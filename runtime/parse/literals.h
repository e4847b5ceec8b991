// Number literals and number lists of the statement language.
#pragma once
#include <string>
#include <vector>

namespace vmh::parse {

// Converts a decimal number text (digits, optional fraction, optional
// exponent, optional sign). False when it is malformed or outside the range of
// a double. Runs with the floating-point traps held off.
bool parse_decimal(const std::string& text, double* value);

// Date literal text such as "01jan2020" or "1JAN20": days since 1 January
// 1960. Two-digit years fall in 1940-2039.
bool parse_date_literal(const std::string& text, double* days);
// Time literal text "hh:mm" or "hh:mm:ss[.fff]": seconds.
bool parse_time_literal(const std::string& text, double* seconds);
// Datetime literal text "ddmmmyyyy:hh:mm[:ss[.fff]]": seconds since
// 1 January 1960 00:00.
bool parse_datetime_literal(const std::string& text, double* seconds);

// Days from 1 January 1960 to the given date of the Gregorian calendar.
long long days_since_1960(int year, int month, int day);

// One item of a number list: a number, or a range `from TO to [BY step]`.
struct NumberItem {
  double from = 0;
  bool is_range = false;
  double to = 0;
  bool has_step = false;
  double step = 0;
};

constexpr size_t kMaxListValues = 1000000;

// Expands the items into numbers. A range without BY steps by 1 upwards or by
// -1 downwards; the last value is the end point when it is reached within a
// relative 1e-10 of the step. Errors: a zero step, a step that leads away
// from the end point, more than kMaxListValues values. False with *why set.
bool expand_number_list(const std::vector<NumberItem>& items, std::vector<double>* out,
                        std::string* why);

}  // namespace vmh::parse
