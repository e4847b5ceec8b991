// The few statistics the graphs draw: the standard normal quantile and
// density, a mean and standard deviation over the non-missing values, and a
// local linear smooth of a scatter.
#pragma once
#include <vector>

namespace vmh::plot {

double normal_quantile(double p);  // 0 < p < 1
double normal_density(double z);

struct Moments {
  int n = 0;
  double mean = 0.0, sd = 0.0;  // sd with divisor n - 1 (0 when n < 2)
};
Moments moments(const std::vector<double>& v);

// A local linear regression of y on x with tricube weights over the nearest
// `span` share of the points, evaluated at `m` evenly spaced x values across
// the range of x. Pairs with a missing value are ignored; fewer than three
// points give no curve.
struct Curve {
  std::vector<double> x, y;
};
Curve local_smooth(const std::vector<double>& x, const std::vector<double>& y, double span = 0.5,
                   int m = 60);

}  // namespace vmh::plot
