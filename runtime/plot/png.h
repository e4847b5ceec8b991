// A small PNG writer for raster layers inside SVG graphs: 8-bit RGBA rows,
// no filtering, deflated by zlib, as a data URI.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vmh::plot {

// "data:image/png;base64,..." for a width x height image, rows top to bottom,
// four bytes (r, g, b, alpha) per pixel. Empty when zlib fails.
std::string png_data_uri(int width, int height, const std::vector<uint8_t>& rgba);

// Appends the data URI of a palette image: width x height `indices` into
// `colours` (r, g, b, alpha; distinct, at most 256), rows top to bottom. The same bytes
// png_data_uri writes for the image whose colours first appear in the order
// of `colours`. False, and nothing appended, when zlib fails.
bool append_palette_png_data_uri(std::string& out, int width, int height, const uint8_t* indices,
                                 const std::vector<std::array<uint8_t, 4>>& colours);

}  // namespace vmh::plot
