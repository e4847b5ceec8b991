// A small PNG writer for raster layers inside SVG graphs: 8-bit palette
// images, no filtering, deflated by zlib, as a data URI.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vmh::plot {

// Appends "data:image/png;base64,..." of a palette image: width x height
// `indices` into `colours` (r, g, b, alpha; at most 256), rows top to
// bottom. False, and nothing appended, when zlib fails.
bool append_palette_png_data_uri(std::string& out, int width, int height, const uint8_t* indices,
                                 const std::vector<std::array<uint8_t, 4>>& colours);

}  // namespace vmh::plot
