// Test helper: the pixels of a PNG as Chromium writes its screenshots
// (8-bit RGB or RGBA, not interlaced), decoded with zlib.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace png {

struct image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row

    size_t count(uint32_t colour) const;
    // The pixels of `colour` in the rows [top, bottom).
    size_t count(uint32_t colour, uint32_t top, uint32_t bottom) const;
};

// None when the file is not such a PNG.
std::optional<image> read(const std::string& path);

}  // namespace png
