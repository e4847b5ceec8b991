#include "runtime/ods/plot/png.h"

#include <zlib.h>

#include <unordered_map>

namespace vmh::plot {

namespace {

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// One chunk: length, type, data and the CRC-32 of type and data.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()),
                                         static_cast<uInt>(body.size()))));
}

std::string base64(const std::string& in) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kDigits[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

std::string png_data_uri(int width, int height, const std::vector<uint8_t>& rgba) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4)
    return {};
  const size_t pixels = static_cast<size_t>(width) * height;
  // A surface has a few dozen colours: up to 256 of them make a palette
  // image (colour type 3, alpha in tRNS), a quarter of the bytes to pack.
  std::unordered_map<uint32_t, uint8_t> index_of;
  std::string palette, alpha;
  std::string indices(pixels, '\0');
  bool indexed = true;
  for (size_t i = 0; i < pixels && indexed; ++i) {
    const uint8_t* px = rgba.data() + 4 * i;
    const uint32_t key = static_cast<uint32_t>(px[0]) << 24 | static_cast<uint32_t>(px[1]) << 16 |
                         static_cast<uint32_t>(px[2]) << 8 | px[3];
    auto [it, fresh] = index_of.try_emplace(key, static_cast<uint8_t>(index_of.size()));
    if (fresh && index_of.size() > 256) indexed = false;
    if (fresh) {
      palette.append(reinterpret_cast<const char*>(px), 3);
      alpha.push_back(static_cast<char>(px[3]));
    }
    indices[i] = static_cast<char>(it->second);
  }
  // Each row starts with its filter type, 0 (none).
  const size_t row_bytes = static_cast<size_t>(width) * (indexed ? 1 : 4);
  const char* pixel_bytes = indexed ? indices.data() : reinterpret_cast<const char*>(rgba.data());
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (1 + row_bytes));
  for (int r = 0; r < height; ++r) {
    raw.push_back('\0');
    raw.append(pixel_bytes + static_cast<size_t>(r) * row_bytes, row_bytes);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packed_size);
  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  // 8 bits, palette or RGBA, deflate, no filter, no interlace.
  header += std::string(indexed ? "\x08\x03\x00\x00\x00" : "\x08\x06\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  if (indexed) {
    chunk(png, "PLTE", palette);
    chunk(png, "tRNS", alpha);
  }
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", std::string());
  return "data:image/png;base64," + base64(png);
}

}  // namespace vmh::plot
