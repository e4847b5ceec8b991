#include "numeric/log_lambda.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

constexpr double kNone = -12345.0;

// Each case against log10l of the exact product in long double.
TEST(LogLambda, BothScalesAgainstLongDouble) {
  struct Case {
    double n, lambda;
  };
  const Case cases[] = {{50, 1e-3},       {1, 1},       {3, 2.5e-7},
                        {200000, 1e-300}, {1e6, 1e305}, {4000, DBL_MAX}};
  for (const Case& c : cases) {
    const long double want = log10l(static_cast<long double>(c.n) * c.lambda);
    const double got = vm::log10_n_lambda(c.n, c.lambda, kNone);
    EXPECT_NEAR(got, static_cast<double>(want), 1e-13 * std::fmax(1.0, std::fabs(got)))
        << c.n << " " << c.lambda;
    // And back, where 10^e is a double.
    if (std::fabs(got) <= 308.0) {
      const double back = vm::lambda_of_log10_n(got, c.n, kNone);
      EXPECT_NEAR(back / c.lambda, 1.0, 1e-12) << c.n << " " << c.lambda;
    }
  }
}

// No logarithm, no trap: the value given for none (the tests run with
// invalid, divide and overflow trapped).
TEST(LogLambda, ValuesWithoutALogarithm) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const double none_cases[][2] = {{50, 0},   {50, -1}, {0, 1},    {-3, 1},
                                  {50, nan}, {nan, 1}, {50, inf}, {inf, 1}};
  for (const auto& c : none_cases) EXPECT_EQ(vm::log10_n_lambda(c[0], c[1], kNone), kNone);
  const double back_cases[][2] = {{309, 10}, {-309, 10}, {nan, 10}, {1, 0}, {1, -2}, {1, nan}};
  for (const auto& c : back_cases) EXPECT_EQ(vm::lambda_of_log10_n(c[0], c[1], kNone), kNone);
}

}  // namespace
