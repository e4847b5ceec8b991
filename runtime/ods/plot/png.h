// A small PNG writer for raster layers inside SVG graphs: 8-bit RGBA rows,
// no filtering, deflated by zlib, as a data URI.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vmh::plot {

// "data:image/png;base64,..." for a width x height image, rows top to bottom,
// four bytes (r, g, b, alpha) per pixel. Empty when zlib fails.
std::string png_data_uri(int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace vmh::plot
