// The host core: catalog formatting, the step boundary, traps, FAILALLOC and
// step memory, exercised through the service table as the module sees it.
#include <fenv.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "runtime/core/cpus.h"
#include "runtime/core/file_writer.h"
#include "runtime/core/host_core.h"
#include "runtime/core/progress.h"
#include "runtime/core/work_queue.h"
#include "tests/support/test_host.h"

namespace {

using vmh::TestHost;

TEST(Catalog, ShippedCatalogLoadsCleanly) {
  TestHost host;
  ASSERT_TRUE(host.catalog_loaded());
  std::string problems;
  for (const auto& p : host.catalog_problems()) problems += p + "\n";
  EXPECT_EQ(problems, "");
}

TEST(Catalog, FormatsEachDirectiveByItsArgumentKind) {
  const char abc[] = "abcdef";
  const std::string kLong(256, 'w'), kLongPadded = "  " + kLong;  // texts are cut beyond 256
  char huge[400];
  std::snprintf(huge, sizeof huge, "%.0f", 1e300);
  const std::string kHuge = huge;
  std::string nuls_shown;
  for (int i = 0; i < 63; ++i) nuls_shown += "\\x00";
  const std::string kNuls(300, '\0'), kNulsShown = nuls_shown + "...";
  struct Case {
    const char* fmt;
    std::vector<vm::MsgArg> args;
    const char* want;
  };
  const Case cases[] = {
      {"n=%d", {vm::arg_int(42)}, "n=42"},
      {"%i and %5.2f", {vm::arg_int(-3), vm::arg_double(2.5)}, "-3 and  2.50"},
      {"name %s.", {vm::arg_text(3, abc)}, "name abc."},  // length, not NUL
      {"%.2s|%-4s|", {vm::arg_text(6, abc), vm::arg_text(1, abc)}, "ab|a   |"},
      {"%s", {vm::arg_text(5, nullptr)}, ""},  // null text
      {"%s", {vm::arg_text(-4, abc)}, ""},     // negative length
      {"%d%%", {vm::arg_int(7)}, "7%"},
      // Plain directives as printf writes them: the extreme integers, and
      // texts and numbers longer than a short line; a text's NUL and control
      // bytes are shown escaped, so they neither cut the message nor break it.
      {"%d|%i|%c",
       {vm::arg_int(INT64_MIN), vm::arg_int(INT64_MAX), vm::arg_int(65)},
       "-9223372036854775808|9223372036854775807|A"},
      {"[%s]", {vm::arg_text(3, "a\0b")}, "[a\\x00b]"},
      {"[%s]", {vm::arg_text(5, "a\nb\x1b\x7f")}, "[a\\x0Ab\\x1B\\x7F]"},
      // Escaped, a text still takes at most 256 bytes, never cut inside an escape.
      {"%s", {vm::arg_text(300, kNuls.c_str())}, kNulsShown.c_str()},
      {"%s", {vm::arg_text(256, kLong.c_str())}, kLong.c_str()},
      {"%258s", {vm::arg_text(256, kLong.c_str())}, kLongPadded.c_str()},
      {"%.0f", {vm::arg_double(1e300)}, kHuge.c_str()},
      // Directives that do not match their argument never read a wrong type.
      {"%s", {vm::arg_int(12)}, "12"},
      {"%d", {vm::arg_text(3, abc)}, "abc"},
      {"%g", {vm::arg_int(3)}, "3"},
      {"%d", {vm::arg_double(2.0)}, "2"},
      {"%ld %lld %zu", {vm::arg_int(1), vm::arg_int(2), vm::arg_int(3)}, "1 2 3"},
      // More directives than arguments, unknown and starred directives: as written.
      {"%d and %s", {vm::arg_int(1)}, "1 and %s"},
      {"%n%*d%q", {vm::arg_int(1)}, "%n%*d%q"},
      {"%.*d|%1234d", {vm::arg_int(1)}, "%.*d|%1234d"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(vmh::format_args(c.fmt, c.args), c.want) << c.fmt;
  EXPECT_EQ(kNulsShown.size(), 63 * 4 + 3u);
}

TEST(Catalog, MessagesGoToTheLogWithSeverityAndNumber) {
  TestHost host("");
  vmh::catalog_put(638, 72, vmh::Severity::Error, "Variable %s not found (%d).");
  vm::msg_issue(638, 72, vm::arg_text(2, "x1"), vm::arg_int(3));
  vm::msg_issue(638, 9999);
  ASSERT_EQ(host.log().size(), 2u);
  EXPECT_EQ(host.log()[0], "ERROR 638-72: Variable x1 not found (3).");
  EXPECT_EQ(host.log()[1].rfind("ERROR 638-9999: ", 0), 0u);
  EXPECT_EQ(host.messages(), (std::vector<std::pair<int, int>>{{638, 72}, {638, 9999}}));
  const char* text = nullptr;
  int len = 0;
  EXPECT_EQ(vm::msg_text_get(638, 72, &text, &len), 0);
  EXPECT_EQ(std::string(text, len), "Variable %s not found (%d).");
  EXPECT_NE(vm::msg_text_get(638, 9999, &text, &len), 0);
}

TEST(Log, NotesAndErrorLinesFormatTheirArguments) {
  TestHost host("");
  vm::log_note("%1zOut of memory for group=%i len=%i.", 638, 12);
  vm::log_error_line("error in message file: %s", "x");
  EXPECT_EQ(host.log(), (std::vector<std::string>{"NOTE: Out of memory for group=638 len=12.",
                                                  "ERROR: error in message file: x"}));
  char buf[8];
  EXPECT_EQ(vm::text_format(buf, sizeof buf, "%d-%s", 12345, "abcdef"), 7);
  EXPECT_STREQ(buf, "12345-a");
}

TEST(Memory, AllocationsAreZeroFilledAndStepMemoryIsFreedAtStepEnd) {
  TestHost host;
  const size_t before = host.live_blocks();
  int rc = host.run_step([&] {
    auto* g = vm::g_services;
    void* pool = vm::pool_create(0, 1024, 4098);
    auto* p = static_cast<unsigned char*>(vm::mem_alloc(pool, 4000, vm::kFlagsPool));
    auto* q = static_cast<unsigned char*>(vm::mem_alloc(g->run_allocator, 300, vm::kFlagsRunState));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(p[i], 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(q[i], 0);
    vm::MsgBuffer* b = vm::msgbuf_alloc(0, -1);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(vm::msgbuf_resize(b, 5000), 0);
    std::memset(b->text, 'x', 5000);
    vm::step_end(0, 0);  // pool, allocator memory and save buffer left for the host
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(host.live_blocks(), before);
}

// The module announces each O(n^3) decomposition; a large one gets a NOTE
// with its time and memory, a small one none. Memory is what the step holds
// (its n x n matrix among it) plus, below 1,000 points, the eigenvectors' n x n
// array: 8 * 500^2 bytes = 2e6.
TEST(Progress, LargeDecompositionGetsACostNote) {
  TestHost host;
  int rc = host.run_step([&] {
    vm::status_report(vm::kStatusDecomposing, 300);
    EXPECT_FALSE(host.issued(129, 74));
    vm::status_report(vm::kStatusDecomposing, 200000);
  });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(host.count(129, 74), 1);
  EXPECT_TRUE(host.logged("The fit of 200000 points will take about")) << host.log().back();
  EXPECT_TRUE(host.logged("of memory (the work grows")) << host.log().back();
  const struct {
    long long n;
    double seconds, bytes;
  } costs[] = {{500, 0.025, 2e6 + 1048576},
               {999, 0.1994006, 7.984008e6 + 1048576},
               {1000, 0.2, 1048576},
               {4000, 12.8, 1048576}};
  for (const auto& k : costs) {
    const vmh::FitCost c = vmh::fit_cost(k.n, 2e-10, 1 << 20);
    EXPECT_NEAR(c.seconds, k.seconds, 1e-6 * k.seconds) << k.n;
    EXPECT_DOUBLE_EQ(c.bytes, k.bytes) << k.n;
  }
  // The scratch the fit announced replaces the size rule, at any n.
  EXPECT_DOUBLE_EQ(vmh::fit_cost(500, 2e-10, 1 << 20, 3e6).bytes, 1048576 + 3e6);
  EXPECT_DOUBLE_EQ(vmh::fit_cost(4000, 2e-10, 1 << 20, 0).bytes, 1048576);
  const std::pair<double, const char*> times[] = {
      {0.2, "1 second"}, {30.4, "30 seconds"}, {600, "10 minutes"}, {9000, "2.5 hours"}};
  for (const auto& [secs, text] : times) EXPECT_EQ(vmh::duration_text(secs), text);
  EXPECT_EQ(vmh::bytes_text(5 * 1048576.0), "5 MB");
  EXPECT_EQ(vmh::bytes_text(1536 * 1048576.0), "1.5 GB");
}

// FAILALLOC=N: the N-th counted allocation of the step returns null; the rest
// succeed and nothing leaks, however the step ends.
TEST(Memory, FailAllocFailsExactlyTheNthAllocationOfTheStep) {
  for (int n = 1; n <= 4; ++n) {
    TestHost host;
    host.set("FAILALLOC", std::to_string(n));
    const size_t before = host.live_blocks();
    int null_at = 0;
    int rc = host.run_step([&] {
      auto* g = vm::g_services;
      void* pool = vm::pool_create(0, 1024, 4098);  // 1
      if (!pool) null_at = 1;
      void* a = vm::mem_alloc(pool, 64, vm::kFlagsPool);  // 2
      if (!a) null_at = 2;
      void* b = vm::fam<vm::StepFamily>(vm::kFamStep)
                    ->mem_alloc_extra(g->step_allocator, 320, vm::kFlagsStepRecord,
                                      nullptr);  // 3
      if (!b) null_at = 3;
      void* c = vm::mem_alloc(g->run_allocator, 64, vm::kFlagsRunState);  // 4
      if (!c) null_at = 4;
      if (null_at) {
        vm::msg_issue(638, 45);
        vm::step_end(vm::kRcMemory, 0);
      }
    });
    EXPECT_EQ(null_at, n);
    EXPECT_EQ(rc, vm::kRcMemory);
    EXPECT_TRUE(host.issued(129, 12));
    EXPECT_EQ(host.live_blocks(), before);
  }
}

volatile double g_zero = 0.0;
volatile double g_big = 1e308;

// A trap inside a step ends that step with an ERROR naming the exception; the
// next step runs normally, and traps stay as they were outside the step.
TEST(Traps, TrapEndsOnlyItsStepWithAnErrorNamingTheException) {
  struct Case {
    void (*raise)();
    const char* name;
  };
  const Case cases[] = {
      {[] { g_zero = 1.0 / g_zero; }, "(division by zero)"},
      {[] { g_zero = g_zero / g_zero; }, "(invalid operation)"},
      {[] { g_big = g_big * g_big; }, "(overflow)"},
  };
  for (const auto& c : cases) {
    TestHost host;
    const size_t before = host.live_blocks();
    const int outside = fegetexcept();
    int rc = host.run_step([&] {
      vm::pool_create(0, 1024, 4098);
      c.raise();
    });
    EXPECT_TRUE(vm::rc_failed(rc)) << c.name;
    ASSERT_TRUE(host.issued(129, 10));
    EXPECT_TRUE(host.logged(c.name)) << host.log().back();
    EXPECT_EQ(host.live_blocks(), before);
    EXPECT_EQ(fegetexcept(), outside);
    EXPECT_EQ(host.run_step([] { vm::step_end(0, 0); }), 0);
    g_zero = 0.0;
    g_big = 1e308;
  }
}

// Work on other threads (task_run): the messages a task issues and a trap that
// ends it are kept in its record; the step shows them in the order it
// releases the records and, at the trapped task's record, ends as a trap on
// its own thread would have ended it. Records the step did not release are
// freed with it.
TEST(Traps, TasksOnOtherThreadsKeepMessagesAndTrapsUntilReleased) {
  TestHost host;
  vmh::catalog_put(638, 901, vmh::Severity::Note, "task %d");
  const size_t before = host.live_blocks();
  bool shown_early = false;
  int ended[3] = {-1, -1, -1};
  const int rc = host.run_step([&] {
    void* rec[3] = {vm::capture_create(), vm::capture_create(), vm::capture_create()};
    struct Arg {
      int task;
      void* pool;
    } args[3];
    std::thread threads[3];
    for (int t = 0; t < 3; ++t) {
      args[t] = {t, vm::pool_create(0, 1024, 4098)};
      threads[t] = std::thread([&, t] {
        ended[t] = vm::task_run(
            rec[t],
            [](void* p) {
              auto* a = static_cast<Arg*>(p);
              EXPECT_NE(vm::mem_alloc(a->pool, 64, vm::kFlagsPool), nullptr);
              vm::msg_issue(638, 901, vm::arg_int(a->task));
              if (a->task == 1) g_zero = 1.0 / g_zero;
              vm::msg_issue(638, 901, vm::arg_int(10 + a->task));
            },
            &args[t]);
      });
    }
    for (auto& th : threads) th.join();
    shown_early = host.logged("task");
    vm::capture_release(rec[0]);
    vm::capture_release(rec[1]);  // ends the step
    vm::capture_release(rec[2]);
  });
  g_zero = 0.0;
  EXPECT_FALSE(shown_early);
  EXPECT_EQ(ended[0], 0);
  EXPECT_EQ(ended[1], 1);
  EXPECT_EQ(ended[2], 0);
  EXPECT_TRUE(vm::rc_failed(rc));
  std::vector<std::string> lines;
  for (const auto& l : host.log())
    if (l.find("task ") != std::string::npos || l.find("129-10") != std::string::npos)
      lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("task 0"), std::string::npos);
  EXPECT_NE(lines[1].find("task 10"), std::string::npos);
  EXPECT_NE(lines[2].find("task 1"), std::string::npos);
  EXPECT_NE(lines[3].find("(division by zero)"), std::string::npos);
  EXPECT_EQ(host.live_blocks(), before);
  EXPECT_EQ(host.run_step([] { vm::step_end(0, 0); }), 0);
}

TEST(Step, CodeIsTheStepEndCodeRaisedByStepFailAndHostFailures) {
  TestHost host;
  EXPECT_EQ(host.run_step([] {}), 0);
  EXPECT_EQ(host.run_step([] { vm::step_end(3000, 0); }), 3000);
  EXPECT_EQ(host.run_step([] {
    vm::step_fail(1016);
    vm::step_end(0, 0);
  }),
            1016);
  EXPECT_EQ(host.run_step([] {
    vmh::session().step_failed_by_host = true;
    vm::step_end(0, 0);
  }),
            vmh::kRcHostFailure);
  // A nested step returns to its own boundary.
  int inner = -1;
  EXPECT_EQ(host.run_step([&] {
    inner = vmh::run_step([] { vm::step_end(1008, 0); });
    vm::step_end(4, 0);
  }),
            4);
  EXPECT_EQ(inner, 1008);
  // A host service that throws ends the step as a failure, not the program.
  const size_t before = host.live_blocks();
  EXPECT_EQ(host.run_step([] {
    vm::pool_create(0, 1024, 4098);
    throw std::bad_alloc();
  }),
            vmh::kRcHostFailure);
  EXPECT_TRUE(host.logged("internal error"));
  EXPECT_EQ(host.live_blocks(), before);
}

TEST(Step, HooksRunAroundEveryStepAndContextIsFresh) {
  TestHost host;
  std::vector<std::string> events;
  int hooks =
      vmh::add_step_hooks({[&] { events.push_back("begin"); },
                           [&](bool failed) { events.push_back(failed ? "end-failed" : "end"); }});
  vm::StepRecord record{};
  host.run_step([&] {
    EXPECT_EQ(vm::g_services->context->step_record, nullptr);
    vm::fam<vm::StepFamily>(vm::kFamStep)->context_attach(vm::g_services->context, &record);
    vm::step_end(1012, 0);
  });
  host.run_step([&] { EXPECT_EQ(vm::g_services->context->step_record, nullptr); });
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end-failed", "begin", "end"}));
  vmh::remove_step_hooks(hooks);
}

TEST(Services, SettingsTextAndTable) {
  TestHost host;
  host.set("debug", "SYN,SEM");
  const char* v = nullptr;
  int len = 0;
  ASSERT_EQ(vm::sysopt_get("DEBUG", &v, &len), 0);
  EXPECT_EQ(std::string(v, len), "SYN,SEM");
  EXPECT_NE(vm::sysopt_get("NOSUCH", &v, &len), 0);
  EXPECT_EQ(vm::text_equal_n("ModEl", "MODEL", 5), 1);
  EXPECT_EQ(vm::text_equal_n("Model", "MODEX", 5), 0);
  EXPECT_EQ(vm::g_services->upper['q'], 'Q');
  EXPECT_EQ(vm::g_services->upper[0xe9], 0xe9);
  EXPECT_TRUE(std::isnan(vm::host_missing()));
  EXPECT_TRUE(vm::is_missing(vm::host_missing()));
}

// Jobs given to helper threads come back in the order the caller takes them,
// each with the result of its own work; a job that threw or raised a flag a
// trap watches on a helper is run again on the caller, whose traps are on in
// this suite, and gives what the caller's run gives.
TEST(WorkQueue, JobsFinishInTheCallersOrderAndFaultsOnHelpersRunAgainOnTheCaller) {
  enum class Fault { None, Throws, RaisesInvalid };
  struct Square : vmh::Job {
    int in = 0;
    Fault fault = Fault::None;
    std::thread::id caller;
    std::atomic<int> off_caller{0};
    long out = -1;
    bool out_from_caller = false;
    void run() override {
      const bool here = std::this_thread::get_id() == caller;
      if (!here) {
        ++off_caller;
        if (fault == Fault::Throws) throw std::runtime_error("helper");
        if (fault == Fault::RaisesInvalid) {
          volatile double zero = 0.0;
          volatile double nan = zero / zero;
          (void)nan;
        }
      }
      out = static_cast<long>(in) * in;
      out_from_caller = here;
    }
  };
  for (int threads : {1, 2, 3}) {
    vmh::WorkQueue queue(threads);
    std::vector<std::unique_ptr<Square>> jobs;
    for (int i = 0; i < 60; ++i) {
      auto j = std::make_unique<Square>();
      j->in = i;
      j->fault = i % 3 == 1 ? Fault::Throws : i % 3 == 2 ? Fault::RaisesInvalid : Fault::None;
      j->caller = std::this_thread::get_id();
      queue.submit(j.get());
      jobs.push_back(std::move(j));
    }
    // With helpers, let every faulty job meet its fault on a helper first.
    if (threads > 1)
      for (const auto& j : jobs)
        while (j->fault != Fault::None && j->off_caller == 0) std::this_thread::yield();
    for (const auto& j : jobs) {
      queue.finish(j.get());
      EXPECT_EQ(j->out, static_cast<long>(j->in) * j->in) << threads << " " << j->in;
      if (j->fault != Fault::None) {
        EXPECT_TRUE(j->out_from_caller) << threads << " " << j->in;
      }
      if (threads == 1) {
        EXPECT_EQ(j->off_caller, 0);
      }
    }
    EXPECT_EQ(fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT), 0) << threads;
  }
}

// Pieces put while the writer's thread is busy arrive in order, also those
// larger than a batch or the bound on waiting bytes; a file that refuses writes makes
// drain() fail instead of losing pieces silently.
TEST(FileWriter, PiecesArriveInOrderAndAFailedWriteIsReported) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string expected;
  {
    vmh::FileWriter writer(::fileno(f), 300, 1000);
    for (int i = 0; i < 3000; ++i) {
      std::string piece(static_cast<size_t>(i % 7 == 0 ? 2500 : 1 + i % 50),
                        static_cast<char>('a' + i % 26));
      expected += piece;
      writer.put(std::move(piece));
    }
    EXPECT_TRUE(writer.drain());
  }
  std::string got(expected.size() + 1, '\0');
  std::rewind(f);
  got.resize(std::fread(got.data(), 1, got.size(), f));
  EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
  std::fclose(f);

  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  {
    vmh::FileWriter writer(::fileno(read_only));
    writer.put(std::string(100, 'x'));
    writer.put(std::string(100, 'y'));
    EXPECT_FALSE(writer.drain());
  }
  std::fclose(read_only);
}

}  // namespace

namespace {

// The CPU share: each source is a limit, the smallest one wins, and texts
// that set no limit (or are not numbers) are passed over.
TEST(CpuShare, EachSourceIsALimitAndTheSmallestWins) {
  struct Case {
    const char* cpu_max;
    std::optional<int> cpus;
  };
  const Case quotas[] = {{"max 100000", std::nullopt}, {"200000 100000", 2},
                         {"150000 100000", 2},         {"50000 100000", 1},
                         {"", std::nullopt},           {"-1 100000", std::nullopt},
                         {"abc 100000", std::nullopt}, {"100000 0", std::nullopt}};
  for (const Case& c : quotas) EXPECT_EQ(vmh::cgroup_cpu_limit(c.cpu_max), c.cpus) << c.cpu_max;
  EXPECT_EQ(vmh::slurm_cpus("3"), 3);
  EXPECT_EQ(vmh::slurm_cpus(nullptr), std::nullopt);
  for (const char* bad : {"", "0", "-2", "2x", "1.5"})
    EXPECT_EQ(vmh::slurm_cpus(bad), std::nullopt) << bad;

  const char* saved = std::getenv("SLURM_CPUS_PER_TASK");
  const std::string keep = saved ? saved : "";
  ::unsetenv("SLURM_CPUS_PER_TASK");
  const vmh::CpuShare free_share = vmh::allowed_cpus();
  EXPECT_GE(free_share.cpus, 1);
  ::setenv("SLURM_CPUS_PER_TASK", "1", 1);
  const vmh::CpuShare slurm = vmh::allowed_cpus();
  EXPECT_EQ(slurm.cpus, 1);
  if (free_share.cpus > 1) {
    EXPECT_EQ(slurm.source, "SLURM_CPUS_PER_TASK");
  }
  // An allocation larger than the affinity mask does not widen it.
  ::setenv("SLURM_CPUS_PER_TASK", std::to_string(free_share.cpus + 8).c_str(), 1);
  EXPECT_EQ(vmh::allowed_cpus().cpus, free_share.cpus);
  if (saved)
    ::setenv("SLURM_CPUS_PER_TASK", keep.c_str(), 1);
  else
    ::unsetenv("SLURM_CPUS_PER_TASK");
}

}  // namespace
