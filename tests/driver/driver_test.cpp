// The driver's order of steps and its return-code rules, against a scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "driver/steps.h"
#include "fake_host.h"

namespace {

using fake::current;

// Scripted step results: per step name, per BY group (1-based; 0 = set-up).
std::map<std::string, std::map<int, int>> g_results;
// Counts the read_group calls. It is 0 until the first one, which is why set-up steps are scripted
// under key 0. The script is global because the step functions below capture nothing.
int g_group = 0;
// Makes a read_group that returns a nonzero code also mark the group as partial.
bool g_partial_on_fail = false;

int result(const std::string& name) {
  // Recorded before the lookup, so failing steps appear in the trace too. A step or group without
  // a script entry returns 0.
  current().trace.push_back(name);
  auto it = g_results.find(name);
  if (it == g_results.end()) return 0;
  auto r = it->second.find(g_group);
  return r == it->second.end() ? 0 : r->second;
}

// A code that is not a failure (code AND 0x803fffff is zero).
constexpr int kNote = 0x00400000;

// Made-up addresses with no object behind them: they tell the two score sets apart and must not be
// dereferenced.
vm::DataSet* const kScore0 = reinterpret_cast<vm::DataSet*>(0x100);
vm::DataSet* const kScore1 = reinterpret_cast<vm::DataSet*>(0x101);

struct DriverTest : ::testing::Test {
  fake::Host host;
  // Read when interpret_statements runs, so a test sets it before run_step. The arrays below hold
  // two entries, which makes 2 the largest value allowed.
  int n_score = 0;
  uint8_t no_match[2] = {0, 0};
  vm::DataSet* score_sets[2] = {kScore0, kScore1};
  vm::Binding* score_bindings[2] = {};
  vm::OutDefinition* score_defs[2] = {};

  // Also called by tests that loop over cases, to clear the script between them. Such a test must
  // fill g_results after this call, not before.
  void SetUp() override {
    g_results.clear();
    g_group = 0;
    g_partial_on_fail = false;
    static DriverTest* self;
    // Assigned on each call and not in the static's initialiser, because GoogleTest builds a new
    // fixture for each test and the first one would soon be gone.
    self = this;
    host.steps.interpret_statements = [](vm::RunState* rs) {
      // Stands in for parsing: the run state gets pointers to the fixture's arrays, so a test can
      // read afterwards what the driver wrote into no_match.
      rs->n_out_stats = 1;
      rs->n_score = self->n_score;
      rs->has_score_data = self->n_score > 0;
      rs->score_data = self->score_sets;
      rs->score_no_by_match = self->no_match;
      rs->score_binding = self->score_bindings;
      rs->score_out_def = self->score_defs;
      return result("interpret_statements");
    };
    host.steps.check_variable_lists = [](vm::RunState*) { return result("check_variable_lists"); };
    host.steps.ods_setup = [](vm::RunState*) { return result("ods_setup"); };
    host.steps.setup_output_variables = [](vm::RunState*) {
      return result("setup_output_variables");
    };
    host.steps.setup_score_variables = [](vm::RunState*) {
      return result("setup_score_variables");
    };
    host.steps.read_group = [](vm::RunState* rs) {
      // Advanced before the lookup, so the read itself already counts for the new group and the
      // steps after it share its number. With fit_group scripted as {2: 1012}, the fit fails after
      // the second read and no other.
      ++g_group;
      int r = result("read_group");
      if (r && g_partial_on_fail) rs->group_partial = 1;
      return r;
    };
    host.steps.fit_group = [](vm::RunState*) { return result("fit_group"); };
    host.steps.ods_output_by_group = [](vm::RunState*) { return result("ods_output_by_group"); };
    host.steps.write_output_data_set = [](vm::RunState*) {
      return result("write_output_data_set");
    };
    host.steps.write_score_data_sets = [](vm::RunState*) {
      return result("write_score_data_sets");
    };
  }
  long count(const std::string& s) { return std::count(host.trace.begin(), host.trace.end(), s); }
};

TEST_F(DriverTest, RunsTheStepsInOrderAndClosesAtTheEnd) {
  host.groups = 1;
  EXPECT_EQ(host.run_step(), 0);
  // Pins the nesting: the group's pool is created and destroyed inside the group, the data sets
  // close after the last group, and the step's pool goes last. n_score is 0, so no score data sets
  // are written.
  std::vector<std::string> want = {"pool_create",
                                   "interpret_statements",
                                   "check_variable_lists",
                                   "ods_setup",
                                   "setup_output_variables",
                                   "ds_open_read",
                                   "ds_bind_open",
                                   "ds_bind_open",
                                   "group 1",
                                   "pool_create",
                                   "read_group",
                                   "fit_group",
                                   "ods_output_by_group",
                                   "write_output_data_set",
                                   "pool_destroy",
                                   "ds_bind_close",
                                   "ds_bind_close",
                                   "ds_out_close",
                                   "pool_destroy"};
  EXPECT_EQ(host.trace, want);
}

TEST_F(DriverTest, CodeRestartsWithEachGroup) {
  // With the fit failing in group 2 the groups end with 0, 1012 and 0, and the step returns 0;
  // failing in group 3 it returns 1012. Inside a group the larger code wins: 0x00400000 from the
  // fit and 0x00c00000 from the output give 0x00c00000, and neither counts as a failure under the
  // mask above.
  struct Case {
    const char* name;
    std::map<std::string, std::map<int, int>> results;
    int want;
  } cases[] = {
      {"failing second group, clean third", {{"fit_group", {{2, 1012}}}}, 0},
      {"failing last group", {{"fit_group", {{3, 1012}}}}, 1012},
      {"set-up code does not carry over", {{"ods_setup", {{0, kNote}}}}, 0},
      {"largest code of the last group kept",
       {{"fit_group", {{3, kNote}}}, {"ods_output_by_group", {{3, kNote + 0x00800000}}}},
       kNote + 0x00800000},
      {"read code of the last group kept", {{"read_group", {{3, kNote}}}}, kNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host starts with an empty trace, so the count of reads below covers this case alone.
    // It borrows the step functions that SetUp put into the fixture's host.
    fake::Host h;
    SetUp();
    h.steps = host.steps;
    h.groups = 3;
    g_results = c.results;
    EXPECT_EQ(h.run_step(), c.want);
    // All three groups are read, whichever of them failed.
    EXPECT_EQ(std::count(h.trace.begin(), h.trace.end(), "read_group"), 3);
  }
}

// The failed group's observations are still written (with missing
// statistics) and its failure goes to the host, which fails the step.
TEST_F(DriverTest, FailingFitEndsOnlyThatGroup) {
  host.groups = 2;
  g_results["fit_group"][1] = 1012;
  // The clean second group sets the return code, so 1012 reaches the host through step_fail alone.
  EXPECT_EQ(host.run_step(), 0);
  EXPECT_EQ(count("ods_output_by_group"), 1);
  EXPECT_EQ(count("write_output_data_set"), 2);
  EXPECT_EQ(count("read_group"), 2);
  EXPECT_EQ(count("step_fail 1012"), 1);
}

TEST_F(DriverTest, PartialGroupSkipsTheFitButWritesData) {
  host.groups = 1;
  n_score = 1;
  g_partial_on_fail = true;
  g_results["read_group"][1] = 1008;
  // This is the only group, so its read code is also the step's code. Unlike a failed read without
  // the partial mark, the score data sets are written too.
  EXPECT_EQ(host.run_step(), 1008);
  EXPECT_EQ(count("fit_group"), 0);
  EXPECT_EQ(count("write_output_data_set"), 1);
  EXPECT_EQ(count("write_score_data_sets"), 1);
}

// Reading that stops part way: the OUTPUT data set still gets the group's
// observations, the SCORE data sets (whose points were not read) do not.
TEST_F(DriverTest, FailedReadWithoutPartialWritesTheGroupWithoutStatistics) {
  host.groups = 2;
  n_score = 1;
  g_results["read_group"][1] = 1008;
  EXPECT_EQ(host.run_step(), 0);
  // The one fit and the one score output belong to the second group; the OUTPUT data set is
  // written for both.
  EXPECT_EQ(count("fit_group"), 1);
  EXPECT_EQ(count("write_output_data_set"), 2);
  EXPECT_EQ(count("write_score_data_sets"), 1);
  EXPECT_EQ(count("step_fail 1008"), 1);
}

TEST_F(DriverTest, JumpToTheEndClosesNothing) {
  for (const char* step :
       {"interpret_statements", "check_variable_lists", "ods_setup", "setup_output_variables"}) {
    SCOPED_TRACE(step);
    fake::Host h;
    SetUp();
    h.steps = host.steps;
    // Key 0, since none of these steps runs after a group has been read.
    g_results[step][0] = 3000;
    EXPECT_EQ(h.run_step(), 3000);
    EXPECT_FALSE(h.traced("ds_bind_close"));
    EXPECT_FALSE(h.traced("ds_out_close"));
    EXPECT_FALSE(h.traced("read_group"));
    EXPECT_EQ(std::count(h.trace.begin(), h.trace.end(), "pool_destroy"), 1);  // step pool
  }
}

TEST_F(DriverTest, NoGroupGivesMessage83AndTheSetUpCode) {
  host.groups = 0;
  g_results["ods_setup"][0] = kNote;
  // With no group to restart the code, the note from set-up survives to the end, and the output is
  // still closed.
  EXPECT_EQ(host.run_step(), kNote);
  EXPECT_TRUE(host.issued(83));
  EXPECT_EQ(count("read_group"), 0);
  EXPECT_TRUE(host.traced("ds_out_close"));
}

TEST_F(DriverTest, ScoreSetNotMatchedByGroup) {
  host.groups = 2;
  n_score = 2;
  // One check result per score set: 0 means that it matches the BY groups, 2 that it does not and
  // is used whole for each group. The second set therefore gets message 61 and its no_match flag,
  // and the step goes on.
  host.score_check = {0, 2};
  EXPECT_EQ(host.run_step(), 0);  // 1008 from set-up is replaced by the groups' codes
  EXPECT_TRUE(host.issued(61));
  ASSERT_EQ(host.message_args.size(), 1u);
  EXPECT_EQ(host.message_args[0], "WORK.PTS");
  EXPECT_EQ(no_match[0], 0);
  EXPECT_EQ(no_match[1], 1);
  EXPECT_EQ(count("write_score_data_sets"), 2);
}

TEST_F(DriverTest, ScoreSetMismatchEndsTheStep) {
  n_score = 1;
  // A result of 1, unlike 2 above, is fatal: it becomes the return code, and the step ends before
  // the output variables are set up.
  host.score_check = {1};
  EXPECT_EQ(host.run_step(), 1);
  EXPECT_TRUE(host.issued(57));
  EXPECT_FALSE(host.traced("setup_output_variables"));
}

TEST_F(DriverTest, OutOfMemoryGivesMessage45AndCode1016) {
  // Allocations: 1 step record, 2 run state, 3 step pool, 4 group pool.
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    fake::Host h;
    SetUp();
    h.steps = host.steps;
    // Makes the n-th allocation fail. The fourth comes after the data sets have been opened, and
    // even then the step ends without ds_bind_close.
    h.fail_alloc = n;
    EXPECT_EQ(h.run_step(), 1016);
    EXPECT_TRUE(h.issued(45));
    EXPECT_FALSE(h.traced("ds_bind_close"));
  }
}

}  // namespace
