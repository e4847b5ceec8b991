// The image-information record and module descriptor, and mcn_main.
#include "host/host.h"
#include "host/image.h"

#ifndef VELMARIK_VERSION
#define VELMARIK_VERSION "0.1"
#endif
#ifndef VELMARIK_RELEASE
#define VELMARIK_RELEASE "Velmarik 0.1.0"
#endif

#include "driver/steps.h"

namespace vm {

namespace {

// __DATE__ is "Mmm dd yyyy" with a blank before a one-digit day; the record
// wants the day without padding.
struct BuildDate {
  // Eleven characters at most plus the terminating zero; the zero fill ends the text when the
  // blank is dropped, so "Mmm  5 yyyy" becomes "Mmm 5 yyyy" with two zeros after it.
  char text[12] = {};
  constexpr BuildDate() {
    const char* d = __DATE__;
    int o = 0;
    for (int i = 0; i < 4; ++i) text[o++] = d[i];
    if (d[4] != ' ') text[o++] = d[4];
    for (int i = 5; i < 11; ++i) text[o++] = d[i];
  }
};
constexpr BuildDate kBuildDate{};

// M counts the literal's terminating zero, so a field of N holds at most N - 1 characters; a
// longer text stops the build.
template <size_t N, size_t M>
constexpr void put_text(char (&out)[N], const char (&in)[M]) {
  static_assert(M <= N, "text too long for its field");
  for (size_t i = 0; i < M; ++i) out[i] = in[i];
}

constexpr ModuleDescriptor make_descriptor() {
  ModuleDescriptor d{};
  d.zero = 0;
  d.all_ones = 0xffff;
  d.size_a = 1024;
  d.size_b = 1024;
  put_text(d.name, "zebvelmk");
  d.entry = &step_entry;
  for (int i = 0; i < 4; ++i) d.values[i] = kDescriptorValues[i];
  return d;
}

const ModuleDescriptor g_descriptor = make_descriptor();

const char g_notice[] = "Velmarik thin-plate smoothing spline procedure.";

// Declared ahead because g_image's initializer calls it while its body refers to g_image.
ImageInfo make_image();
const ImageInfo g_image = make_image();

ImageInfo make_image() {
  ImageInfo r{};
  put_text(r.marker, "ZEB_Image_Information=");
  r.signature = kImageSignature;
  r.eight = 8;
  put_text(r.version, VELMARIK_VERSION);
  put_text(r.release, VELMARIK_RELEASE);
  for (int i = 0; i < 12; ++i) r.build_date[i] = kBuildDate.text[i];
  // Points into g_image itself, not the local r, whose array ends with this call; only the address
  // is taken, so g_image need not be initialized yet.
  r.descriptors = g_image.list;
  r.notice = g_notice;
  put_text(r.level, "001");
  r.list[0] = &g_descriptor;
  r.list[1] = nullptr;
  return r;
}

}  // namespace

const ImageInfo* module_main(ServiceTable* table, void* opaque) {
  // Comes before the return that hands the host the descriptor, and with it step_entry.
  host_install(table, opaque);
  return &g_image;
}

}  // namespace vm
