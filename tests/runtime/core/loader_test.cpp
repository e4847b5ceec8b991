// The loader against a stand-in module: a sound record gives the step entry;
// each defect of the record or the library is refused with a message naming it.
#include "runtime/core/loader.h"

#include <gtest/gtest.h>

#include "runtime/core/host_core.h"
#include "tests/support/test_host.h"

namespace {

// Each step takes the next item of TEST_ACTIONS: the first ends with code 3000, the second
// allocates a pool and two blocks, frees none of them and ends with 0.
TEST(Loader, SoundRecordGivesAStepEntryThatRunsAsAStep) {
  vmh::TestHost host;
  host.set("TEST_ACTIONS", "3000,alloc");
  vmh::LoadedModule m;
  int number = 0;
  std::string error;
  ASSERT_TRUE(vmh::load_module(FAKE_MODULE, host.table(), nullptr, &m, &number, &error)) << error;
  ASSERT_NE(m.entry, nullptr);
  // Counted after loading, so the comparison covers just the two steps: an equal count at the end
  // means that ending a step freed what the module left behind.
  const size_t before = host.live_blocks();
  EXPECT_EQ(host.run_step([&] { m.entry(nullptr, nullptr, nullptr, nullptr); }), 3000);
  EXPECT_EQ(host.run_step([&] { m.entry(nullptr, nullptr, nullptr, nullptr); }), 0);
  EXPECT_EQ(host.live_blocks(), before);
  vmh::unload_module(&m);
}

TEST(Loader, DefectsAreRefusedWithTheirReason) {
  struct Case {
    const char* defect;
    const char* reason;  // part of the error text
  };
  const Case cases[] = {
      {"null", "no record"},     {"marker", "marker"},       {"kind", "offset 28 is 7"},
      {"level", "offset 104"},   {"list", "offset 88"},      {"name", "zebother"},
      {"constant", "offset 40"}, {"entry", "no step entry"},
  };
  // A new host for each case keeps one case's TEST_RECORD out of the next.
  for (const auto& c : cases) {
    vmh::TestHost host;
    host.set("TEST_RECORD", c.defect);
    vmh::LoadedModule m;
    int number = 0;
    std::string error;
    EXPECT_FALSE(vmh::load_module(FAKE_MODULE, host.table(), nullptr, &m, &number, &error))
        << c.defect;
    EXPECT_EQ(number, vmh::msg::kModuleRecord) << c.defect;
    // The offsets in the reasons are places in the record or descriptor: the altered constant is
    // the third 4-byte value from 32, so 32 + 2 * 4 = 40.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.defect << ": " << error;
    EXPECT_EQ(m.handle, nullptr);
  }
}

TEST(Loader, MissingLibraryOrEntryPoint) {
  vmh::TestHost host;
  vmh::LoadedModule m;
  int number = 0;
  std::string error;
  EXPECT_FALSE(vmh::load_module("no-such-module.so", host.table(), nullptr, &m, &number, &error));
  EXPECT_EQ(number, vmh::msg::kModuleLoad);
  EXPECT_FALSE(vmh::load_module(NO_ENTRY_MODULE, host.table(), nullptr, &m, &number, &error));
  EXPECT_EQ(number, vmh::msg::kModuleEntry);
}

}  // namespace
