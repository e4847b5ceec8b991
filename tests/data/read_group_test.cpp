// Output variables and observation reading, run against the host's CSV data
// set service inside a host step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/steps.h"
#include "runtime/dataset/dataset_api.h"
#include "tests/support/test_host.h"

namespace fs = std::filesystem;

namespace {

// A model as the statements would give it, by variable names of DATA=.
struct Model {
  // settings() looks these names up in the open data set and keeps the list order, so the order
  // given here is the order of the dependents in the run, whatever their order in the CSV header.
  std::vector<std::string> dep, par, smooth, id;
  // Empty means no frequency variable: settings() then leaves has_freq at zero.
  std::string freq;
  std::vector<std::string> by;
  double alpha = 0.05;
  bool pred = false, std_ = false, resid = false, lclm = false, uclm = false, adiag = false,
       coef = false;
  // Switches on both graphics_on and plot_fit.
  bool graphics = false;
  // An empty list leaves has_lambda_list at zero.
  std::vector<double> lambda;
};

// What one BY group's reading left, copied out of the group pool.
struct Group {
  // The code read_group returned, or kRcMemory when the group's pool could not be made and nothing
  // was read.
  int rc = 0;
  // Nonzero with a failing rc means the group's arrays are still readable, so capture() copies
  // them despite the failure.
  int partial = 0;
  int n_obs = 0, n_used = 0, n_excl_missing = 0, n_excl_freq = 0;
  int per_dep_rows = 0, any_dep_missing = 0, any_freq_excluded = 0;
  // Row by row for the arrays with several columns: dependent k of used observation i is
  // response[i * n_dep + k].
  std::vector<double> x, par, freq, response;
  // dep_missing has one flag per used row and dependent; dep_missing_count has one total per
  // dependent and also counts rows that were not used.
  std::vector<int> dep_missing, dep_missing_count;
  // One list per dependent, with dep_missing_count[k] points of n_smooth values.
  std::vector<std::vector<double>> notfit_x;
  // The points of the observations their frequency excluded, n_excl_freq of them.
  std::vector<double> nofit_x;
  std::vector<double> smooth_min, smooth_max;
  std::vector<int> score_points, score_status;
  std::vector<std::vector<double>> score_x;
  std::vector<std::string> score_names;
};

// Each test writes CSV files into a temporary folder known as library T, fills a Model and calls
// run(), which returns one Group per BY group. The run state holds raw pointers into the fixture's
// vectors, so those vectors must stay unchanged and alive from settings() until the step ends.
class ReadGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and leaves the
    // final path in the same string.
    std::string tmpl = (fs::temp_directory_path() / "vm_rg_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    host_.state().libraries["T"] = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& file, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a step opens it. Binary mode keeps the line ends as written.
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }

  // Fills the run settings the statements would give for model `m` on the
  // open data set `data`.
  void settings(vm::RunState* rs, vm::DataSet* data, const Model& m) {
    // Appends to the target without clearing it; run() empties the vectors first, or a second run
    // would carry the earlier variables too.
    auto nums = [&](const std::vector<std::string>& names, std::vector<int32_t>* to) {
      for (const auto& n : names) to->push_back(vmh::ds_variable_find(data, n));
    };
    nums(m.dep, &dep_);
    nums(m.par, &par_);
    nums(m.smooth, &smooth_);
    nums(m.id, &id_);
    rs->data_in = data;
    rs->n_data_vars = vmh::ds_variable_count(data);
    rs->n_dep = static_cast<int>(dep_.size());
    // The pointer is taken after the vector has its last element, since a later push_back could
    // move the storage.
    rs->dep_vars = dep_.data();
    rs->n_par = static_cast<int>(par_.size());
    rs->par_vars = par_.data();
    rs->has_par = rs->n_par > 0;
    rs->n_smooth = static_cast<int>(smooth_.size());
    rs->smooth_vars = smooth_.data();
    rs->has_smooth = 1;
    rs->n_id = static_cast<int>(id_.size());
    rs->id_vars = id_.data();
    rs->has_id = rs->n_id > 0;
    if (!m.freq.empty()) {
      rs->has_freq = 1;
      rs->n_freq = 1;
      rs->freq_var = vmh::ds_variable_find(data, m.freq);
    }
    rs->alpha = m.alpha;
    rs->m_order = 2;
    rs->out_pred = m.pred;
    rs->out_std = m.std_;
    rs->out_resid = m.resid;
    rs->out_lclm = m.lclm;
    rs->out_uclm = m.uclm;
    rs->out_adiag = m.adiag;
    rs->out_coef = m.coef;
    // Adds the flags as 0 or 1: PRED with RESID gives 2. A zero total makes run() open no OUT=
    // data set.
    rs->n_out_stats = m.pred + m.std_ + m.resid + m.lclm + m.uclm + m.adiag + m.coef;
    // PRED, RESID and COEF alone do not ask for standard errors; the other four statistics do.
    rs->out_need_stderr = m.std_ || m.lclm || m.uclm || m.adiag;
    rs->graphics_on = m.graphics;
    rs->plot_fit = m.graphics;
    if (!m.lambda.empty()) {
      // The run state points at the fixture's own copy, which lives as long as rs_ does.
      lambda_ = m.lambda;
      rs->lambda_list = lambda_.data();
      rs->n_lambda_list = static_cast<int>(lambda_.size());
      rs->has_lambda_list = 1;
    }
    if (!m.by.empty()) {
      std::vector<int> by;
      for (const auto& b : m.by) by.push_back(vmh::ds_variable_find(data, b));
      // The flag vector has one false entry per BY variable, so its length must follow that of the
      // index list.
      vmh::ds_set_by(data, by, std::vector<bool>(by.size(), false), false);
    }
  }

  // Has to run before the group pool is destroyed: it turns pointers and counts of the run state
  // into vectors the test can inspect after the step.
  static Group capture(vm::RunState* rs, int rc) {
    Group g;
    g.rc = rc;
    g.partial = rs->group_partial;
    g.n_obs = rs->n_obs_group;
    g.n_used = rs->n_obs_used;
    g.n_excl_missing = rs->n_excluded_missing;
    g.n_excl_freq = rs->n_excluded_freq;
    g.per_dep_rows = rs->per_dep_rows;
    g.any_dep_missing = rs->any_dep_missing;
    g.any_freq_excluded = rs->any_freq_excluded;
    // After a failure that left no partial result the array pointers may not be followed, so the
    // group carries its codes and counts and empty vectors.
    if (vm::rc_failed(rc) && !rs->group_partial) return g;
    const int n = rs->n_obs_used, d = rs->n_smooth, np = rs->n_par, nd = rs->n_dep;
    g.x.assign(rs->x_saved, rs->x_saved + n * d);
    g.par.assign(rs->par_work, rs->par_work + n * np);
    if (rs->freq) g.freq.assign(rs->freq, rs->freq + n);
    g.response.assign(rs->response, rs->response + n * nd);
    g.dep_missing.assign(rs->dep_missing, rs->dep_missing + n * nd);
    g.dep_missing_count.assign(rs->dep_missing_count, rs->dep_missing_count + nd);
    if (rs->notfit_x)
      for (int k = 0; k < nd; ++k)
        g.notfit_x.emplace_back(rs->notfit_x[k], rs->notfit_x[k] + rs->dep_missing_count[k] * d);
    if (rs->nofit_x) g.nofit_x.assign(rs->nofit_x, rs->nofit_x + rs->n_excluded_freq * d);
    if (rs->smooth_min) {
      g.smooth_min.assign(rs->smooth_min, rs->smooth_min + d);
      g.smooth_max.assign(rs->smooth_max, rs->smooth_max + d);
    }
    // A null score_n_points ends the loop at once, which covers runs without SCORE sets.
    for (int i = 0; rs->score_n_points && i < rs->n_score; ++i) {
      g.score_points.push_back(rs->score_n_points[i]);
      g.score_status.push_back(rs->score_by_status[i]);
      // A set without points for this group may have a null array; the pair of null pointers then
      // makes an empty vector, keeping the index equal to that of the SCORE set.
      g.score_x.emplace_back(rs->score_x[i] ? rs->score_x[i] : nullptr,
                             rs->score_x[i] ? rs->score_x[i] + rs->score_n_points[i] * d : nullptr);
      uint16_t len;
      // Each name takes 34 bytes, a 2-byte length and then up to 32 characters without a
      // terminator. For i = 1 the length is at byte 34 and the text at byte 36.
      std::memcpy(&len, rs->score_names + 34 * i, 2);
      g.score_names.emplace_back(rs->score_names + 34 * i + 2, len);
    }
    return g;
  }

  // Runs the set-up and the reading of every BY group of T.<member> in one
  // step, the way the driver does; `score` names SCORE data sets.
  std::vector<Group> run(const std::string& member, const Model& m,
                         const std::vector<std::string>& score = {}, int* setup_rc = nullptr) {
    std::vector<Group> groups;
    // Tests call run() several times on one fixture, and settings() and the SCORE loop append to
    // these vectors.
    dep_.clear(), par_.clear(), smooth_.clear(), id_.clear();
    score_in_.clear(), score_out_.clear();
    // Zero is the starting state settings() relies on: it sets the optional parts when the model
    // has them and leaves the rest alone. It also drops pointers left from the previous run.
    std::memset(static_cast<void*>(&rs_), 0, sizeof rs_);
    host_.run_step([&] {
      vm::RunState* rs = &rs_;
      std::string err;
      vm::DataSet* data = vmh::open_input(vmh::DsName{"T", member, ""}, {}, &err);
      // A failed assertion here returns from the lambda, not from the test; run() then gives back
      // an empty vector, which the callers' size checks catch.
      ASSERT_NE(data, nullptr) << err;
      settings(rs, data, m);
      if (rs->n_out_stats > 0)
        rs->output_out = vmh::open_output(vmh::DsName{"T", "out", ""}, {}, &err);
      for (const auto& s : score) {
        score_in_.push_back(vmh::open_input(vmh::DsName{"T", s, ""}, {}, &err));
        score_out_.push_back(vmh::open_output(vmh::DsName{"T", s + "_out", ""}, {}, &err));
      }
      if (!score.empty()) {
        rs->n_score = static_cast<int>(score.size());
        rs->has_score_data = rs->has_score_out = 1;
        rs->score_data = score_in_.data();
        rs->score_out = score_out_.data();
        // One zeroed buffer is cut into slices of score.size() flags. With two SCORE sets
        // score_lclm starts at 2 and score_no_by_match at 8. The buffer gets its full size before
        // any pointer into it is taken.
        flags_.assign(7 * score.size(), 0);
        rs->score_std = flags_.data();
        rs->score_lclm = flags_.data() + score.size();
        rs->score_uclm = flags_.data() + 2 * score.size();
        rs->score_need_stderr = flags_.data() + 3 * score.size();
        rs->score_no_by_match = flags_.data() + 4 * score.size();
        for (size_t i = 0; i < score.size(); ++i)
          if (vm::ds_check_score_data(data, score_in_[i]) == 2) rs->score_no_by_match[i] = 1;
      }
      // Pools that cannot be made end the step as the driver ends it.
      rs->step_pool = vm::pool_create(0, 1024, 4098);
      if (!rs->step_pool) {
        vm::msg_issue(vm::kGroup, 45);
        if (setup_rc) *setup_rc = vm::kRcMemory;
        return;
      }
      int rc = vm::setup_output_variables(rs);
      // Skipped after a failure, so that setup_rc reports the first error.
      if (rc == 0 && !score.empty()) rc = vm::setup_score_variables(rs);
      if (setup_rc) *setup_rc = rc;
      // A failed set-up reads nothing, and the test sees the code with no groups.
      if (rc != 0) return;
      for (size_t i = 0; i < score.size(); ++i) {
        // The SCORE sets are opened and bound before the first BY group, as read_group also fills
        // the score points of each group.
        vm::ds_open_read(score_in_[i]);
        vm::ds_bind_open(rs->score_binding[i]);
      }
      vm::ds_open_read(data);
      vm::ds_bind_open(rs->in_binding);
      while (vm::ds_by_next(data) == 1) {
        // The run state is shared by all groups, so the flag of the previous group would otherwise
        // make capture() follow arrays this group does not have.
        rs->group_partial = 0;
        rs->group_pool = vm::pool_create(0, 1024, 4098);
        if (!rs->group_pool) {
          vm::msg_issue(vm::kGroup, 45);
          // The failure is recorded as a group of its own, so callers find the memory code in the
          // same place as one from read_group. The break still reaches the closing of the outputs
          // below.
          Group oom;
          oom.rc = vm::kRcMemory;
          groups.push_back(oom);
          break;
        }
        vm::clear_fit_results(rs);
        int grc = vm::read_group(rs);
        // Copy first, destroy afterwards: the group's arrays live in the pool released at the end
        // of this iteration. The hook also gets its look at the run state before that.
        groups.push_back(capture(rs, grc));
        if (id_capture_) id_capture_(rs);
        vm::pool_destroy(rs->group_pool);
      }
      // The definition is null when the model asked for no output statistics.
      if (rs->out_definition) vm::ds_out_close(rs->out_definition);
      for (size_t i = 0; i < score.size(); ++i) vm::ds_out_close(rs->score_out_def[i]);
    });
    return groups;
  }

  std::vector<std::string> out_header() {
    std::ifstream in(dir_ / "out.csv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream ss(line);
    // Splits at every comma without regard to quotes, which is enough for plain variable names.
    for (std::string n; std::getline(ss, n, ',');) names.push_back(n);
    return names;
  }
  std::map<std::string, std::string> out_labels(const std::string& file = "out.schema.json") {
    std::ifstream in(dir_ / file);
    nlohmann::json j = nlohmann::json::parse(in);
    std::map<std::string, std::string> labels;
    // A variable without a label is entered with an empty text.
    for (const auto& v : j["variables"]) labels[v["name"]] = v.value("label", "");
    return labels;
  }

  vmh::TestHost host_;
  fs::path dir_;
  vm::RunState rs_{};
  std::vector<int32_t> dep_, par_, smooth_, id_;
  std::vector<double> lambda_;
  std::vector<vm::DataSet*> score_in_, score_out_;
  std::vector<uint8_t> flags_;
  // Optional hook, called once per group after capture(); it lets a test look at run state fields
  // that Group does not carry.
  std::function<void(vm::RunState*)> id_capture_;
};

TEST_F(ReadGroupTest, OutputVariableNamesLabelsAndOrder) {
  const std::string y32 = "abcdefghijklmnopqrstuvwxyz012345";  // 32 characters
  write("d.csv", "x," + y32 + ",y1\n1,2,3\n2,3,4\n");
  struct Case {
    const char* what;
    Model m;
    std::vector<std::string> names;  // after the DATA= variables
    std::map<std::string, std::string> labels;
  };
  // The dependents are listed against their order in the file, to show that the output names
  // follow the MODEL order, and that both P_ names come before the R_ names.
  Model both;
  both.dep = {"y1", "x"};
  both.smooth = {y32};
  both.pred = both.resid = true;
  Model alpha;
  alpha.dep = {"y1"};
  alpha.smooth = {"x"};
  alpha.alpha = 0.1;
  alpha.lclm = alpha.uclm = true;
  // Prefix and name together must fit 32 characters, so the name is cut by the prefix length: P_
  // leaves 30 characters, StD_ 28, LCLM_ 27 and Adiag_ 26. The labels keep the full name.
  Model longname;
  longname.dep = {y32};
  longname.smooth = {"x"};
  longname.pred = longname.std_ = longname.resid = longname.lclm = longname.uclm = longname.adiag =
      longname.coef = true;
  const std::vector<Case> cases = {
      {"PRED and RESID of two dependents",
       both,
       {"P_y1", "P_x", "R_y1", "R_x"},
       {{"P_y1", "Predicted Value of y1"}, {"R_x", "Residual of x"}}},
      {"ALPHA=0.1 in the limits' labels",
       alpha,
       {"LCLM_y1", "UCLM_y1"},
       {{"LCLM_y1", "Lower 90% Confidence Limit for Mean of y1"},
        {"UCLM_y1", "Upper 90% Confidence Limit for Mean of y1"}}},
      {"a 32-character dependent",
       longname,
       {"P_" + y32.substr(0, 30), "StD_" + y32.substr(0, 28), "R_" + y32.substr(0, 30),
        "LCLM_" + y32.substr(0, 27), "UCLM_" + y32.substr(0, 27), "Adiag_" + y32.substr(0, 26),
        "Coef_" + y32.substr(0, 27)},
       {{"P_" + y32.substr(0, 30), "Predicted Value of " + y32},
        {"StD_" + y32.substr(0, 28), "Standard Deviation of " + y32},
        {"LCLM_" + y32.substr(0, 27), "Lower 95% Confidence Limit for Mean of " + y32},
        {"Adiag_" + y32.substr(0, 26), "Diagonal Elements of Matrix A for " + y32},
        {"Coef_" + y32.substr(0, 27), "Coefficients of " + y32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value that is not success, so a step that never reaches the set-up fails the
    // check.
    int rc = -1;
    run("d", c.m, {}, &rc);
    EXPECT_EQ(rc, 0);
    // The variables of DATA= lead the output in file order, followed by the statistics.
    std::vector<std::string> want = {"x", y32, "y1"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(out_header(), want);
    auto labels = out_labels();
    for (const auto& [name, label] : c.labels) EXPECT_EQ(labels[name], label) << name;
  }
}

TEST_F(ReadGroupTest, IdVariableSlots) {
  // The ID text has 20 characters. Values are held in 8-byte slots, so it takes 3 of them (24
  // bytes) and the numeric ID takes 1, 4 in total.
  write("d.csv", "x,y,code,n\n1,2,ABCDEFGHIJKLMNOPQRST,7\n");
  Model m;
  m.dep = {"y"};
  m.smooth = {"x"};
  m.id = {"code", "n"};
  std::string text;
  double n_value = 0;
  int slots0 = 0, slots1 = 0, total = 0;
  id_capture_ = [&](vm::RunState* rs) {
    slots0 = rs->id_slots[0];
    slots1 = rs->id_slots[1];
    total = rs->n_id_slots;
    // The buffer holds the last observation read: the ID text after x and y.
    text.assign(reinterpret_cast<const char*>(rs->model_values + 2), 20);
    // Two slots for x and y plus the three of the text put n at index 5.
    n_value = rs->model_values[2 + 3];
  };
  run("d", m);
  EXPECT_EQ(slots0, 3);
  EXPECT_EQ(slots1, 1);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(text, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(n_value, 7.0);
}

TEST_F(ReadGroupTest, ScoreVariableChecks) {
  write("d.csv", "p,x,y\n1,2,3\n");
  write("s_char.csv", "p,x\n1,a\n");
  write("s_charp.csv", "p,x\na,1\n");
  write("s_missing.csv", "p\n1\n");
  // The variables stand in another order than in DATA= and with one more beside them; matching by
  // name has to accept that.
  write("s_ok.csv", "x,p,extra\n1,2,3\n");
  Model m;
  m.dep = {"y"};
  m.par = {"p"};
  m.smooth = {"x"};
  struct Case {
    const char* score;
    int rc;
    int message;
  };
  for (const auto& c : std::vector<Case>{
           {"s_char", 1012, 89}, {"s_charp", 1012, 88}, {"s_missing", 1012, 84}, {"s_ok", 0, 0}}) {
    SCOPED_TRACE(c.score);
    // Without this a message of the previous case could satisfy the check of the next one.
    host_.clear_log();
    int rc = -1;
    run("d", m, {c.score}, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.message) {
      EXPECT_TRUE(host_.issued(638, c.message));
      // Message 84 reports an absent variable, which has no type to name; the other two report one
      // of the wrong type.
      if (c.message != 84) {
        EXPECT_TRUE(host_.logged("(type 2)"));
      }
    }
  }
  // The SCORE OUT= set: the SCORE set's variables, then the prediction.
  std::ifstream in(dir_ / "s_ok_out.csv");
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "x,p,extra,P_y");
}

// One row per observation: which group arrays it reaches.
TEST_F(ReadGroupTest, ObservationRules) {
  write("f.csv",
        "x,p,f,y1,y2\n"
        "1,10,1,5,6\n"    // used
        "2,20,0.5,5,6\n"  // FREQ below 1: no-fit set
        "3,30,2.7,5,6\n"  // FREQ 2 used
        "4,40,1,.,6\n"    // y1 missing: used, not-fitted set of y1
        "5,50,1,.,.\n"    // all missing: not used, not-fitted set of both
        ".,60,1,5,6\n"    // smoothing value missing: nowhere
        "7,70,.,5,6\n"    // FREQ missing: no-fit set
        "8,.,.,5,6\n");   // parametric missing: nowhere, counted as missing
  Model m;
  m.dep = {"y1", "y2"};
  m.par = {"p"};
  m.smooth = {"x"};
  m.freq = "f";
  m.graphics = true;
  auto g = run("f", m);
  ASSERT_EQ(g.size(), 1u);
  const Group& r = g[0];
  EXPECT_EQ(r.rc, 0);
  // Every row is counted: 3 used, 3 excluded for missing values and 2 for their frequency make 8.
  EXPECT_EQ(r.n_obs, 8);
  EXPECT_EQ(r.n_used, 3);
  EXPECT_EQ(r.x, (std::vector<double>{1, 3, 4}));
  EXPECT_EQ(r.par, (std::vector<double>{10, 30, 40}));
  // The fraction is dropped, not rounded: 2.7 counts as 2.
  EXPECT_EQ(r.freq, (std::vector<double>{1, 2, 1}));
  // Pairs of y1 and y2 for the used rows x = 1, 3 and 4; the single 1 is y1 of the third.
  EXPECT_EQ(r.dep_missing, (std::vector<int>{0, 0, 0, 0, 1, 0}));
  EXPECT_TRUE(std::isnan(r.response[4]));
  EXPECT_EQ(r.response[5], 6.0);
  // y1 is missing at x = 4 and 5, y2 at 5. The row at 5 is not used but still counts, because its
  // point belongs to the not-fitted sets.
  EXPECT_EQ(r.dep_missing_count, (std::vector<int>{2, 1}));
  EXPECT_EQ(r.per_dep_rows, 1);
  EXPECT_EQ(r.any_dep_missing, 1);
  EXPECT_EQ(r.n_excl_missing, 3);  // all dependents missing, smoothing missing, parametric missing
  EXPECT_EQ(r.n_excl_freq, 2);
  EXPECT_EQ(r.any_freq_excluded, 1);
  ASSERT_EQ(r.notfit_x.size(), 2u);
  EXPECT_EQ(r.notfit_x[0], (std::vector<double>{4, 5}));
  EXPECT_EQ(r.notfit_x[1], (std::vector<double>{5}));
  EXPECT_EQ(r.nofit_x, (std::vector<double>{2, 7}));
  EXPECT_EQ(r.smooth_min, (std::vector<double>{1}));
  // The range stops at 4: the points 5 and 7, kept for other sets, do not widen it.
  EXPECT_EQ(r.smooth_max, (std::vector<double>{4}));
  // One message although two rows were excluded by their frequency.
  EXPECT_EQ(host_.count(638, 80), 1);
  EXPECT_EQ(host_.count(638, 81), 1);  // 0.5 and 2.7 are both fractions; the first one speaks
}

TEST_F(ReadGroupTest, FrequencyMessagesEachOncePerGroup) {
  // Group 1 has two fractions of at least 1, kept as 2 and 3. Group 2 has 0.5 and 0, both
  // excluded, and one plain 1.
  write("f.csv", "g,x,f,y\n1,1,2.7,1\n1,2,3.5,1\n2,1,0.5,1\n2,2,0,1\n2,3,1,1\n");
  Model m;
  m.dep = {"y"};
  m.smooth = {"x"};
  m.freq = "f";
  m.by = {"g"};
  auto g = run("f", m);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].freq, (std::vector<double>{2, 3}));
  EXPECT_EQ(g[1].n_used, 1);
  EXPECT_EQ(g[1].n_excl_freq, 2);
  EXPECT_EQ(host_.count(638, 81), 2);  // first group, and 0.5 in the second
  // The first group excludes nothing, so the second is the one that speaks.
  EXPECT_EQ(host_.count(638, 80), 1);
}

TEST_F(ReadGroupTest, GroupsWithoutUsableRowsAndValueLimits) {
  // The two kinds of variable treat this value differently: a dependent fails when its absolute
  // value reaches it, a smoothing value when it goes beyond it.
  const std::string lim = "1.3407807929942594e151";
  struct Case {
    const char* what;
    std::string csv;
    int rc;
    int partial;
    int message;
  };
  const std::vector<Case> cases = {
      {"every smoothing value missing", "x,y\n.,1\n.,2\n", 1008, 1, 34},
      {"every dependent missing", "x,y\n1,.\n2,.\n", 1008, 1, 34},
      {"dependent at the limit", "x,y\n1,1\n2," + lim + "\n", 1008, 0, 87},
      {"negative dependent at the limit", "x,y\n1,-" + lim + "\n", 1008, 0, 87},
      {"dependent just below the limit", "x,y\n1,1.3407807929942593e151\n2,1\n", 0, 0, 0},
      {"smoothing value at the limit", "x,y\n" + lim + ",1\n2,1\n", 0, 0, 0},
      {"smoothing value above the limit", "x,y\n1.3407807929942596e151,1\n2,1\n", 1008, 0, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("v.csv", c.csv);
    host_.clear_log();
    Model m;
    m.dep = {"y"};
    m.smooth = {"x"};
    m.std_ = true;
    auto g = run("v", m);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].rc, c.rc);
    EXPECT_EQ(g[0].partial, c.partial);
    if (c.message) {
      EXPECT_TRUE(host_.issued(638, c.message));
    }
    if (c.rc == 0) {
      EXPECT_FALSE(host_.issued(638, 87));
    }
  }
}

TEST_F(ReadGroupTest, ScoreSetsByGroupAndWhole) {
  write("d.csv", "g,x,y\n1,1,1\n1,2,2\n2,1,1\n3,1,1\n");
  // The missing x in group 1 is skipped, leaving 10 and 11. Group 2 has no rows here, which gives
  // 0 points and status 1 without failing the group.
  write("sg.csv", "g,x\n1,10\n1,.\n1,11\n3,30\n");
  // There is no g in this set, so each BY group gets both of its points.
  write("sw.csv", "x\n5\n6\n");
  Model m;
  m.dep = {"y"};
  m.smooth = {"x"};
  m.by = {"g"};
  m.lambda = {0.5, 2};
  auto g = run("d", m, {"sg", "sw"});
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].score_points, (std::vector<int>{2, 2}));
  EXPECT_EQ(g[0].score_x[0], (std::vector<double>{10, 11}));
  EXPECT_EQ(g[0].score_x[1], (std::vector<double>{5, 6}));
  EXPECT_EQ(g[1].score_points, (std::vector<int>{0, 2}));
  EXPECT_EQ(g[1].score_status[0], 1);
  EXPECT_EQ(g[2].score_x[0], (std::vector<double>{30}));
  // Library and member names are reported in upper case, though the files were named in lower
  // case.
  EXPECT_EQ(g[0].score_names, (std::vector<std::string>{"T.SG", "T.SW"}));
}

TEST_F(ReadGroupTest, OutOfMemoryEverywhere) {
  // The rows are mixed so that more arrays get allocated: a missing dependent, a frequency below 1
  // and a second BY group, with graphics, output statistics and a SCORE set besides.
  write("d.csv", "g,x,f,y1,y2\n1,1,1,1,.\n1,2,0.5,2,2\n2,1,1,1,1\n");
  write("s.csv", "x\n1\n");
  Model m;
  m.dep = {"y1", "y2"};
  m.smooth = {"x"};
  m.freq = "f";
  m.by = {"g"};
  m.pred = m.std_ = true;
  m.graphics = true;
  // Drive each allocation of the step to fail in turn: message 45 and code
  // 1016, never a crash, and no memory left behind.
  int n = 1;
  for (; n < 400; ++n) {
    SCOPED_TRACE(n);
    host_.set("FAILALLOC", std::to_string(n));
    host_.clear_log();
    int setup_rc = 0;
    auto g = run("d", m, {"s"}, &setup_rc);
    // The failure may hit the set-up or any group, so both places are searched for the memory
    // code.
    bool failed = setup_rc == 1016;
    for (const auto& r : g) failed = failed || r.rc == 1016;
    // A run without the code means n has passed the last allocation, and the loop is done.
    if (!failed) break;
    EXPECT_TRUE(host_.issued(638, 45));
    EXPECT_EQ(host_.live_blocks(), 0u);
  }
  // The lower bound shows that failures really were provoked; the upper one that the loop ended
  // with a complete run and not by reaching its limit.
  EXPECT_GT(n, 20);
  EXPECT_LT(n, 400);
  host_.set("FAILALLOC", "0");
}

}  // namespace
