// The OUTPUT and SCORE writers on hand-made fit results: observation classes,
// cursors into the prediction sequences, COEF, and the statistics' formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "driver/steps.h"
#include "fake_host.h"

namespace {

constexpr double kZ = 1.959963984540054;  // normal quantile at 0.975
const double M = std::nan("");

// A data set served from rows of doubles; every write is captured.
struct Feed {
  std::vector<std::vector<double>> rows;  // values bound to model_values
  size_t cursor = 0;
  std::vector<std::vector<double>> written;  // copy_numeric + statistic slots
};
Feed g_feed;
vm::RunState* g_rs = nullptr;
int g_stat_slots = 0;

vm::DataSetFamily make_family() {
  vm::DataSetFamily f{};
  f.ds_rewind_group = [](vm::DataSet*, int) {
    g_feed.cursor = 0;
    return 0;
  };
  f.ds_read_next = [](vm::DataSet*, void** rec) {
    *rec = g_feed.cursor < g_feed.rows.size() ? &g_feed : nullptr;
    return 0;
  };
  f.ds_fetch = [](vm::Binding* b) {
    const auto& r = g_feed.rows[g_feed.cursor];
    if (b == g_rs->in_binding) {
      std::memcpy(g_rs->model_values, r.data(), r.size() * sizeof(double));
    } else {
      // The copy binding fetches last: it moves to the next observation.
      std::memcpy(g_rs->copy_numeric, r.data(), r.size() * sizeof(double));
      ++g_feed.cursor;
    }
    return 0;
  };
  f.ds_write = [](vm::OutDefinition*) {
    std::vector<double> w(g_rs->copy_numeric, g_rs->copy_numeric + g_rs->n_data_vars);
    w.insert(w.end(), g_rs->out_slots + g_rs->n_data_vars,
             g_rs->out_slots + g_rs->n_data_vars + g_stat_slots);
    g_feed.written.push_back(w);
    return 0;
  };
  f.ds_out_obs = [](vm::DataSet*) { return 0; };
  f.ds_read_failed = [](vm::DataSet*, int, int) {};
  return f;
}

// One dependent y, one smoothing variable x, optional FREQ f: DATA= holds x [f] y.
struct OutputFixture : ::testing::Test {
  fake::Host host;
  vm::DataSetFamily family = make_family();
  vm::RunState rs{};
  std::vector<double> model, copy, slots, stats, fitted, hat, resp, coef;
  std::vector<int32_t> counts;
  std::vector<double> nofit_p, nofit_v;
  double* nofit_pred[2] = {};
  double* nofit_se[2] = {};

  void SetUp() override {
    host.table.family[vm::kFamDataSet] = &family;
    host.table.missing = M;
    g_rs = &rs;
    g_feed = Feed{};
    rs.in_binding = reinterpret_cast<vm::Binding*>(1);
    rs.copy_binding = reinterpret_cast<vm::Binding*>(2);
    rs.alpha = 0.05;
    rs.n_dep = 1;
    rs.n_smooth = 1;
  }
  // Statistic blocks requested, in block order.
  void request(bool pred, bool std_, bool resid, bool lclm, bool uclm, bool adiag, bool c) {
    rs.out_pred = pred, rs.out_std = std_, rs.out_resid = resid, rs.out_lclm = lclm;
    rs.out_uclm = uclm, rs.out_adiag = adiag, rs.out_coef = c;
    rs.out_need_stderr = std_ || lclm || uclm || adiag;
    g_stat_slots = (pred + std_ + resid + lclm + uclm + adiag) * rs.n_dep + c;
  }
  void prepare(int n_vars) {
    rs.n_data_vars = n_vars;
    model.assign(16, 0);
    copy.assign(n_vars, 0);
    slots.assign(n_vars + 16, 0);
    rs.model_values = model.data();
    rs.copy_numeric = copy.data();
    rs.out_slots = slots.data();
    rs.fit_stats_all = stats.data();
    rs.fitted_all = fitted.data();
    rs.hat_diag_all = hat.empty() ? nullptr : hat.data();
    rs.response = resp.data();
  }
};

TEST_F(OutputFixture, StatisticsFollowTheirFormulas) {
  request(true, true, true, true, true, true, false);
  stats = {0, 0, 0.5, 2.0, 0, 0.5};  // RSS 0.5, tr(I-A) 2: sigma = 0.5
  fitted = {1.5, 2.5};
  hat = {0.64, 0.36};
  resp = {1.0, 3.0};
  prepare(2);
  g_feed.rows = {{1, 1.0}, {2, 3.0}};
  EXPECT_EQ(vm::write_output_data_set(&rs), 0);
  ASSERT_EQ(g_feed.written.size(), 2u);
  const auto& w = g_feed.written[0];  // x y P StD R L U A
  EXPECT_DOUBLE_EQ(w[2], 1.5);
  EXPECT_DOUBLE_EQ(w[3], 0.4);  // sqrt(0.25 * 0.64)
  EXPECT_DOUBLE_EQ(w[4], -0.5);
  EXPECT_NEAR(w[5], 1.5 - kZ * 0.4, 1e-15);
  EXPECT_NEAR(w[6], 1.5 + kZ * 0.4, 1e-15);
  EXPECT_DOUBLE_EQ(w[7], 0.64);
  EXPECT_DOUBLE_EQ(g_feed.written[1][3], 0.3);
}

// A fit whose RSS is at rounding level of the response's size reports sigma 0
// (whatever the RSS itself): standard errors 0, limits at the prediction.
TEST_F(OutputFixture, TinyResidualSumGivesZeroStandardError) {
  request(true, true, false, true, true, false, false);
  stats = {0, 0, 1e-17, 2.0, 0, 0};
  fitted = {1.5};
  hat = {0.5};
  resp = {1.5};
  prepare(2);
  g_feed.rows = {{1, 1.5}};
  vm::write_output_data_set(&rs);
  const auto& w = g_feed.written[0];
  EXPECT_EQ(w[3], 0.0);
  EXPECT_EQ(w[4], 1.5);
  EXPECT_EQ(w[5], 1.5);
}

TEST_F(OutputFixture, ClassesAndCoefficients) {
  // DATA= holds x f y. Rows: fit, unpredictable (x missing), no-fit (f = 0.5),
  // fit with y missing (outside-fit sequence). 13 coefficients on 4 rows.
  request(true, false, true, false, false, false, true);
  rs.n_freq = 1;
  rs.any_dep_missing = 1;
  stats = {0, 0, 1, 1, 0, 1};
  fitted = {2.0};
  resp = {2.5};
  for (int i = 0; i < 13; ++i) coef.push_back(100 + i);
  rs.coef = coef.data();
  rs.n_null = 2;
  rs.n_unique = 11;
  std::vector<double> notfit = {7.0};
  double* notfit_pred[1] = {notfit.data()};
  rs.notfit_pred = notfit_pred;
  nofit_p = {5.0};
  nofit_pred[0] = nofit_p.data();
  rs.nofit_pred = nofit_pred;
  prepare(3);
  g_feed.rows = {{1, 1, 2.5}, {M, 1, 9}, {3, 0.5, 6.0}, {4, 2, M}};
  vm::write_output_data_set(&rs);
  ASSERT_EQ(g_feed.written.size(), 13u);
  auto& w = g_feed.written;  // x f y P R C
  EXPECT_EQ(w[0][3], 2.0);
  EXPECT_EQ(w[0][4], 0.5);
  EXPECT_EQ(w[0][5], 100);
  EXPECT_TRUE(std::isnan(w[1][3]) && std::isnan(w[1][4]));
  EXPECT_EQ(w[1][5], 101);  // still takes the next coefficient
  EXPECT_EQ(w[2][3], 5.0);
  EXPECT_EQ(w[2][4], 1.0);  // response minus the no-fit prediction
  EXPECT_EQ(w[3][3], 7.0);
  EXPECT_TRUE(std::isnan(w[3][4]));
  for (int r = 4; r < 13; ++r) {
    EXPECT_TRUE(std::isnan(w[r][0]) && std::isnan(w[r][2])) << r;
    EXPECT_TRUE(std::isnan(w[r][3])) << r;
    EXPECT_EQ(w[r][5], 100 + r);
  }
}

TEST_F(OutputFixture, PartialGroupWritesMissingAndAppendsNothing) {
  request(true, false, false, false, false, false, true);
  rs.group_partial = 1;
  stats = {0, 0, 0, 0, 0, 0};
  coef = {1, 2, 3, 4};
  rs.coef = coef.data();
  rs.n_null = 2;
  rs.n_unique = 2;
  prepare(2);
  g_feed.rows = {{1, 2}, {2, 3}};
  vm::write_output_data_set(&rs);
  ASSERT_EQ(g_feed.written.size(), 2u);
  for (auto& w : g_feed.written) EXPECT_TRUE(std::isnan(w[2]) && std::isnan(w[3]));
}

TEST_F(OutputFixture, PerDependentColumnsAreSpreadBack) {
  // Two dependents; y1 missing in row 1, y2 failed. DATA= holds x y1 y2.
  request(true, false, true, false, false, false, false);
  rs.n_dep = 2;
  g_stat_slots = 4;
  rs.per_dep_rows = 1;
  rs.any_dep_missing = 1;
  std::vector<int32_t> status = {0, -1};
  rs.dep_status = status.data();
  std::vector<int32_t> miss = {0, 0, 1, 0, 0, 0};
  rs.dep_missing = miss.data();
  stats = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1};
  fitted = {10, 0, 30, 0, 0, 0};  // y1 compacted: rows 0 and 2
  resp = {11, 0, 33, 0, 0, 0};
  std::vector<double> notfit = {20.0};
  double* notfit_pred[2] = {notfit.data(), nullptr};
  rs.notfit_pred = notfit_pred;
  rs.n_obs_used = 3;
  prepare(3);
  g_feed.rows = {{1, 11, 5}, {2, M, 6}, {3, 33, 7}};
  vm::write_output_data_set(&rs);
  auto& w = g_feed.written;  // x y1 y2 P1 P2 R1 R2
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0][3], 10);
  EXPECT_EQ(w[0][5], 1);
  EXPECT_EQ(w[1][3], 20);  // outside-fit prediction
  EXPECT_EQ(w[2][3], 30);
  EXPECT_EQ(w[2][5], 3);
  for (auto& r : w) EXPECT_TRUE(std::isnan(r[4]) && std::isnan(r[6]));
}

}  // namespace

namespace {

// One SCORE statement over a set holding x; STD and UCLM requested.
struct ScoreFixture : OutputFixture {
  std::vector<double> in_values = std::vector<double>(4), out_values = std::vector<double>(8);
  double* in_ptr[1];
  double* out_ptr[1];
  vm::DataSet* sets[1] = {reinterpret_cast<vm::DataSet*>(9)};
  vm::Binding* bindings[1] = {reinterpret_cast<vm::Binding*>(3)};
  vm::OutDefinition* defs[1] = {};
  uint8_t std_[1] = {1}, lclm[1] = {0}, uclm[1] = {1}, need[1] = {1}, nomatch[1] = {0};
  int32_t by_status[1] = {0}, n_points[1] = {2};
  std::vector<double> pred = {4.0, 6.0}, se = {0.25, -1.0};
  double* pred_ptr[1] = {pred.data()};
  double* se_ptr[1] = {se.data()};

  void SetUp() override {
    OutputFixture::SetUp();
    family.ds_fetch = [](vm::Binding*) {
      g_rs->score_in_values[0][0] = g_feed.rows[g_feed.cursor++][0];
      return 0;
    };
    family.ds_write = [](vm::OutDefinition*) {
      g_feed.written.emplace_back(g_rs->score_out_values[0], g_rs->score_out_values[0] + 3);
      return 0;
    };
    in_ptr[0] = in_values.data();
    out_ptr[0] = out_values.data();
    rs.n_score = 1;
    rs.score_data = sets;
    rs.score_out = sets;
    rs.score_binding = bindings;
    rs.score_out_def = defs;
    rs.score_in_values = in_ptr;
    rs.score_out_values = out_ptr;
    rs.score_std = std_, rs.score_lclm = lclm, rs.score_uclm = uclm;
    rs.score_need_stderr = need, rs.score_no_by_match = nomatch;
    rs.score_by_status = by_status, rs.score_n_points = n_points;
    rs.score_pred_out = pred_ptr, rs.score_se_out = se_ptr;
    stats = {0, 0, 4, 1, 0, 2};  // sigma^2 = 4
    rs.fit_stats_all = stats.data();
  }
};

TEST_F(ScoreFixture, MissingPointTakesNoPrediction) {
  g_feed.rows = {{1}, {M}, {2}};
  EXPECT_EQ(vm::write_score_data_sets(&rs), 0);
  auto& w = g_feed.written;  // P StD UCLM
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0][0], 4.0);
  EXPECT_EQ(w[0][1], 1.0);  // sqrt(0.25 * 4)
  EXPECT_NEAR(w[0][2], 4.0 + kZ, 1e-15);
  EXPECT_TRUE(std::isnan(w[1][0]) && std::isnan(w[1][1]));
  EXPECT_EQ(w[2][0], 6.0);           // the second point
  EXPECT_TRUE(std::isnan(w[2][1]));  // negative factor: no standard error
}

TEST_F(ScoreFixture, GroupMessages) {
  struct Case {
    int status, points;
    uint8_t nomatch;
    std::vector<int> want;
    size_t written;
  } cases[] = {{1, 2, 0, {59}, 0}, {2, 2, 0, {59, 60}, 0}, {2, 2, 1, {}, 2}, {0, 0, 0, {62}, 0}};
  for (const auto& c : cases) {
    host.messages.clear();
    g_feed = Feed{};
    g_feed.rows = {{1}, {2}};
    by_status[0] = c.status, n_points[0] = c.points, nomatch[0] = c.nomatch;
    vm::write_score_data_sets(&rs);
    std::vector<int> got;
    for (auto& m : host.messages) got.push_back(m.second);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g_feed.written.size(), c.written);
  }
}

}  // namespace
