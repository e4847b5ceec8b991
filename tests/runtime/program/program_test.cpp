// The program reader and the runner's handling of libraries, unknown
// procedures and steps that fail.
#include "runtime/program/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "host/host.h"
#include "runtime/core/host_core.h"
#include "runtime/program/runner.h"
#include "tests/support/test_host.h"

namespace {

// One line per item: "msg N@line", "lib NAME='folder'@line",
// "step KEYWORD[!]" followed by "  text@line:column" per statement.
std::string describe(const std::vector<vmh::ProgramItem>& items) {
  std::ostringstream o;
  for (const auto& it : items) {
    switch (it.kind) {
      case vmh::ProgramItem::Kind::Message:
        o << "msg " << it.message.number << "@" << it.line << "\n";
        break;
      case vmh::ProgramItem::Kind::Library:
        o << "lib " << it.name << "='" << it.folder << "'@" << it.line << "\n";
        break;
      case vmh::ProgramItem::Kind::Step:
        // An exclamation mark shows a step that must not run because reading it failed; the
        // statements read before the error are still listed.
        o << "step " << it.keyword << (it.runnable ? "" : "!") << "\n";
        // The position is that of the statement's first character, not of the blanks before it.
        for (const auto& s : it.statements)
          o << "  " << s.text << "@" << s.line << ":" << s.column << "\n";
        break;
    }
  }
  return o.str();
}

TEST(ProgramReader, Cases) {
  struct Case {
    const char* name;
    const char* program;
    const char* want;
  };
  const Case cases[] = {
      {"comments, quoted semicolons, library and run",
       "/* head */ library study 'da;ta';\n"
       "* it's a comment statement;\n"
       "velmarik data=study.h /* a;b */ plots=(fit);\n"
       "  model y = (x1 x2);\n"
       "run;\n",
       "lib STUDY='da;ta'@1\n"
       "step VELMARIK\n"
       "  velmarik data=study.h           plots=(fit)@3:1\n"
       "  model y = (x1 x2)@4:3\n"},
      {"keywords in any case, doubled quotes, a comment spanning lines",
       "  VelMarik title=\"a \"\"b;\"\" c\" /* x\ny */ a=1; RUN;",
       "step VELMARIK\n  VelMarik title=\"a \"\"b;\"\" c\"     \n     a=1@1:3\n"},
      {"a step ends at the next procedure statement and at the end",
       "velmarik a; model y=x;\nvelmarik b;",
       "step VELMARIK\n  velmarik a@1:1\n  model y=x@1:13\nstep VELMARIK\n  velmarik b@2:1\n"},
      {"an unknown procedure is skipped up to RUN",
       "proc print data=x; var y; run;\nvelmarik; run;",
       "msg 1@1\nstep VELMARIK\n  velmarik@2:1\n"},
      {"an unknown procedure is skipped up to the next VELMARIK", "data x; set y;\nvelmarik;",
       "msg 1@1\nstep VELMARIK\n  velmarik@2:1\n"},
      {"an unterminated comment stops the step it is in", "velmarik;\nmodel y=x; /* oops\nrun;",
       "msg 2@2\nstep VELMARIK!\n  velmarik@1:1\n  model y=x@2:1\n"},
      {"an unterminated string stops the step it is in", "velmarik;\ntitle 'abc;\nrun;",
       "msg 3@2\nstep VELMARIK!\n  velmarik@1:1\n"},
      {"a missing final semicolon is noted and the statement kept", "velmarik a",
       "msg 8@1\nstep VELMARIK\n  velmarik a@1:1\n"},
      {"a malformed LIBRARY statement", "library 'x';\nlibrary a b;", "msg 6@1\nmsg 6@2\n"},
      {"a LIBRARY statement inside a step is taken before the step runs",
       "velmarik; library a 'b'; model y=x; run;",
       "lib A='b'@1\nstep VELMARIK\n  velmarik@1:1\n  model y=x@1:26\n"},
      {"empty statements, RUN outside a step", ";; run; ;", ""},
  };
  // The case name is added to a failure, since all cases share this one check.
  for (const auto& c : cases) EXPECT_EQ(describe(vmh::read_program(c.program)), c.want) << c.name;
}

TEST(Runner, ErrorsNameTheProblemAndLaterStepsStillRun) {
  namespace fs = std::filesystem;
  vmh::TestHost host;
  fs::path dir = fs::temp_directory_path() / ("vm_runner_" + std::to_string(::getpid()));
  // Creates "data" but not "nowhere", so one of the two libraries can be found and the other
  // cannot.
  fs::create_directories(dir / "data");
  // Relative library folders are looked up from here, not from the directory the test happens to
  // run in.
  host.state().program_dir = dir;
  std::vector<int> sizes;
  auto items = vmh::read_program(
      "library good 'data'; library bad 'nowhere';\n"
      "frobnicate x; run;\n"
      "velmarik a; model y=x; run;\n"
      "velmarik b; run;\n");
  int calls = 0;
  // Stands in for the procedure. It notes how many statements the session holds for the step, then
  // ends the first step with 3000 and the second with 0.
  int status = vmh::run_items(items, [&] {
    sizes.push_back(static_cast<int>(vmh::session().step_statements.size()));
    vm::step_end(++calls == 1 ? 3000 : 0, 0);
  });
  // The step that ends well does not wipe out the earlier errors.
  EXPECT_EQ(status, 1);
  // "velmarik a; model y=x;" has two statements and "velmarik b;" one. There is no third entry, so
  // the unknown procedure did not reach the callback.
  EXPECT_EQ(sizes, (std::vector<int>{2, 1}));
  EXPECT_EQ(host.state().libraries.count("GOOD"), 1u);
  // A library whose folder is missing is reported and not registered, and the steps after it still
  // run.
  EXPECT_EQ(host.state().libraries.count("BAD"), 0u);
  EXPECT_TRUE(host.logged("ERROR 129-4: ")) << "library folder missing";
  EXPECT_TRUE(host.logged("nowhere"));
  EXPECT_TRUE(host.logged("ERROR 129-1: ")) << "unknown procedure";
  EXPECT_TRUE(host.logged("frobnicate"));
  EXPECT_TRUE(host.issued(129, 61));  // the first step failed
  EXPECT_TRUE(host.issued(129, 60));  // the second ended well
  fs::remove_all(dir);
}

}  // namespace
