// Message text retrieval: the width conventions, the save buffer and the log
// lines for a text that does not fit.
#include "host/zmsgsav.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"

namespace {

const std::string k30 = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters

struct Case {
  const char* name;
  int number;
  int w;
  std::string want;  // bytes expected in the buffer (with the NUL where one is written)
  bool logged;
};

// A positive w fills exactly w bytes by cutting or padding and writes no NUL. A negative w leaves
// room for -w - 1 characters and a NUL, and 0 takes the whole text with its NUL.
TEST(Zmsgsav, WidthConventions) {
  const Case cases[] = {
      {"cut to w, no NUL", 1, 10, "abcdefghij", true},
      {"w = -11: ten characters and a NUL", 1, -11, std::string("abcdefghij") + '\0', true},
      {"padded with blanks", 2, 20, "shorty" + std::string(14, ' '), false},
      {"whole text", 2, 0, std::string("shorty") + '\0', false},
      {"unknown message", 99, 0, std::string("????") + '\0', false},
      {"exact fit is not logged", 1, 30, k30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Host h;
    h.texts = {{1, k30}, {2, "shorty"}};
    char buf[64];
    // The filler makes a write past the expected bytes visible; the byte just after them must
    // still be '#'.
    std::memset(buf, '#', sizeof buf);
    char* out = vm::zmsgsav(638, c.number, buf, c.w);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(std::string(buf, c.want.size()), c.want);
    EXPECT_EQ(buf[c.want.size()], '#') << "wrote past the width";
    if (c.logged) {
      ASSERT_EQ(h.log.size(), 2u);
      EXPECT_EQ(h.log[0],
                "ERROR error in message file: group=638 message=1 length=30; error detected by "
                "zmsgsav.");
      // Both logged cases give 10: w = 10 directly, and w = -11 as 11 - 1.
      int limit = c.w > 0 ? c.w : -c.w - 1;
      EXPECT_EQ(h.log[1], "NOTE message length exceeds maximum allowed length of " +
                              std::to_string(limit) + ".");
    } else {
      EXPECT_TRUE(h.log.empty());
    }
  }
}

TEST(Zmsgsav, SaveBufferIsMadeGrownAndFreed) {
  fake::Host h;
  h.texts = {{1, k30}, {2, "shorty"}};
  char* a = vm::zmsgsav(638, 2, nullptr, 0);
  EXPECT_STREQ(a, "shorty");
  ASSERT_NE(h.context.save_buffer, nullptr);
  // Growing the buffer may move its text, so the pointer from the first call is not used again
  // after this one.
  char* b = vm::zmsgsav(638, 1, nullptr, 0);
  EXPECT_EQ(std::string(b), k30);
  EXPECT_EQ(b, h.context.save_buffer->text);
  // A lone 0 empties the buffer but keeps it, -2 frees it, and -1 with a size makes one of at
  // least that capacity.
  vm::zmsgsav(0);
  EXPECT_STREQ(h.context.save_buffer->text, "");
  vm::zmsgsav(-2);
  EXPECT_EQ(h.context.save_buffer, nullptr);
  EXPECT_NE(vm::zmsgsav(-1, 128), nullptr);
  EXPECT_GE(h.context.save_buffer->capacity, 128);
}

TEST(Zmsgsav, NoSaveBufferFailsTheStepAndGivesPlaceholder) {
  fake::Host h;
  h.texts = {{2, "shorty"}};
  h.msgbuf_fails = true;
  EXPECT_STREQ(vm::zmsgsav(638, 2, nullptr, 0), "????");
  ASSERT_EQ(h.log.size(), 1u);
  // The logged len is the width in its negative form: 6 characters and a NUL give -7.
  EXPECT_NE(h.log[0].find("Out of memory in zmsgsav for group=638 message=2 msglen=6 len=-7."),
            std::string::npos);
  EXPECT_TRUE(h.traced("step_fail 1016"));
}

TEST(Zmsgsav, CopyHandlesNullAndOverlap) {
  char buf[16] = "hello world";
  // Copying byte by byte from the front would overwrite the source before it is read and give
  // "heheh". The -6 asks for five characters and a NUL.
  EXPECT_EQ(vm::zmsg_copy(buf + 2, buf, 5, -6), 5);  // overlapping, forward
  EXPECT_STREQ(buf + 2, "hello");
  char blanks[5];
  // A null source counts as no text, so the result is 0 despite the length of 3, and the width is
  // filled with blanks.
  EXPECT_EQ(vm::zmsg_copy(blanks, nullptr, 3, 4), 0);
  EXPECT_EQ(std::string(blanks, 4), "    ");
}

}  // namespace
