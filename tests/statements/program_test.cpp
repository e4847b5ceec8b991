// Programs run through the host: the parse of the step, statement
// interpretation and the variable-list check, with the messages they give
// (found by number in the log) and the settings they leave.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/steps.h"
#include "host/statements.h"
#include "runtime/dataset/dataset_api.h"
#include "tests/support/statement_text.h"
#include "tests/support/test_host.h"

namespace {

namespace fs = std::filesystem;

using vmtest::statements;

// Each run builds a new host over two small data sets shared by the suite, executes one program as
// a step and leaves the host in place, so that a test can read its messages and log afterwards.
class ProgramTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time from
  // deleting each other's files.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vm_statements_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream a(dir_ / "a.csv");
    // The column order matters: the tests expect one-based variable numbers such as y = 1, x1 = 4,
    // g = 7 and f = 8. A column inserted in the middle would shift them.
    a << "y,y2,x,x1,x2,x3,g,f,w,name\n"
         "1,2,0.1,1,2,3,u,1,1,p\n"
         "2,3,0.2,2,3,4,u,2,1,q\n"
         "3,5,0.3,3,4,6,v,1,2,r\n"
         "4,4,0.4,5,5,7,v,1,1,s\n";
    // This data set holds only the numeric x, so it can be scored with a model in x, and
    // _character_ finds no variable in it.
    std::ofstream s(dir_ / "s.csv");
    s << "x\n0.15\n0.25\n";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs the statement stage of one step over `program`; returns the step's code.
  // `check` looks at the settings inside the step, while the memory they point to lives.
  int run(const std::string& program, bool graphics = true, const std::string& last = "",
          const std::function<void(const vm::RunState&)>* check = nullptr) {
    host_.reset();  // one host at a time
    // Assigning the new host without the reset above would construct it while the old one still
    // exists.
    host_ = std::make_unique<vmh::TestHost>();
    host_->state().libraries["WORK"] = dir_;
    host_->state().step_statements = statements(program);
    host_->state().step_keyword = "VELMARIK";
    host_->state().last_written = last;
    // Settings go into each new host, so they hold for all later runs of the test until settings_
    // is changed.
    for (const auto& [k, v] : settings_) host_->set(k, v);
    rs_ = std::make_unique<vm::RunState>();
    // Starting from zero bytes, a field the interpretation does not write reads as 0, false or
    // null. Defaults with another value, such as alpha 0.05, must therefore have been written by
    // the code under test.
    std::memset(static_cast<void*>(rs_.get()), 0, sizeof(vm::RunState));
    vm::RunState* rs = rs_.get();
    int* mode = &trace_mode_;
    *mode = -1;
    return host_->run_step([rs, graphics, mode, check] {
      rs->step_record = vm::step_setup(nullptr);
      rs->step_pool = vm::pool_create(0, 1024, 4098);
      // This relies on step_end leaving the step without returning, since the next statement
      // dereferences the step record.
      if (rs->step_record == nullptr || rs->step_pool == nullptr) vm::step_end(1016, 0);
      *mode = 2 * rs->step_record->syntax_trace + rs->step_record->semantic_trace;
      rs->graphics_on = graphics ? 1 : 0;
      // The stages depend on each other: the list check runs only after a clean interpretation,
      // and the caller's check only when both gave 0. A check attached to a program that fails is
      // therefore not called.
      int rc = vm::interpret_statements(rs);
      if (rc == 0) rc = vm::check_variable_lists(rs);
      // Both tests are needed: the pointer is null when run is called without a check, while a
      // table case with nullptr as its check gives a valid pointer to an empty function, and
      // calling that would throw.
      if (rc == 0 && check != nullptr && *check) (*check)(*rs);
      vm::step_end(rc, 0);
    });
  }

  // Picks the numbers of one message group out of the host's list, keeping the order of issue.
  // Comparing the whole result also catches messages that were not expected.
  std::vector<int> numbers_of(int group) const {
    std::vector<int> n;
    for (const auto& m : host_->messages())
      if (m.first == group) n.push_back(m.second);
    return n;
  }

  static fs::path dir_;
  std::unique_ptr<vmh::TestHost> host_;
  // Outlives the step, but the memory its pointers refer to does not, so lists must be looked at
  // from the check inside the step.
  std::unique_ptr<vm::RunState> rs_;
  std::vector<std::pair<std::string, std::string>> settings_;
  // Twice the syntax trace plus the semantic trace: 3 for both, 2 for syntax alone, 1 for semantic
  // alone, 0 for none. It stays -1 if the step ended before its record was set up.
  int trace_mode_ = -1;
};

fs::path ProgramTest::dir_;

using Check = std::function<void(const vm::RunState&)>;

// One program with its expected step code and messages. The check may be empty, as it is for
// programs that end with 3000, where it would not be run.
struct Case {
  const char* program;
  int code;
  std::vector<int> messages;  // group 638 numbers, in order
  Check check;
};

// Runs each case on a new host with graphics on and no last-written data set. The program text
// goes into the trace, so a failure names its case although all cases share the same expectations.
#define RUN_CASES(cases)                                   \
  for (const Case& c : cases) {                            \
    SCOPED_TRACE(c.program);                               \
    EXPECT_EQ(run(c.program, true, "", &c.check), c.code); \
    EXPECT_EQ(numbers_of(638), c.messages);                \
  }

// Two outcomes are told apart. A bad value that can be dropped gives a message with code 0 and
// leaves the default, as alpha=1 does with message 44; a value that cannot be used ends the step
// with 3000, as distance=-1 does with message 90.
TEST_F(ProgramTest, ModelDefaultsAndChecks) {
  std::vector<Case> cases = {
      {"velmarik data=a; model y = (x1 x2);",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_EQ(r.n_dep, 1);
         EXPECT_EQ(r.dep_vars[0], 1);
         EXPECT_EQ(r.n_smooth, 2);
         // The expected orders fit the rule that twice the order must exceed the number of
         // smoothing variables, with a default of at least 2. Four variables give 3, since 2 * 2
         // is not above 4. Order 1 is kept for one variable, but for two it is replaced by 2 with
         // message 36.
         EXPECT_EQ(r.m_order, 2);
         EXPECT_EQ(r.alpha, 0.05);
         // -1 stands for no target, and has_df says whether one was given.
         EXPECT_EQ(r.df_target, -1);
         EXPECT_FALSE(r.has_df);
         EXPECT_EQ(r.distance, 0);
         EXPECT_FALSE(r.merge_near);
         EXPECT_FALSE(r.has_par);
         EXPECT_FALSE(r.has_lambda0);
         // Unset is the missing value here, not 0, so it cannot be left to the zeroed run state.
         EXPECT_TRUE(vm::is_missing(r.lambda0));
         EXPECT_EQ(r.n_data_vars, 10);
         EXPECT_EQ(r.n_out_stats, 0);
       }},
      {"velmarik data=a; model y = x;", 3000, {33}, nullptr},
      {"velmarik data=a; model y = (x x1 x2 x3);",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.m_order, 3); }},
      {"velmarik data=a; model y = (x x1) / m=1;",
       0,
       {36},
       [](const vm::RunState& r) { EXPECT_EQ(r.m_order, 2); }},
      {"velmarik data=a; model y = (x) / m=1;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.m_order, 1); }},
      {"velmarik data=a; model y = (x) / m=1e300;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.m_order, 2147483647); }},
      // A fractional order is refused, not truncated.
      {"velmarik data=a; model y = (x) / m=2.5;", 3000, {190}, nullptr},
      {"velmarik data=a; model y = (x x1) / m=-0.5;", 3000, {190}, nullptr},
      {"velmarik data=a; model y = (x) / m=3.0;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.m_order, 3); }},
      {"velmarik data=a; model y = (x) / alpha=1;",
       0,
       {44},
       [](const vm::RunState& r) { EXPECT_EQ(r.alpha, 0.05); }},
      {"velmarik data=a; model y = (x) / alpha=0;", 0, {44}, nullptr},
      {"velmarik data=a; model y = (x) / alpha=0.1;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.alpha, 0.1); }},
      {"velmarik data=a; model y = (x) / df=0;",
       0,
       {37},
       [](const vm::RunState& r) {
         // The rejected 0 must leave the same state as no DF= option at all: flag off and target
         // back at -1.
         EXPECT_FALSE(r.has_df);
         EXPECT_EQ(r.df_target, -1);
       }},
      {"velmarik data=a; model y = (x) / df=-1027;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_FALSE(r.has_df); }},
      {"velmarik data=a; model y = (x) / df=3.5;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_EQ(r.df_target, 3.5); }},
      {"velmarik data=a; model y = (x) / distance=-1;", 3000, {90}, nullptr},
      // Accepted options that change nothing say so.
      {"velmarik data=a; model y = (x) / d=0.01 k=2.9 p method=fastest noint;",
       0,
       {181, 182},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.merge_near);
         // K= is cut to a whole number, 2.9 to 2, unlike M=, where a fraction is refused.
         EXPECT_EQ(r.k_value, 2);
         EXPECT_TRUE(r.p_flag);
         // Set only for the full word: the case after this one gives method=fas, which draws the
         // same message 182 but leaves the flag off.
         EXPECT_TRUE(r.method_fast);
         EXPECT_TRUE(r.no_intercept);
       }},
      {"velmarik data=a; model y = (x) / method=fas;",
       0,
       {182},
       [](const vm::RunState& r) { EXPECT_FALSE(r.method_fast); }},
      {"velmarik data=a; model y = (x) / range=(5, 5);", 3000, {159}, nullptr},
      {"velmarik data=a; model y = (x) / range=(1 5);",
       0,
       {},
       [](const vm::RunState& r) {
         // The comma between the bounds is optional, but the bounds must differ: (5, 5) is refused
         // with message 159.
         EXPECT_TRUE(r.has_range);
         EXPECT_EQ(r.range_lo, 1);
         EXPECT_EQ(r.range_hi, 5);
       }},
      {"velmarik data=s; model _character_ = (x);", 3000, {76}, nullptr},
      {"velmarik data=a; model y = x1 (x2) ; weight w;",
       0,
       {180},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.has_par);
         EXPECT_EQ(r.par_vars[0], 4);
       }},
  };
  RUN_CASES(cases);
}

// When options compete, one wins and the other is dropped with a message: LOGNLAMBDA= over LAMBDA=
// (38), LOGNLAMBDA0= over LAMBDA0= (40), and DF= over both single values (92 and 93). None of
// these ends the step.
TEST_F(ProgramTest, ListsAndSingleValues) {
  std::vector<Case> cases = {
      {"velmarik data=a; model y = (x) / lambda=(0.5 0);",
       0,
       {39},
       [](const vm::RunState& r) {
         // One bad value, here the 0, discards the whole list and not just that value, so flag,
         // count and pointer must all read as unset.
         EXPECT_FALSE(r.has_lambda_list);
         EXPECT_EQ(r.n_lambda_list, 0);
         EXPECT_EQ(r.lambda_list, nullptr);
       }},
      {"velmarik data=a; model y = (x) / lambda=(1) lognlambda=(-4 to -1 by 0.5);",
       0,
       {38},
       [](const vm::RunState& r) {
         EXPECT_FALSE(r.has_lambda_list);
         // Both ends are included: from -4 to -1 by 0.5 is 3 / 0.5 + 1 = 7 values, the last at
         // index 6.
         ASSERT_EQ(r.n_log_lambda_list, 7);
         EXPECT_EQ(r.log_lambda_list[6], -1);
       }},
      {"velmarik data=a; model y = (x) / lognl=(1 400);",
       0,
       {43},
       [](const vm::RunState& r) { EXPECT_FALSE(r.has_log_lambda_list); }},
      {"velmarik data=a; model y = (x) / lambda0=1 lognlambda0=2;",
       0,
       {40},
       [](const vm::RunState& r) {
         EXPECT_FALSE(r.has_lambda0);
         EXPECT_TRUE(r.has_log_lambda0);
         EXPECT_EQ(r.log_lambda0, 2);
       }},
      {"velmarik data=a; model y = (x) / lambda0=0;",
       0,
       {41},
       [](const vm::RunState& r) { EXPECT_FALSE(r.has_lambda0); }},
      {"velmarik data=a; model y = (x) / lognlmbd0=-309;",
       0,
       {42},
       [](const vm::RunState& r) {
         // The value out of range must not stay behind the cleared flag, so it goes back to
         // missing.
         EXPECT_FALSE(r.has_log_lambda0);
         EXPECT_TRUE(vm::is_missing(r.log_lambda0));
       }},
      {"velmarik data=a; model y = (x) / df=3 lambda0=2;",
       0,
       {92},
       [](const vm::RunState& r) { EXPECT_FALSE(r.has_lambda0); }},
      {"velmarik data=a; model y = (x) / df=3 lognl0=2;",
       0,
       {93},
       [](const vm::RunState& r) { EXPECT_FALSE(r.has_log_lambda0); }},
  };
  RUN_CASES(cases);
}

// Some rules span statements and cannot depend on their order: COEF with two dependents gives
// message 91 whether OUTPUT comes before or after MODEL. Roles may not overlap either: a variable
// that is both dependent and smoothing gives 78, one both parametric and smoothing gives 79.
TEST_F(ProgramTest, StatementCountsAndRoles) {
  std::vector<Case> cases = {
      {"velmarik data=a;", 3000, {64}, nullptr},
      {"velmarik data=a; model y=(x); model y2=(x);", 3000, {65}, nullptr},
      {"velmarik data=a; model y=(x); output out=o1; output out=o2;", 3000, {69}, nullptr},
      {"velmarik data=a; model y=(x); freq f x;", 3000, {74}, nullptr},
      {"velmarik data=a; model y=(x); freq f; id name g;",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.has_freq);
         EXPECT_EQ(r.freq_var, 8);
         EXPECT_TRUE(r.has_id);
         EXPECT_EQ(r.n_id, 2);
       }},
      {"velmarik data=a; model y=(x); by g;",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.has_by);
         EXPECT_EQ(r.by_vars[0], 7);
       }},
      {"velmarik data=a; model y=(x); score data=s;", 3000, {35}, nullptr},
      {"velmarik data=a; model y y2=(x); output out=o coef;", 3000, {91}, nullptr},
      {"velmarik data=a; output out=o coef; model y y2=(x);", 3000, {91}, nullptr},
      {"velmarik data=a; model y=(x); output coef;",
       0,
       {},
       [](const vm::RunState& r) {
         // Without OUT= there is nowhere to write, so the statement is ignored as a whole, its
         // COEF included.
         EXPECT_FALSE(r.has_output);
         EXPECT_EQ(r.n_out_stats, 0);
       }},
      {"velmarik data=a; model y=(x); output out=o;",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.has_output);
         // With no statistic named, the predicted value alone is written.
         EXPECT_EQ(r.n_out_stats, 1);
         EXPECT_TRUE(r.out_pred);
       }},
      {"velmarik data=a; model y=(x); output out=o std r lclm;",
       0,
       {},
       [](const vm::RunState& r) {
         // Naming any statistic replaces the default, so the predicted value is off and the count
         // covers just the three named. The standard error flag must be on for STD and LCLM.
         EXPECT_EQ(r.n_out_stats, 3);
         EXPECT_FALSE(r.out_pred);
         EXPECT_TRUE(r.out_resid);
         EXPECT_TRUE(r.out_need_stderr);
       }},
      {"velmarik data=a; model y=(x); score data=s out=p1 se; score data=s out=p2;",
       0,
       {},
       [](const vm::RunState& r) {
         ASSERT_EQ(r.n_score, 2);
         // Options belong to their own SCORE statement: SE on the first must not reach the second,
         // which falls back to the predicted value.
         EXPECT_TRUE(r.score_std[0] && r.score_need_stderr[0]);
         EXPECT_FALSE(r.score_std[1] || r.score_need_stderr[1]);
         EXPECT_TRUE(r.score_pred[1]);
         EXPECT_TRUE(r.has_score_data && r.has_score_out);
         EXPECT_NE(r.score_no_by_match, nullptr);
       }},
      {"velmarik data=a; model y = x (y);", 3000, {78}, nullptr},
      {"velmarik data=a; model y = (x) y;", 3000, {}, nullptr},  // syntax: list order
      {"velmarik data=a; model y = x (x);", 3000, {79}, nullptr},
      {"velmarik data=a; model y y = (x);", 0, {}, nullptr},  // repeats are not refused
  };
  RUN_CASES(cases);
}

TEST_F(ProgramTest, NoDataSetGivesMessage72) {
  // Neither DATA= nor a last-written data set is given, so there is nothing to read.
  EXPECT_EQ(run("velmarik; model y=(x);"), 3000);
  EXPECT_EQ(numbers_of(638), std::vector<int>{72});
  // The data set written last in the run is the default.
  Check ten_vars = [](const vm::RunState& r) { EXPECT_EQ(r.n_data_vars, 10); };
  // The check is passed by address, so it needs a named object that lives until run returns.
  EXPECT_EQ(run("velmarik; model y=(x);", true, "WORK.A", &ten_vars), 0);
}

// A plot asked for by name that the model cannot give draws a message, while one that came from
// the defaults or from ALL is dropped silently. With three smoothing variables, plots=fit gives
// message 98 but plots=all gives none.
TEST_F(ProgramTest, PlotRequests) {
  std::vector<Case> cases = {
      {"velmarik data=a; model y=(x);",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_TRUE(r.graphics_on);
         EXPECT_TRUE(r.plot_criterion);  // on by default; dropped only beside a single value
         EXPECT_TRUE(r.plot_fit && r.plot_residuals && r.plot_diagnostics);
         EXPECT_FALSE(r.plot_scorepanel || r.plot_rhist);
       }},
      {"velmarik data=a plots(only)=fit; model y=(x1 x2 x3);",
       0,
       {98},
       [](const vm::RunState& r) { EXPECT_FALSE(r.plot_fit); }},
      {"velmarik data=a plots=all; model y=(x1 x2 x3);",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_FALSE(r.plot_fit);
         // The grid follows the fit plot, so dropping that plot leaves no points to evaluate.
         EXPECT_EQ(r.plot_grid_points, 0);
         EXPECT_TRUE(r.plot_rhist && r.plot_qq && r.plot_rf);
       }},
      {"velmarik data=a plots(only)=fitplot; model y=(x);",
       0,
       {},
       [](const vm::RunState& r) {
         // The value tells the kind of fit plot: 1 over one variable with 201 grid points, 2 over
         // two variables with 2601, which is 51 * 51.
         EXPECT_EQ(r.plot_fit, 1);
         EXPECT_EQ(r.plot_fit_obs, 2);
         EXPECT_EQ(r.plot_grid_points, 201);
         // ONLY takes away the default plots that were not named.
         EXPECT_FALSE(r.plot_residuals);
       }},
      {"velmarik data=a plots=(diag(unpack)); model y=(x);",
       0,
       {},
       [](const vm::RunState& r) {
         // UNPACK replaces the diagnostics panel with its single plots, so the panel flag goes off
         // and flags such as plot_rhist come on.
         EXPECT_EQ(r.plot_diagnostics, 0);
         EXPECT_EQ(r.plot_diagnostics_unpack, 1);
         EXPECT_EQ(r.plot_rhist, 1);
       }},
      {"velmarik data=a plots=(fit(clm)); model y=x1 (x);",
       0,
       {104},
       [](const vm::RunState& r) {
         // Parametric variables count too: x1 and x together make two, hence the two-variable
         // form. CLM is then dropped with message 104 while the plot itself stays.
         EXPECT_EQ(r.plot_fit, 2);
         EXPECT_FALSE(r.plot_fit_clm);
         EXPECT_EQ(r.plot_grid_points, 2601);
       }},
      {"velmarik data=a plots=contourfit(obs=none); model y=(x1 x2);",
       0,
       {},
       [](const vm::RunState& r) {
         EXPECT_EQ(r.plot_fit_obs, 0);
         EXPECT_EQ(r.plot_grid_points, 2601);
       }},
      {"velmarik data=a plots=fitpanel; model y=(x);",
       0,
       {96},
       [](const vm::RunState& r) { EXPECT_FALSE(r.plot_fitpanel); }},
      {"velmarik data=a plots=fitpanel; model y=x1 (x x2) / lambda=(1 2);", 0, {97}, nullptr},
      {"velmarik data=a plots=criterion; model y=(x) / lambda0=1;",
       0,
       {94},
       [](const vm::RunState& r) { EXPECT_FALSE(r.plot_criterion); }},
      {"velmarik data=a; model y=(x) / lambda0=1;",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_FALSE(r.plot_criterion); }},
      {"velmarik data=a plots=criterion(nopath); model y=(x);",
       0,
       {95},
       [](const vm::RunState& r) {
         // Only the suboption is lost: message 95 reports NOPATH, and the criterion plot is still
         // made.
         EXPECT_TRUE(r.plot_criterion);
         EXPECT_FALSE(r.plot_criterion_nopath);
       }},
      {"velmarik data=a plots=rbys; model y=(x);", 0, {99}, nullptr},
      {"velmarik data=a plots=score; model y=(x);", 0, {100}, nullptr},
      {"velmarik data=a plots=score; model y=(x1 x2); score data=s out=o;", 0, {101}, nullptr},
      {"velmarik data=a plots=scorepanel; model y=(x);", 0, {102}, nullptr},
      {"velmarik data=a plots=scorepanel; model y=(x1 x2); score data=s out=o;", 0, {103}, nullptr},
      {"velmarik data=a plots=scorepanel(unpack); model y=(x); score data=s out=o;",
       0,
       {},
       [](const vm::RunState& r) {
         // Unlike the diagnostics panel, the score panel keeps its own flag when unpacked, and the
         // single score plot is switched on beside it.
         EXPECT_TRUE(r.plot_scorepanel);
         EXPECT_EQ(r.plot_scorepanel_unpack, 1);
         EXPECT_EQ(r.plot_score, 1);
       }},
      {"velmarik data=a plots=none; model y=(x);",
       0,
       {},
       [](const vm::RunState& r) { EXPECT_FALSE(r.graphics_on); }},
  };
  RUN_CASES(cases);
}

// Message 1104 answers an explicit PLOTS= while graphics are off. The defaults alone must stay
// silent, or each plain step would draw it.
TEST_F(ProgramTest, PlotsWhileGraphicsAreOff) {
  EXPECT_EQ(run("velmarik data=a plots=fit; model y=(x);", false), 0);
  EXPECT_EQ(host_->count(210, 1104), 1);
  EXPECT_EQ(run("velmarik data=a; model y=(x);", false), 0);
  EXPECT_EQ(host_->count(210, 1104), 0);
}

TEST_F(ProgramTest, DebugSettingSwitchesTheTraces) {
  struct {
    const char* debug;
    int syntax, semantic;
  } cases[] = {{"syn sem", 1, 1}, {"sem", 0, 1}, {"SYN", 1, 0}, {"   ", 0, 0}};
  // The words may come in either case and alone or together; a blank setting switches nothing on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    settings_ = {{"DEBUG", c.debug}};
    EXPECT_EQ(run("velmarik data=a; model y=(x);"), 0);
    EXPECT_EQ(trace_mode_, 2 * c.syntax + c.semantic);
    // The log is checked as well as the flags, so a flag that is set without producing its trace
    // lines fails too.
    bool syn = host_->logged("SYN "), sem = host_->logged("SEM ");
    EXPECT_EQ(syn, c.syntax == 1);
    EXPECT_EQ(sem, c.semantic == 1);
  }
  settings_.clear();
}

// These errors belong to the parse, so they are reported in group 210. The absence of group 638
// messages shows that the interpretation checks added nothing of their own.
TEST_F(ProgramTest, ParseErrorsEndTheStepWithTheParseStatus) {
  struct {
    const char* program;
    int number;  // group 210
    // Text the log must contain. Columns count from the start of the program, not of the
    // statement: in the first case the value 0.1, given where a parenthesized list is required,
    // begins at column 39.
    const char* text;
  } cases[] = {
      {"velmarik data=a; model y=(x) / lambda=0.1;", 100, "line 1, column 39"},
      {"velmarik data=a; model y=(zz);", 105, "zz"},
      {"velmarik data=nosuch; model y=(x);", 2, "NOSUCH"},
      {"velmarik data=a; model y=(x); freq name;", 107, "name"},
      {"velmarik data=a; model y=(x) / df=1 df=2;", 104, "DF="},
      {"velmarik data=a; model y=(x); class g;", 103, "class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(run(c.program), 3000);
    EXPECT_TRUE(host_->issued(210, c.number));
    EXPECT_TRUE(host_->logged(c.text));
    EXPECT_TRUE(numbers_of(638).empty());
  }
}

}  // namespace

// Node lists that the grammar cannot produce, handed over by a stand-in
// parser, reach the checks that guard the interpretation against them.
namespace {

// The parser is called through a plain function pointer with no room for test data, so the nodes
// it returns are kept in globals. Four is the length of the longest list below.
vm::StatementNode g_nodes[4];
int g_node_count = 0;
void* fake_scanner() { return nullptr; }
// Ignores the program text, links the prepared nodes in order and reports success. With status 0
// the interpretation goes on to its own checks of the list.
int fake_parse(const vm::ParseEnv*, vm::StepRecord* step, int, int, int, int) {
  for (int i = 0; i < g_node_count; ++i)
    g_nodes[i].next = i + 1 < g_node_count ? &g_nodes[i + 1] : nullptr;
  step->statements = g_node_count > 0 ? &g_nodes[0] : nullptr;
  step->parse_status = 0;
  return 0;
}
const vm::ParserFamily kFakeParser = {fake_scanner, fake_parse};

// The kind must have at least eight characters, blanks included, because exactly eight bytes are
// copied without a terminator.
void make_node(int i, const char* kind) {
  // Clears the slots and links an earlier case left in this node.
  g_nodes[i] = vm::StatementNode{};
  std::memcpy(g_nodes[i].kind, kind, 8);
}

// The checks run from the node count inward: four nodes give 63, three give 70, two without the
// procedure's node give 71. The last two cases have the right nodes but a count in the FREQ or ID
// slot with no list behind it.
TEST_F(ProgramTest, NodeListsOutsideTheGrammar) {
  struct {
    std::vector<const char*> kinds;
    int freq_count, id_count;  // counts without a list in the FREQ and ID slots
    int number;
  } cases[] = {
      {{"MODEL   ", "MODEL   "}, 0, 0, 71},
      {{"VELMARIK", "MODEL   ", "CLASS   "}, 0, 0, 70},
      {{"VELMARIK", "MODEL   ", "CLASS   ", "TEST    "}, 0, 0, 63},
      {{"VELMARIK", "MODEL   "}, 1, 0, 74},
      {{"VELMARIK", "MODEL   "}, 0, 2, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    host_.reset();
    host_ = std::make_unique<vmh::TestHost>();
    host_->state().libraries["WORK"] = dir_;
    // The replacement has to be in the host's table before the step starts, which is why the test
    // builds its own host and does not go through run().
    host_->table()->family[vm::kFamParser] = &kFakeParser;
    g_node_count = static_cast<int>(c.kinds.size());
    for (int i = 0; i < g_node_count; ++i) make_node(i, c.kinds[static_cast<size_t>(i)]);
    // Slots 3 and 4 of the procedure's node belong to FREQ and ID, as the grammar tests pin down.
    g_nodes[0].slots[3].count = c.freq_count;
    g_nodes[0].slots[4].count = c.id_count;
    // The MODEL node: y = (x) of data set a.
    static int32_t y = 1, x = 3;
    g_nodes[1].slots[1] = vm::NodeSlot{vm::kSlotVarList, 1, 1, 0, &y, nullptr, nullptr, nullptr, 0};
    g_nodes[1].slots[3] = vm::NodeSlot{vm::kSlotVarList, 1, 1, 0, &x, nullptr, nullptr, nullptr, 0};
    rs_ = std::make_unique<vm::RunState>();
    std::memset(static_cast<void*>(rs_.get()), 0, sizeof(vm::RunState));
    vm::RunState* rs = rs_.get();
    int rc = host_->run_step([rs] {
      std::string err;
      vm::DataSet* a = vmh::open_input(vmh::DsName{"", "a", ""}, vmh::DsOptions(), &err);
      // Slot 1 of the first node carries the open data set, which the real parser would have
      // opened for DATA=.
      g_nodes[0].slots[1] =
          vm::NodeSlot{vm::kSlotDataSet, 1, 0, 0, nullptr, nullptr, a, nullptr, 0};
      rs->step_record = vm::step_setup(nullptr);
      rs->step_pool = vm::pool_create(0, 1024, 4098);
      vm::step_end(vm::interpret_statements(rs), 0);
    });
    EXPECT_EQ(rc, 3000);
    EXPECT_EQ(numbers_of(638), std::vector<int>{c.number});
  }
}

// Repeats one program with FAILALLOC set to 1 through 12, so the failure moves through different
// points of the step. Code 0 is accepted as well, but the step must not end with any other code.
TEST_F(ProgramTest, AllocationFailuresEndTheStepWith1016) {
  bool saw45 = false;
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    settings_ = {{"FAILALLOC", std::to_string(n)}};
    int rc = run("velmarik data=a; model y=(x); score data=s out=o; score data=s out=o2;");
    EXPECT_TRUE(rc == 0 || rc == 1016) << rc;
    // Message 45 does not come with each failure, but wherever it appears the code must be 1016.
    // The flag checked after the loop makes sure the range reached it at least once.
    if (host_->issued(638, 45)) {
      saw45 = true;
      EXPECT_EQ(rc, 1016);
    }
    // Blocks obtained before the failure must be released too, whichever way the step ended.
    EXPECT_EQ(host_->live_blocks(), 0u);
  }
  settings_.clear();
  EXPECT_TRUE(saw45);
}

// A global, because the host's table keeps a pointer to it while the step runs.
vm::CoreFamily g_core_no_callbacks;
void* no_callback(vm::ParseHook, void*) { return nullptr; }

TEST_F(ProgramTest, CallbackHandleFailureEndsTheStepWith1012) {
  host_.reset();
  host_ = std::make_unique<vmh::TestHost>();
  host_->state().libraries["WORK"] = dir_;
  host_->state().step_statements = statements("velmarik data=a; model y=(x);");
  // Copies the host's own core family first, so that all hooks but the replaced one keep working
  // and the step gets as far as making its callback handle.
  g_core_no_callbacks = *static_cast<const vm::CoreFamily*>(host_->table()->family[vm::kFamCore]);
  g_core_no_callbacks.parse_make_callback = no_callback;
  host_->table()->family[vm::kFamCore] = &g_core_no_callbacks;
  rs_ = std::make_unique<vm::RunState>();
  std::memset(static_cast<void*>(rs_.get()), 0, sizeof(vm::RunState));
  vm::RunState* rs = rs_.get();
  int rc = host_->run_step([rs] {
    rs->step_record = vm::step_setup(nullptr);
    rs->step_pool = vm::pool_create(0, 1024, 4098);
    vm::step_end(vm::interpret_statements(rs), 0);
  });
  // This failure has its own code and message, distinct from the 1016 of a failed allocation.
  EXPECT_EQ(rc, 1012);
  EXPECT_TRUE(host_->issued(129, 54));
}

}  // namespace
