// The module loader: dlopen, mcn_main, the checks of the image-information
// record and the module descriptor, and the step entry found through it.
#pragma once
#include <string>

#include "host/services.h"

namespace vmh {

using StepEntry = void (*)(void*, void*, void*, void* extra);
using ModuleMain = const void* (*)(vm::ServiceTable* table, void* opaque);

// Byte offsets of the image-information record and the module descriptor.
namespace image {
constexpr char kMarker[] = "ZEB_Image_Information=";
constexpr int kMarkerWidth = 24;
constexpr int kRecordKindOffset = 28;  // 32-bit 8
constexpr int kListPointerOffset = 88;
constexpr int kLevelOffset = 104;  // "001", NUL-padded to 8
constexpr int kListOffset = 112;   // descriptor pointer, then a null pointer
constexpr int kRecordSize = 128;
constexpr char kModuleName[] = "zebvelmk";
constexpr int kDescriptorSize = 48;
constexpr int kNameOffset = 12;  // 12 bytes
constexpr int kEntryOffset = 24;
constexpr int kConstantsOffset = 32;  // four 32-bit values
constexpr unsigned kConstants[4] = {3, 9683, 0x0201e8e4u, 15};
}  // namespace image

// Checks a record returned by mcn_main. Empty when it is sound (and *entry is
// the step entry of the descriptor named "zebvelmk"); otherwise what is wrong.
std::string check_image_record(const void* record, StepEntry* entry);

struct LoadedModule {
  void* handle = nullptr;
  const void* record = nullptr;
  StepEntry entry = nullptr;
};

// Loads the module at `path`, calls mcn_main(table, opaque) and checks the
// record. False with *error (message number in *number: 30 load, 31 no
// entry point, 32 bad record) when any of it fails; the library is closed then.
bool load_module(const std::string& path, vm::ServiceTable* table, void* opaque, LoadedModule* out,
                 int* number, std::string* error);
void unload_module(LoadedModule* m);

}  // namespace vmh
