#include "png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace png {
namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint8_t paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

size_t image::count(uint32_t colour) const { return count(colour, 0, height); }

size_t image::count(uint32_t colour, uint32_t top, uint32_t bottom) const {
    size_t n = 0;
    for (size_t i = size_t(top) * width; i < size_t(std::min(bottom, height)) * width; ++i) n += rgb[i] == colour;
    return n;
}

std::optional<image> read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (d.size() < 8 || !std::equal(kSignature, kSignature + 8, d.begin())) return std::nullopt;
    image img;
    unsigned bpp = 0;
    std::vector<uint8_t> packed;
    for (size_t pos = 8; pos + 12 <= d.size();) {
        uint32_t len = be32(&d[pos]);
        std::string kind(d.begin() + long(pos) + 4, d.begin() + long(pos) + 8);
        const uint8_t* body = &d[pos + 8];
        if (pos + 12 + len > d.size()) return std::nullopt;
        if (kind == "IHDR") {
            img.width = be32(body);
            img.height = be32(body + 4);
            if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[12] != 0) return std::nullopt;
            bpp = body[9] == 2 ? 3 : 4;
        } else if (kind == "IDAT") {
            packed.insert(packed.end(), body, body + len);
        }
        pos += 12 + len;
    }
    if (bpp == 0) return std::nullopt;
    const size_t stride = size_t(img.width) * bpp;
    std::vector<uint8_t> raw((stride + 1) * img.height);
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, packed.data(), packed.size()) != Z_OK || size != raw.size()) return std::nullopt;
    std::vector<uint8_t> prev(stride, 0), line(stride);
    img.rgb.reserve(size_t(img.width) * img.height);
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        for (size_t i = 0; i < stride; ++i) {
            int a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            int pred = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : 0;
            line[i] = uint8_t(in[i] + pred);
        }
        for (size_t x = 0; x < stride; x += bpp)
            img.rgb.push_back(uint32_t(line[x]) << 16 | uint32_t(line[x + 1]) << 8 | line[x + 2]);
        prev.swap(line);
    }
    return img;
}

}  // namespace png
