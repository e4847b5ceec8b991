#include "runtime/plot/png.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace vmh::plot {

namespace {

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// One chunk: length, type, data and the CRC-32 of type and data.
void chunk(std::string& png, const char* type, std::string_view data) {
  put32(png, static_cast<uint32_t>(data.size()));
  png.append(type, 4);
  png += data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
  // (zlib answers 0 for a null buffer, whatever the CRC so far.)
  if (!data.empty())
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put32(png, static_cast<uint32_t>(crc));
}

// Appends the bytes in base64.
void append_base64(std::string& out, std::string_view in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int k = 3; k >= 0; --k) *p++ = kDigits[(v >> (6 * k)) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    *p++ = kDigits[(v >> 18) & 63];
    *p++ = kDigits[(v >> 12) & 63];
    *p++ = i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

// zlib's working memory (a quarter megabyte at the default settings) taken
// from a block each thread keeps instead of the heap: a small image is packed
// in less time than allocating and freeing it takes. A fresh stream is set
// up every time, so the packed bytes depend on the image alone.
struct ZArena {
  static constexpr size_t kSize = 320 * 1024;
  std::unique_ptr<unsigned char[]> block;
  size_t used = 0;
};
thread_local ZArena t_arena;

voidpf arena_alloc(voidpf, uInt items, uInt size) {
  ZArena& a = t_arena;
  const size_t n = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
  if (!a.block) a.block = std::make_unique<unsigned char[]>(ZArena::kSize);
  if (n > ZArena::kSize - a.used) return std::malloc(n);
  void* p = a.block.get() + a.used;
  a.used += n;
  return p;
}

void arena_free(voidpf, voidpf p) {
  ZArena& a = t_arena;
  const auto* q = static_cast<unsigned char*>(p);
  if (a.block && q >= a.block.get() && q < a.block.get() + ZArena::kSize) return;
  std::free(p);
}

// Deflates at the fastest level, with the working memory above. A surface's
// palette image of a few thousand bytes is packed in half the time of the
// default level, at about a third more bytes (some 200 in the data URI).
bool deflate_all(const std::string& raw, std::string* packed) {
  z_stream z{};
  z.zalloc = arena_alloc;
  z.zfree = arena_free;
  t_arena.used = 0;
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return false;
  packed->resize(compressBound(static_cast<uLong>(raw.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(packed->data());
  z.avail_out = static_cast<uInt>(packed->size());
  const int rc = deflate(&z, Z_FINISH);
  packed->resize(z.total_out);
  deflateEnd(&z);
  t_arena.used = 0;
  return rc == Z_STREAM_END;
}

// Appends the data URI of a width x height image whose pixels are palette
// indices (with the palette's colours and their alpha), rows top to bottom;
// false, and nothing appended, when zlib fails.
bool append_png(std::string& out, int width, int height, const uint8_t* pixels,
                std::string_view palette, std::string_view alpha) {
  // Each row starts with its filter type, 0 (none).
  const size_t row_bytes = static_cast<size_t>(width);
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + row_bytes));
  for (int r = 0; r < height; ++r) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels) + static_cast<size_t>(r) * row_bytes,
               row_bytes);
  }
  std::string packed;
  if (!deflate_all(raw, &packed)) return false;
  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  // 8 bits, palette, deflate, no filter, no interlace.
  header.append("\x08\x03\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.reserve(8 + 5 * 12 + 13 + palette.size() + alpha.size() + packed.size());
  chunk(png, "IHDR", header);
  chunk(png, "PLTE", palette);
  chunk(png, "tRNS", alpha);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  out += "data:image/png;base64,";
  append_base64(out, png);
  return true;
}

}  // namespace

bool append_palette_png_data_uri(std::string& out, int width, int height, const uint8_t* indices,
                                 const std::vector<std::array<uint8_t, 4>>& colours) {
  if (width <= 0 || height <= 0 || colours.empty() || colours.size() > 256) return false;
  std::string palette, alpha;
  for (const auto& c : colours) {
    palette.append(reinterpret_cast<const char*>(c.data()), 3);
    alpha.push_back(static_cast<char>(c[3]));
  }
  return append_png(out, width, height, indices, palette, alpha);
}

}  // namespace vmh::plot
