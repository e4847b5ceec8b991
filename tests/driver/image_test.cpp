// The image-information record and module descriptor, read back byte by byte
// from the loaded module.
#include "host/image.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the bytes at a byte offset instead of casting the pointer, so neither alignment nor
// aliasing rules matter. T must be trivially copyable.
template <class T>
T at(const void* base, int off) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + off, sizeof v);
  return v;
}

TEST(ImageRecord, LaidOutAsTheLoaderReadsIt) {
  void* lib = dlopen(VELMARIK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto entry = reinterpret_cast<vm::McnMain>(dlsym(lib, "mcn_main"));
  ASSERT_NE(entry, nullptr);
  vm::ServiceTable table{};
  const void* rec = entry(&table, nullptr);
  ASSERT_NE(rec, nullptr);
  const char* r = static_cast<const char*>(rec);

  EXPECT_STREQ(r, "ZEB_Image_Information=");
  // The label has 22 characters, so these bytes are its NUL and one byte of padding before the
  // field at 24.
  for (int i = 22; i < 24; ++i) EXPECT_EQ(r[i], 0);
  EXPECT_EQ(at<uint32_t>(r, 24), vm::kImageSignature);
  EXPECT_EQ(at<uint32_t>(r, 28), 8u);
  EXPECT_GT(std::strlen(r + 32), 0u);
  // Build date: "Mmm d yyyy", NUL-terminated within its 12 bytes.
  std::string date(r + 58);
  ASSERT_LT(date.size(), 12u);
  EXPECT_EQ(date[3], ' ');
  // Counting from the end finds the blank before the year for either day width: index 5 in "Mmm d
  // yyyy", index 6 in "Mmm dd yyyy".
  EXPECT_EQ(date.substr(date.size() - 5, 1), " ");
  for (int i = 70; i < 88; ++i) EXPECT_EQ(r[i], 0) << i;
  // This pointer leads back into the record, to byte 112, where the descriptor's address is read
  // below.
  EXPECT_EQ(at<const void*>(r, 88), r + 112);
  EXPECT_NE(at<const char*>(r, 96), nullptr);
  EXPECT_STREQ(r + 104, "001");
  EXPECT_EQ(at<const void*>(r, 120), nullptr);

  const char* d = at<const char*>(r, 112);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(at<uint16_t>(d, 0), 0);
  EXPECT_EQ(at<uint16_t>(d, 2), 0xffff);
  EXPECT_EQ(at<uint32_t>(d, 4), 1024u);
  EXPECT_EQ(at<uint32_t>(d, 8), 1024u);
  EXPECT_EQ(std::memcmp(d + 12, "zebvelmk\0\0\0\0", 12), 0);
  EXPECT_NE(at<const void*>(d, 24), nullptr);
  EXPECT_EQ(at<uint32_t>(d, 32), 3u);
  EXPECT_EQ(at<uint32_t>(d, 36), 9683u);
  EXPECT_EQ(at<uint32_t>(d, 40), 0x0201e8e4u);
  EXPECT_EQ(at<uint32_t>(d, 44), 15u);
  // The record and descriptor are reached through pointers from the library, so it is unloaded
  // only after the last read.
  dlclose(lib);
}

}  // namespace
