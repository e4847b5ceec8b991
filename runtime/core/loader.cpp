// The module loader.
#include "runtime/core/loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "runtime/core/host_core.h"
#include "runtime/core/input_file.h"

namespace vmh {

namespace {

// Copies through memcpy, so the offset needs no alignment for T and no aliasing rule is broken.
template <class T>
T read_at(const unsigned char* base, int offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

// An empty string means a match. Both numbers are printed in decimal, so a wrong third constant is
// reported with "expected 33679588", not 0x0201e8e4.
std::string expect_u32(const unsigned char* base, int offset, uint32_t want, const char* what) {
  uint32_t got = read_at<uint32_t>(base, offset);
  if (got == want) return std::string();
  return std::string(what) + " at offset " + std::to_string(offset) + " is " + std::to_string(got) +
         ", expected " + std::to_string(want);
}

// Stops at the first mismatch and writes *entry only when the whole descriptor has passed.
std::string check_descriptor(const unsigned char* d, StepEntry* entry) {
  using namespace image;
  if (read_at<uint16_t>(d, 0) != 0 || read_at<uint16_t>(d, 2) != 0xffff)
    return "the module descriptor does not start with 0 and 0xffff";
  for (int off : {4, 8}) {
    std::string e = expect_u32(d, off, 1024, "the module descriptor's value");
    if (!e.empty()) return e;
  }
  // One byte more than the 12 copied, so the name ends in a NUL even if the descriptor fills its
  // field.
  char name[13] = {};
  std::memcpy(name, d + kNameOffset, 12);
  // sizeof counts the NUL, so 9 bytes are compared and a longer name with the same start fails.
  // The loop below covers bytes 9 to 11.
  if (std::memcmp(d + kNameOffset, kModuleName, sizeof kModuleName) != 0)
    return std::string("the module descriptor names \"") + name + "\", expected \"" + kModuleName +
           "\"";
  for (int i = static_cast<int>(sizeof kModuleName); i < 12; ++i)
    if (d[kNameOffset + i] != 0) return "the module descriptor's name is not NUL-padded";
  for (int i = 0; i < 4; ++i) {
    std::string e =
        expect_u32(d, kConstantsOffset + 4 * i, kConstants[i], "the module descriptor's value");
    if (!e.empty()) return e;
  }
  StepEntry e = read_at<StepEntry>(d, kEntryOffset);
  if (!e) return "the module descriptor has no step entry";
  *entry = e;
  return std::string();
}

}  // namespace

std::string check_image_record(const void* record, StepEntry* entry) {
  using namespace image;
  if (!record) return "mcn_main returned no record";
  const auto* r = static_cast<const unsigned char*>(record);
  // 22 characters without the NUL, which leaves bytes 22 and 23 of the 24-byte field to be zero.
  const size_t marker_len = sizeof kMarker - 1;
  if (std::memcmp(r, kMarker, marker_len) != 0) return "the marker text is missing";
  for (size_t i = marker_len; i < static_cast<size_t>(kMarkerWidth); ++i)
    if (r[i] != 0) return "the marker text is not NUL-padded";
  std::string e = expect_u32(r, kRecordKindOffset, 8, "the value");
  if (!e.empty()) return e;
  if (std::memcmp(r + kLevelOffset, "001\0\0\0\0\0", 8) != 0)
    return "the text at offset 104 is not \"001\"";
  // The record must point into itself, so a byte copy of it at another address fails here. After
  // this check the list is read directly at offset 112, its closing null at 120.
  if (read_at<const void*>(r, kListPointerOffset) != r + kListOffset)
    return "the pointer at offset 88 does not point at the descriptor list at offset 112";
  const auto* d = read_at<const unsigned char*>(r, kListOffset);
  if (!d) return "the descriptor list is empty";
  if (read_at<const void*>(r, kListOffset + 8) != nullptr)
    return "the descriptor list does not end after one descriptor";
  return check_descriptor(d, entry);
}

// *out is emptied first and filled only at the end, so a failed load leaves no handle to unload.
// *number and *error are written only on failure.
bool load_module(const std::string& path, vm::ServiceTable* table, void* opaque, LoadedModule* out,
                 int* number, std::string* error) {
  *out = LoadedModule{};
  // A bare file name is a file in the current folder, not a library search.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // dlopen would wait on a FIFO; only a regular file can be a module.
  const std::string what = not_a_regular_file(file);
  if (!what.empty()) {
    *number = msg::kModuleLoad;
    *error = file + " is " + what + ", not a regular file";
    return false;
  }
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a step; RTLD_LOCAL
  // keeps the module's symbols from resolving those of libraries loaded later.
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    *number = msg::kModuleLoad;
    *error = why ? why : "unknown error";
    return false;
  }
  auto main_fn = reinterpret_cast<ModuleMain>(dlsym(h, "mcn_main"));
  if (!main_fn) {
    *number = msg::kModuleEntry;
    *error = "no mcn_main";
    dlclose(h);
    return false;
  }
  // The module's own code runs here, before its record can be checked.
  const void* record = main_fn(table, opaque);
  StepEntry entry = nullptr;
  std::string bad = check_image_record(record, &entry);
  if (!bad.empty()) {
    *number = msg::kModuleRecord;
    *error = bad;
    dlclose(h);
    return false;
  }
  // The library stays open from here on; closing it is left to unload_module.
  out->handle = h;
  out->record = record;
  out->entry = entry;
  return true;
}

// Clearing the struct makes a second call do nothing. The entry must not be called after this.
void unload_module(LoadedModule* m) {
  if (m->handle) dlclose(m->handle);
  *m = LoadedModule{};
}

}  // namespace vmh
