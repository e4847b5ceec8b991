// The image-information record that mcn_main returns and the module descriptor
// through which the host finds the step entry. The host's loader reads both
// byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/services.h"

namespace vm {

using StepEntry = void (*)(void* a, void* b, void* c, void* extra);

struct ModuleDescriptor {
  uint16_t zero;       // 0
  uint16_t all_ones;   // 2: 0xffff
  uint32_t size_a;     // 4: 1024
  uint32_t size_b;     // 8: 1024
  char name[12];       // 12: "zebvelmk", NUL-padded
  StepEntry entry;     // 24
  uint32_t values[4];  // 32: 3, 9683, 0x0201e8e4, 15
};
static_assert(sizeof(ModuleDescriptor) == 48);
static_assert(offsetof(ModuleDescriptor, name) == 12);
static_assert(offsetof(ModuleDescriptor, entry) == 24);
static_assert(offsetof(ModuleDescriptor, values) == 32);

struct ImageInfo {
  char marker[24];                             // 0: "ZEB_Image_Information="
  uint32_t signature;                          // 24
  uint32_t eight;                              // 28: 8
  char version[6];                             // 32
  char release[20];                            // 38
  char build_date[12];                         // 58: "Mon d yyyy"
  uint8_t zero[18];                            // 70
  const ModuleDescriptor* const* descriptors;  // 88: points at `list`
  const char* notice;                          // 96
  char level[8];                               // 104: "001"
  const ModuleDescriptor* list[2];             // 112: the descriptor, then null
};
static_assert(sizeof(ImageInfo) == 128);
static_assert(offsetof(ImageInfo, signature) == 24);
static_assert(offsetof(ImageInfo, eight) == 28);
static_assert(offsetof(ImageInfo, version) == 32);
static_assert(offsetof(ImageInfo, release) == 38);
static_assert(offsetof(ImageInfo, build_date) == 58);
static_assert(offsetof(ImageInfo, zero) == 70);
static_assert(offsetof(ImageInfo, descriptors) == 88);
static_assert(offsetof(ImageInfo, notice) == 96);
static_assert(offsetof(ImageInfo, level) == 104);
static_assert(offsetof(ImageInfo, list) == 112);

constexpr char kImageMarker[] = "ZEB_Image_Information=";
constexpr uint32_t kImageSignature = 0x5a454231u;  // what our loader expects
constexpr char kModuleName[] = "zebvelmk";
constexpr uint32_t kDescriptorValues[4] = {3, 9683, 0x0201e8e4u, 15};

using McnMain = const ImageInfo* (*)(ServiceTable* table, void* opaque);

// What mcn_main does: stores the table and the opaque argument for the life of
// the module and returns the record. Tests that link the module directly call
// this instead of the exported symbol.
const ImageInfo* module_main(ServiceTable* table, void* opaque);

}  // namespace vm

extern "C" const vm::ImageInfo* mcn_main(vm::ServiceTable* table, void* opaque);
