// Number literals, date and time literals, number-list expansion and the
// resolution of variable lists against a table of names and types.
#include "runtime/parse/literals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "runtime/parse/varlist.h"

namespace {

using namespace vmh::parse;

// Works out the expected day number with the standard calendar, independently of the parser. Days
// before 1960 are negative: 31 December 1959 gives -1.
double days(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  auto a = sys_days{year{y} / month{m} / day{d}};
  auto b = sys_days{year{1960} / January / 1};
  return static_cast<double>((a - b).count());
}

// Two-digit years fall in different centuries: 25 is read as 2025 and 45 as 1945. 29 February is
// accepted for 2000 but refused for 1900, which was not a leap year.
TEST(Literals, DatesCountDaysFrom1960) {
  struct {
    const char* text;
    int y;
    unsigned m, d;
  } cases[] = {{"01jan1960", 1960, 1, 1},   {"01JAN2020", 2020, 1, 1}, {"29feb2000", 2000, 2, 29},
               {"31dec1959", 1959, 12, 31}, {"1mar1900", 1900, 3, 1},  {"15jul25", 2025, 7, 15},
               {"15jul45", 1945, 7, 15}};
  for (const auto& c : cases) {
    double v = -1;
    ASSERT_TRUE(parse_date_literal(c.text, &v)) << c.text;
    EXPECT_EQ(v, days(c.y, c.m, c.d)) << c.text;
  }
  for (const char* bad : {"29feb1900", "32jan2020", "01foo2020", "jan2020", "01jan202", "", "1"}) {
    double v;
    EXPECT_FALSE(parse_date_literal(bad, &v)) << bad;
  }
}

TEST(Literals, TimesAndDatetimesInSeconds) {
  double v;
  ASSERT_TRUE(parse_time_literal("10:30", &v));
  // 10 hours are 36000 seconds and 30 minutes 1800, together 37800.
  EXPECT_EQ(v, 37800);
  ASSERT_TRUE(parse_time_literal("0:00:01.5", &v));
  EXPECT_EQ(v, 1.5);
  // Minutes stop at 59, and an hour without minutes is not a time.
  EXPECT_FALSE(parse_time_literal("10:60", &v));
  EXPECT_FALSE(parse_time_literal("10", &v));
  ASSERT_TRUE(parse_datetime_literal("01jan2020:10:30:00", &v));
  // A datetime is the day number times 86400 plus the seconds of the day, so it shares its zero
  // point with dates.
  EXPECT_EQ(v, days(2020, 1, 1) * 86400 + 37800);
  EXPECT_FALSE(parse_datetime_literal("01jan2020", &v));
}

TEST(Literals, DecimalNumbers) {
  double v;
  ASSERT_TRUE(parse_decimal("1e-5", &v));
  EXPECT_EQ(v, 1e-5);
  ASSERT_TRUE(parse_decimal(".5", &v));
  EXPECT_EQ(v, 0.5);
  ASSERT_TRUE(parse_decimal("-4", &v));
  EXPECT_EQ(v, -4);
  // Too large for a double: refused, with the overflow trap held off.
  EXPECT_FALSE(parse_decimal("1e999", &v));
  // strtod would take hexadecimal and "inf"; the literal syntax must not.
  EXPECT_FALSE(parse_decimal("0x10", &v));
  EXPECT_FALSE(parse_decimal("inf", &v));
}

// Gives {-999} when the expansion is refused, so a failure never equals an expected list. The
// reason is copied out only if the caller passes why.
std::vector<double> expand(std::vector<NumberItem> items, std::string* why = nullptr) {
  std::vector<double> out;
  std::string w;
  if (!expand_number_list(items, &out, &w)) {
    if (why) *why = w;
    return {-999};
  }
  return out;
}

NumberItem range(double a, double b) {
  NumberItem it;
  it.from = a;
  it.is_range = true;
  it.to = b;
  return it;
}
// Sets has_step as well as the step, so that a given step of 0 differs from no step at all.
NumberItem range(double a, double b, double step) {
  NumberItem it = range(a, b);
  it.has_step = true;
  it.step = step;
  return it;
}

TEST(NumberLists, RangesExpandToTheirEndPoint) {
  EXPECT_EQ(expand({range(1, 2, 0.5)}), (std::vector<double>{1, 1.5, 2}));
  // Without a step the direction follows the end points, here down by 1.
  EXPECT_EQ(expand({range(5, 1)}), (std::vector<double>{5, 4, 3, 2, 1}));
  EXPECT_EQ(expand({range(-4, -1, 0.5)}).size(), 7u);
  std::vector<double> tenths = expand({range(0, 1, 0.1)});
  ASSERT_EQ(tenths.size(), 11u);
  // The last value must be exactly 1.0. Adding 0.1 ten times in double arithmetic ends just below
  // 1, so plain accumulation would fail here; the inner values may be off by rounding.
  EXPECT_EQ(tenths.back(), 1.0);
  for (size_t i = 0; i < tenths.size(); ++i) EXPECT_NEAR(tenths[i], 0.1 * i, 1e-15);
  // A step that does not divide the span stops before the end.
  EXPECT_EQ(expand({range(0, 1, 0.3)}).size(), 4u);
}

TEST(NumberLists, BadRangesAreRefused) {
  std::string why;
  EXPECT_EQ(expand({range(1, 2, 0)}, &why), std::vector<double>{-999});
  EXPECT_NE(why.find("zero"), std::string::npos);
  EXPECT_EQ(expand({range(1, 2, -1)}, &why), std::vector<double>{-999});
  // Span divided by step is about 1e600, more than a double can hold. In the next case even the
  // span, 3.4e308, is too large.
  EXPECT_EQ(expand({range(0, 1e300, 1e-300)}, &why), std::vector<double>{-999});
  EXPECT_EQ(expand({range(-1.7e308, 1.7e308, 4.9e-324)}, &why), std::vector<double>{-999});
  // Extreme end points expand without overflowing.
  EXPECT_EQ(expand({range(-1.7e308, 1.7e308, 1e308)}).size(), 4u);
}

// The expected numbers are positions in this table, from 1. X10 is in upper case to show that the
// prefix x matches without regard to case.
VarTable table() {
  VarTable t;
  t.names = {"g", "x1", "x2", "x3", "name", "y", "X10", "c2", "z"};
  t.numeric = {false, true, true, true, false, true, true, false, true};
  t.data_set = "WORK.T";
  return t;
}

VarItem item(ItemKind k, std::string a, std::string b = "", TypeFilter f = TypeFilter::Any) {
  VarItem it;
  it.kind = k;
  it.first = std::move(a);
  it.second = std::move(b);
  it.filter = f;
  return it;
}

// A range goes by position: x2 to c2 covers 3 to 8, and the numeric filter drops name (5) and c2
// (8). A variable named twice is kept twice.
TEST(VarLists, EveryFormResolves) {
  struct {
    std::vector<VarItem> items;
    std::vector<int> vars;
  } cases[] = {
      {{item(ItemKind::Name, "Y")}, {6}},
      {{item(ItemKind::Prefix, "x")}, {2, 3, 4, 7}},
      {{item(ItemKind::Numbered, "x1", "x3")}, {2, 3, 4}},
      {{item(ItemKind::Range, "x2", "c2")}, {3, 4, 5, 6, 7, 8}},
      {{item(ItemKind::Range, "x2", "c2", TypeFilter::Numeric)}, {3, 4, 6, 7}},
      {{item(ItemKind::Range, "g", "z", TypeFilter::Character)}, {1, 5, 8}},
      {{item(ItemKind::AllVars, "")}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {{item(ItemKind::NumericVars, "")}, {2, 3, 4, 6, 7, 9}},
      {{item(ItemKind::CharacterVars, "")}, {1, 5, 8}},
      {{item(ItemKind::Name, "z"), item(ItemKind::Name, "z")}, {9, 9}},
  };
  for (const auto& c : cases) {
    std::vector<int> vars;
    std::vector<bool> desc;
    ResolveError err;
    ASSERT_TRUE(resolve_var_list(c.items, table(), &vars, &desc, &err)) << err.number;
    EXPECT_EQ(vars, c.vars);
    EXPECT_EQ(desc.size(), vars.size());
  }
}

// The first argument depends on the error: the missing variable, the list as written, or the data
// set for a prefix without a match. For x1-x4 it is x4, the first name not in the table.
TEST(VarLists, FailuresNameTheVariable) {
  struct {
    VarItem item;
    int number;
    std::string first_arg;
  } cases[] = {
      {item(ItemKind::Name, "nope"), 105, "nope"},
      {item(ItemKind::Prefix, "q"), 106, "WORK.T"},
      {item(ItemKind::Numbered, "x1", "x4"), 105, "x4"},
      {item(ItemKind::Numbered, "x3", "x1"), 108, "x3-x1"},
      {item(ItemKind::Numbered, "x1", "y2"), 108, "x1-y2"},
      {item(ItemKind::Range, "y", "x1"), 109, "x1"},
      {item(ItemKind::Range, "y", "nope"), 105, "nope"},
  };
  for (const auto& c : cases) {
    std::vector<int> vars;
    std::vector<bool> desc;
    ResolveError err;
    EXPECT_FALSE(resolve_var_list({c.item}, table(), &vars, &desc, &err));
    EXPECT_EQ(err.number, c.number);
    // Stops before args[0] is read from an empty list.
    ASSERT_FALSE(err.args.empty());
    EXPECT_EQ(err.args[0], c.first_arg);
  }
}

TEST(VarLists, DescendingMarksTheFirstVariableOfItsItem) {
  VarItem a = item(ItemKind::Numbered, "x1", "x2");
  a.descending = true;
  std::vector<int> vars;
  std::vector<bool> desc;
  ResolveError err;
  ASSERT_TRUE(resolve_var_list({a, item(ItemKind::Name, "g")}, table(), &vars, &desc, &err));
  // Descending x1-x2 marks x1 only; x2 and the following g stay ascending.
  EXPECT_EQ(desc, (std::vector<bool>{true, false, false}));
}

}  // namespace
