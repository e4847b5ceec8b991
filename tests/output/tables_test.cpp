// The procedure's tables, delivered from a run state filled by hand through
// the host's output service; the document the manager keeps is checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/steps.h"
#include "output/output_steps.h"
#include "runtime/report/report.h"
#include "runtime/report/service.h"
#include "tests/support/ods_report.h"
#include "tests/support/test_host.h"

namespace {

using vmh::ods::Node;
using vmh::ods::Table;
using vmtest::bits;

// The hand-made state of one BY group with up to three dependents.
struct Group {
  // Both limits size the arrays below and nothing checks them: a test may ask for at most three
  // dependents and eight list entries.
  static constexpr int kMaxDep = 3;
  static constexpr int kMaxList = 8;
  // Value-initialised, so a flag or count no test sets is 0 and a pointer is null. The constructor
  // points it at the arrays of this same object, so a copied Group would still refer to the
  // original's storage.
  vm::RunState rs{};
  vm::VariableDescriptor deps[kMaxDep]{};
  vm::VariableDescriptor freq{};
  char names[kMaxDep][8]{};
  // One row per statistic, with n_dep values in each row. The stride is the actual n_dep, not
  // kMaxDep, so statistic s of dependent i sits at s * n_dep + i. The counts array follows the
  // same layout.
  double fit_stats[6 * kMaxDep]{};
  int32_t counts[5 * kMaxDep]{};
  // One row per list entry, n_dep values in each, the layout set_list fills.
  double criterion[kMaxList * kMaxDep]{};
  double log_eval[kMaxList]{};
  double lambdas[kMaxList]{};
  double dep_total[kMaxDep]{};
  int32_t dep_rows[kMaxDep]{};
  int32_t dep_unique[kMaxDep]{};
  int32_t dep_status[kMaxDep]{};

  explicit Group(int n_dep) {
    // Must come before the loop: set_stats reads rs.n_dep as its stride.
    rs.n_dep = n_dep;
    rs.dep_desc = deps;
    for (int i = 0; i < n_dep; ++i) {
      std::memcpy(names[i], "y       ", 8);  // blank-padded, no NUL
      names[i][1] = static_cast<char>('1' + i);
      deps[i].name = names[i];
      deps[i].name_len = 2;
      deps[i].type = vm::kNumeric;
      deps[i].length = 8;
      set_stats(i, 0.001, 12.5, 3.25, 20.0);
      // The value differs by dependent (3, 4, 5), so a test can tell whose count reached the
      // factoid.
      counts[2 * n_dep + i] = 3 + i;  // n_null
    }
    rs.fit_stats_all = fit_stats;
    rs.fit_counts_all = counts;
    rs.criterion_list_all = criterion;
    rs.log_lambda_eval = log_eval;
    rs.dep_total = dep_total;
    rs.dep_rows = dep_rows;
    rs.dep_unique = dep_unique;
    rs.dep_status = dep_status;
    // Run-wide counts that agree with each other: 46 rows plus 4 excluded make the total of 50.
    // The dep_* arrays stay zero until a test of per-dependent mode fills them.
    rs.n_total = 50;
    rs.n_rows = 46;
    rs.n_obs_used = 46;
    rs.n_unique = 44;
    rs.n_excluded_missing = 4;
    rs.n_par = 1;
    rs.n_smooth = 2;
    rs.m_order = 2;
  }
  // sigma as the fit reports it: sqrt(RSS / tr(I - A)) with the trace floored
  // at 1e-10, or 0 for an RSS the fit found at rounding level.
  void set_stats(int dep, double lambda, double penalty, double rss, double trace,
                 bool rss_at_rounding = false) {
    // With two dependents, dependent 1 lands in slots 1, 3, 5, 7 and 11. Row 4 is not written and
    // stays 0.
    int n = rs.n_dep;
    fit_stats[0 * n + dep] = lambda;
    fit_stats[1 * n + dep] = penalty;
    fit_stats[2 * n + dep] = rss;
    fit_stats[3 * n + dep] = trace;
    // The floor keeps a zero or slightly negative trace from giving an infinity or a not-a-number:
    // RSS 0.75 with trace 0 becomes sqrt(0.75 / 1e-10), about 86603. The constructor's defaults
    // give sqrt(3.25 / 20), about 0.403.
    fit_stats[5 * n + dep] = rss_at_rounding ? 0.0 : std::sqrt(rss / std::max(trace, 1e-10));
  }
  // A LOGNLAMBDA= (log) or LAMBDA= list with the GCV values of every dependent.
  void set_list(bool log, const std::vector<double>& values,
                const std::vector<std::vector<double>>& gcv) {
    // Needs at most kMaxList values, and in gcv one vector per dependent with at least as many
    // entries as values.
    int k = static_cast<int>(values.size());
    for (int j = 0; j < k; ++j) {
      (log ? log_eval : lambdas)[j] = values[j];
      // Transposes from one vector per dependent to one row per entry: with two dependents,
      // gcv[1][2] goes to slot 2 * 2 + 1 = 5.
      for (int i = 0; i < rs.n_dep; ++i) criterion[j * rs.n_dep + i] = gcv[i][j];
    }
    rs.n_lambda_slots = k;
    rs.n_lambda_eval = k;
    if (log) {
      rs.has_log_lambda_list = 1;
      rs.n_log_lambda_list = k;
      // The list and the evaluation array are the same storage here, so entries adjusted during
      // output change the list too. A LAMBDA= list has its own array, and log_eval starts out as
      // zeros.
      rs.log_lambda_list = log_eval;
    } else {
      rs.has_lambda_list = 1;
      rs.n_lambda_list = k;
      rs.lambda_list = lambdas;
    }
  }
};

class OdsTables : public vmtest::FreshReport {
 protected:
  // Runs ods_setup and `groups` calls of ods_output_by_group in one step.
  int run(Group& g, int groups = 1) {
    // Starts as a failure, so a step that ends before ods_setup returns cannot pass for a success.
    int rc = -1;
    int step_rc = host.run_step([&] {
      g.rs.step_pool = vm::pool_create(0, 1024, 4098);
      rc = vm::ods_setup(&g.rs);
      // Stops at the first failing call, whose code is returned. The serial moves on before each
      // call so that a BY-group source reading it sees the new group.
      for (int b = 0; b < groups && rc == 0; ++b) {
        by_serial = b + 1;
        rc = vm::ods_output_by_group(&g.rs);
      }
    });
    // The step's own result is checked here; the procedure's code goes back to the caller to
    // assert.
    EXPECT_EQ(step_rc, 0);
    return rc;
  }
  // The latest step, so a run must have come first: back() on an empty list is undefined.
  const vmh::ods::StepDoc& step() { return *vmh::ods::report().steps.back(); }
  // BY groups count from 0 here, while by_serial counts from 1. A group that was not delivered
  // makes at() throw instead of reading past the end.
  const Node& root(int by = 0) { return step().by_groups.at(static_cast<size_t>(by))->root; }
  // Looks at direct children only and keeps their order. The pointers are borrowed from the
  // report's tree.
  static std::vector<const Node*> of_kind(const Node& n, Node::Kind kind) {
    std::vector<const Node*> out;
    for (const auto& c : n.children)
      if (c->kind == kind) out.push_back(c.get());
    return out;
  }
  // First table of that name directly under the group, or null, so callers check the result before
  // using it where a table might be absent.
  static const Table* table(const Node& group, const std::string& name) {
    for (const Node* n : of_kind(group, Node::Kind::Table))
      if (n->table->name == name) return n->table.get();
    return nullptr;
  }
  // Searches the node and everything below it. A test for absence needs this, since table() would
  // miss one delivered under another group.
  static bool any_table_named(const Node& n, const std::string& name) {
    if (n.kind == Node::Kind::Table && n.table->name == name) return true;
    for (const auto& c : n.children)
      if (any_table_named(*c, name)) return true;
    return false;
  }

  vmh::TestHost host;
  int64_t by_serial = 1;
};

TEST_F(OdsTables, CommonModeDeliversTitlesGroupsAndTablesInOrder) {
  ASSERT_TRUE(host.catalog_loaded());
  Group g(2);
  g.deps[0].label = "Height in cm";
  g.deps[0].label_len = 12;
  g.rs.has_freq = 1;
  // The descriptor keeps a pointer to this local, so it has to live until run returns.
  char fname[] = "w       ";
  g.freq.name = fname;
  g.freq.name_len = 1;
  g.rs.freq_desc = &g.freq;
  // The lowest GCV is 0.3 at row 1 for y1 and 0.1 at row 2 for y2, so the two tables need stars on
  // different rows.
  g.set_list(true, {-2, -1, 0.5}, {{0.4, 0.3, 0.35}, {0.2, 0.25, 0.1}});
  ASSERT_EQ(run(g), 0);

  EXPECT_EQ(g.rs.parameter_width, 18);  // "Standard Deviation"
  const Node& r = root();
  // The procedure title followed by one group per dependent, which is why dependent i is child 1 +
  // i.
  ASSERT_EQ(r.children.size(), 3u);
  EXPECT_EQ(r.children[0]->kind, Node::Kind::Title);
  EXPECT_EQ(r.children[0]->line, 1);
  EXPECT_EQ(r.children[0]->text, "The VELMARIK Procedure");
  for (int i = 0; i < 2; ++i) {
    const Node& dep = *r.children[static_cast<size_t>(1 + i)];
    std::string name = "y";
    name += std::to_string(i + 1);
    EXPECT_EQ(dep.name, name);
    EXPECT_EQ(dep.label, name);  // the name even when the variable has a label
    EXPECT_EQ(dep.group_type, "Dependent");
    // Two titles, two factoids, then two tables. The tables appear although dep_rows is 0, because
    // per_dep_rows is off and the run-wide counts apply.
    ASSERT_EQ(dep.children.size(), 6u);
    EXPECT_EQ(dep.children[0]->line, 2);
    EXPECT_EQ(dep.children[0]->text,
              i == 0 ? "Dependent Variable: y1 Height in cm" : "Dependent Variable: y2 ");
    EXPECT_EQ(dep.children[1]->line, 3);
    EXPECT_EQ(dep.children[1]->text, "Frequency Variable: w ");
    const auto& ds = *dep.children[2]->factoid;
    EXPECT_EQ(ds.template_path, "Stat.Velmarik.DataSummary");
    EXPECT_EQ(ds.label, "Data Summary");
    ASSERT_EQ(ds.items.size(), 3u);
    EXPECT_EQ(ds.items[0].first, "Number of Non-Missing Observations");
    EXPECT_EQ(ds.items[0].second.integer, 50);
    EXPECT_EQ(ds.items[1].second.integer, 4);
    EXPECT_EQ(ds.items[2].second.integer, 44);
    const auto& fs = *dep.children[3]->factoid;
    EXPECT_EQ(fs.template_path, "Stat.Velmarik.FitSummary");
    ASSERT_EQ(fs.items.size(), 4u);
    EXPECT_EQ(fs.items[0].second.integer, 1);
    EXPECT_EQ(fs.items[1].second.integer, 2);
    EXPECT_EQ(fs.items[2].second.integer, 2);
    EXPECT_EQ(fs.items[3].second.integer, 3);  // the first dependent's n_null for all
    EXPECT_EQ(dep.children[4]->table->name, "GCVFunction");
    EXPECT_EQ(dep.children[4]->table->template_path, "Stat.Velmarik.GCVFunction");
    EXPECT_EQ(dep.children[4]->table->note, "* Indicates minimum GCV value.");
    EXPECT_EQ(dep.children[5]->table->name, "FitStatistics");
    const Table& st = *dep.children[5]->table;
    ASSERT_EQ(st.rows.size(), 7u);
    const char* labels[7] = {"Log10(n*Lambda)", "Smoothing Penalty",  "Residual SS", "Tr(I-A)",
                             "Model DF",        "Standard Deviation", "GCV"};
    for (int row = 0; row < 7; ++row) EXPECT_EQ(st.rows[row][0].text, labels[row]);
  }
  // Each dependent's GCV table has its own rows and star.
  const Table* g1 = table(*r.children[1], "GCVFunction");
  const Table* g2 = table(*r.children[2], "GCVFunction");
  EXPECT_EQ(g1->rows[1][2].text, "*");
  EXPECT_EQ(g2->rows[2][2].text, "*");
  // Row 1 holds 0.3 for y1 and 0.25 for y2, so this catches a mix-up of the dependents' columns in
  // the criterion array.
  EXPECT_EQ(g2->rows[1][1].number, 0.25);
  EXPECT_NE(g1->ref, g2->ref);
  EXPECT_EQ(reinterpret_cast<uint64_t>(g.rs.criterion_refs[vm::kRefGcv]),
            g2->ref);  // the slot names the latest
  // Every output object must have been released by the end of the run.
  EXPECT_EQ(vmh::ods::live_objects(), 0u);
}

// Without set_list the slot count stays 0: the table is not even created, while both factoids and
// the statistics are still delivered.
TEST_F(OdsTables, NoListMeansNoGcvFunction) {
  Group g(1);
  ASSERT_EQ(run(g), 0);
  EXPECT_EQ(g.rs.gcv_table, nullptr);
  EXPECT_FALSE(any_table_named(root(), "GCVFunction"));
  const Node& dep = *root().children[1];
  EXPECT_EQ(of_kind(dep, Node::Kind::Factoid).size(), 2u);
  EXPECT_NE(table(dep, "FitStatistics"), nullptr);
}

TEST_F(OdsTables, GcvFunctionEntriesAndTheStar) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    // The list entries, the GCV value for each, and the entries as the table should show them. The
    // snap cases place the cut-off between 5e-9, which becomes 0, and 2e-8, which is kept.
    std::vector<double> entries, gcv, shown;
    // Row expected to carry the star, counted from 0.
    int star;
  } cases[] = {
      {"equal minima: the first wins", {-3, -2, -1, 0}, {0.5, 0.2, 0.2, 0.3}, {-3, -2, -1, 0}, 1},
      {"near-zero entries snap to 0", {3e-9, -5e-9, 2e-8}, {0.3, 0.2, 0.1}, {0, 0, 2e-8}, 2},
      {"a not-a-number entry becomes 0", {nan, 1}, {0.1, 0.2}, {0, 1}, 0},
      {"a missing GCV value never wins", {1, 2, 3}, {0.4, nan, 0.3}, {1, 2, 3}, 2},
      {"a single entry", {-1}, {0.7}, {-1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmh::ods::report_clear();
    Group g(1);
    g.set_list(true, c.entries, {c.gcv});
    ASSERT_EQ(run(g), 0);
    const Table* t = table(*root().children[1], "GCVFunction");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), c.entries.size());
    for (size_t j = 0; j < c.entries.size(); ++j) {
      EXPECT_EQ(t->rows[j][0].number, c.shown[j]);
      EXPECT_EQ(g.log_eval[j], c.shown[j]);  // updated in place for the graphs
      // Compared as bits because a not-a-number never equals itself; the missing GCV value has to
      // arrive unchanged.
      EXPECT_EQ(bits(t->rows[j][1].number), bits(c.gcv[j]));
      EXPECT_EQ(t->rows[j][2].text, static_cast<int>(j) == c.star ? "*" : "");
    }
  }
}

// A LAMBDA= entry is shown as log10(n * lambda) with n from dep_total, so one list gives different
// rows: 0.001 becomes log10(0.05) for y1 and log10(0.04) for y2.
TEST_F(OdsTables, LambdaListIsConvertedWithEachDependentsN) {
  Group g(2);
  g.rs.per_dep_rows = 1;
  g.dep_total[0] = 50;
  g.dep_total[1] = 40;
  g.dep_rows[0] = 50;
  g.dep_rows[1] = 40;
  g.set_list(false, {0.001, 0.01}, {{0.3, 0.2}, {0.1, 0.4}});
  ASSERT_EQ(run(g), 0);
  // log10(0.05), log10(0.5), log10(0.04), log10(0.4)
  const double expected[2][2] = {{-1.3010299956639812, -0.3010299956639812},
                                 {-1.3979400086720377, -0.3979400086720376}};
  for (int i = 0; i < 2; ++i) {
    const Table* t = table(*root().children[static_cast<size_t>(1 + i)], "GCVFunction");
    ASSERT_NE(t, nullptr);
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(t->rows[j][0].number, expected[i][j], 1e-15);
  }
  // The dependents share log_eval, so after the run it holds the values of the last one.
  EXPECT_NEAR(g.log_eval[0], expected[1][0], 1e-15);
}

// FitStatistics against the closed forms, computed here in long double.
TEST_F(OdsTables, FitStatisticsValuesAndGuards) {
  struct Case {
    const char* what;
    double n, lambda, penalty, rss, trace;
    bool rss_at_rounding = false;
    bool certified = false;  // the footnote on estimates
  } cases[] = {
      {"a smoothing fit", 50, 0.00123, 17.5, 3.25, 38.4},
      {"a certified fit", 50, 0.00123, 17.5, 3.25, 38.4, false, true},
      {"an interpolating fit (lambda = 0)", 50, 0.0, 0.0, 2.5, 4.0},
      {"tr(I - A) = 0", 50, 1e-5, 3.0, 0.75, 0.0},
      // A response in small units: its RSS is small, not zero.
      {"RSS = 1e-9 of a response in small units", 50, 1e-3, 1.0, 1e-9, 12.0},
      {"RSS = 1e-250 of a response in tiny units", 50, 1e-3, 1.0, 1e-250, 12.0},
      {"RSS at rounding level of the response", 50, 1e-3, 1.0, 1e-20, 12.0, true},
      {"n - T below eps1", 20, 0.1, 0.5, 4.0, 20.0 - 1e-9},
      {"tiny negative trace", 30, 0.2, 0.5, 4.0, -1e-14},
  };
  // Below eps1, n - T counts as 0 model degrees of freedom, as with 20 - (20 - 1e-9). A trace
  // smaller than eps2 in size leaves no divisor for the deviation and GCV.
  const long double eps1 = 1.053671212772351e-8L, eps2 = 1.110223024625157e-13L;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vmh::ods::report_clear();
    Group g(1);
    g.rs.n_total = c.n;
    g.set_stats(0, c.lambda, c.penalty, c.rss, c.trace, c.rss_at_rounding);
    // With a single dependent, index 4 is row 4 of the counts, the flag that brings the footnote.
    g.counts[4] = c.certified ? 1 : 0;
    ASSERT_EQ(run(g), 0);
    const Table* t = table(*root().children[1], "FitStatistics");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->note.find("estimates inside certified intervals") != std::string::npos,
              c.certified)
        << t->note;
    ASSERT_EQ(t->rows.size(), 7u);
    long double n = c.n, rss = c.rss, tr = c.trace;
    auto value = [&](int row) { return t->rows[row][1].number; };
    // For n = 50 and lambda = 0.00123 this is log10(0.0615), about -1.211. Lambda 0 has no
    // logarithm, so an exact not-a-number pattern is expected and compared as bits.
    if (c.lambda > 0)
      EXPECT_NEAR(value(0), static_cast<double>(std::log10(n * static_cast<long double>(c.lambda))),
                  1e-14);
    else
      EXPECT_EQ(bits(value(0)), 0xFFFFB20000000000ULL);
    EXPECT_EQ(value(1), c.penalty);
    // The zero follows the fit's verdict, not the size: 1e-20 marked as rounding shows 0, while an
    // unmarked 1e-250 is shown as it is.
    EXPECT_EQ(value(2), c.rss_at_rounding ? 0.0 : c.rss);
    EXPECT_EQ(value(3), c.trace);
    EXPECT_DOUBLE_EQ(value(4), n - tr < eps1 ? 0.0 : static_cast<double>(n - tr));
    // The absolute value matters: the trace of -1e-14 is treated like 0.
    if (std::fabs(static_cast<double>(tr)) < eps2) {
      EXPECT_EQ(bits(value(5)), 0xFFFFD10000000000ULL);
      EXPECT_EQ(bits(value(6)), 0xFFFFD10000000000ULL);
    } else {
      double sd = c.rss_at_rounding ? 0.0 : static_cast<double>(std::sqrt(rss / tr));
      EXPECT_NEAR(value(5), sd, 1e-15 * (1 + sd));
      // Expected from the raw RSS even when the RSS row shows 0: the rounding case gives 50 *
      // 1e-20 / 144, about 3.5e-21.
      double gcv = static_cast<double>(n * rss / (tr * tr));
      EXPECT_NEAR(value(6), gcv, 1e-14 * gcv);
    }
  }
}

TEST_F(OdsTables, PerDependentModeFailedAndEmptyDependents) {
  Group g(3);
  g.rs.per_dep_rows = 1;
  g.rs.graphics_on = 1;  // the graphics pass still runs for a dependent without rows
  g.dep_status[0] = -1;  // not fitted: group and titles only
  g.dep_rows[1] = 0;     // no rows: no tables
  g.dep_status[2] = 0;
  g.dep_rows[2] = 41;
  g.dep_total[2] = 45;
  g.dep_unique[2] = 39;
  g.set_list(true, {-1, 0}, {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}});
  ASSERT_EQ(run(g), 0);
  const Node& r = root();
  ASSERT_EQ(r.children.size(), 4u);
  // y1 was not fitted and y2 has no rows, yet each keeps its group with the title alone.
  for (int i = 0; i < 2; ++i) {
    const Node& dep = *r.children[static_cast<size_t>(1 + i)];
    EXPECT_EQ(dep.kind, Node::Kind::Group);
    ASSERT_EQ(dep.children.size(), 1u);
    EXPECT_EQ(dep.children[0]->kind, Node::Kind::Title);
  }
  const Node& third = *r.children[3];
  EXPECT_EQ(third.name, "y3");
  auto facts = of_kind(third, Node::Kind::Factoid);
  ASSERT_EQ(facts.size(), 2u);
  const auto& items = facts[0]->factoid->items;
  EXPECT_EQ(items[0].second.integer, 45);           // its N
  // Comes to 9: of the 50 observations read, 41 are used for this dependent.
  EXPECT_EQ(items[1].second.integer, 46 + 4 - 41);  // rows + missing - its rows
  EXPECT_EQ(items[2].second.integer, 39);
  EXPECT_EQ(facts[1]->factoid->items[3].second.integer, 5);  // its own n_null
  ASSERT_NE(table(third, "GCVFunction"), nullptr);
  const Table* st = table(third, "FitStatistics");
  ASSERT_NE(st, nullptr);
  // log10(0.045), about -1.347; the run-wide total of 50 would give about -1.301.
  EXPECT_NEAR(st->rows[0][1].number, std::log10(45 * 0.001), 1e-14);  // its own n
}

TEST_F(OdsTables, TablesAreReusedAcrossByGroups) {
  int64_t* serial = &by_serial;
  // The source reads the serial through the pointer on each call, so the changes run makes between
  // groups reach it.
  vmh::ods::set_by_group_source([serial] {
    return vmh::ods::ByGroupInfo{*serial, "g=" + std::to_string(*serial)};
  });
  Group g(1);
  g.set_list(true, {-1, 0}, {{0.2, 0.1}});
  ASSERT_EQ(run(g, 2), 0);
  ASSERT_EQ(step().by_groups.size(), 2u);
  uint64_t refs[2];
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(step().by_groups[static_cast<size_t>(b)]->by_line, "g=" + std::to_string(b + 1));
    const Node& dep = *root(b).children[1];
    const Table* gcv = table(dep, "GCVFunction");
    ASSERT_NE(gcv, nullptr);
    // Still two rows in the second group: a reused table must not pile up the rows of the first.
    EXPECT_EQ(gcv->rows.size(), 2u);
    refs[b] = gcv->ref;
    EXPECT_EQ(table(dep, "FitStatistics")->rows.size(), 7u);
  }
  // Each BY group's output is a separate delivery with its own reference, even though the table
  // object is reused.
  EXPECT_NE(refs[0], refs[1]);
}

}  // namespace
