#include "tools/store/usage_delta.h"

#include <algorithm>

namespace bwd {
namespace {

// Each entry: a first byte, then the numbers it says are there, each an
// unsigned LEB128 number: the deltas zigzag-coded (small either way), and
// how long before `base` the client was last seen.  The first byte's low
// five bits hold the id's distance from the previous one less one (the
// first from the block's first id less one), 31 for a distance that
// follows (less 32); its high bits, which of up, down and the time are not
// zero.  A client active in one direction in the last minute is then
// three bytes or so.
constexpr uint8_t kGapBits = 0x1f, kUp = 0x20, kDown = 0x40, kBefore = 0x80;

void put(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += char(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out += char(uint8_t(v));
}

uint64_t zigzag(uint64_t v) { return (v << 1) ^ (0 - (v >> 63)); }
uint64_t unzigzag(uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

bool get(std::string_view& in, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in.empty()) return false;
        const uint8_t b = uint8_t(in.front());
        in.remove_prefix(1);
        if (shift == 63 && b > 1) return false;  // beyond 64 bits
        v |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace

std::string encode_deltas(const std::vector<usage_delta>& deltas, int64_t& base) {
    base = 0;
    for (const auto& d : deltas) base = std::max(base, d.last_seen);
    std::string out;
    out.reserve(deltas.size() * 4);
    int64_t prev = deltas.empty() ? 0 : delta_block_of(deltas.front().client) * kDeltaBlockClients - 1;
    for (const auto& d : deltas) {
        const uint64_t gap = uint64_t(d.client - prev), up = zigzag(d.up), down = zigzag(d.down);
        const uint64_t before = uint64_t(base) - uint64_t(std::max<int64_t>(d.last_seen, 0));
        out += char((gap <= kGapBits ? uint8_t(gap - 1) : kGapBits) | (up ? kUp : 0) | (down ? kDown : 0) |
                    (before ? kBefore : 0));
        if (gap > kGapBits) put(out, gap - 32);
        if (up) put(out, up);
        if (down) put(out, down);
        if (before) put(out, before);
        prev = d.client;
    }
    return out;
}

std::optional<std::vector<usage_delta>> decode_deltas(std::string_view bytes, int64_t block, int64_t base) {
    if (block < 0 || block > INT64_MAX / kDeltaBlockClients - 1 || base < 0) return std::nullopt;
    std::vector<usage_delta> out;
    int64_t client = block * kDeltaBlockClients - 1;
    const int64_t last = block * kDeltaBlockClients + kDeltaBlockClients - 1;
    while (!bytes.empty()) {
        const uint8_t first = uint8_t(bytes.front());
        bytes.remove_prefix(1);
        uint64_t gap = (first & kGapBits) + 1, up = 0, down = 0, before = 0;
        if ((first & kGapBits) == kGapBits) {
            if (!get(bytes, gap) || gap > UINT64_MAX - 32) return std::nullopt;
            gap += 32;
        }
        if (((first & kUp) && !get(bytes, up)) || ((first & kDown) && !get(bytes, down)) ||
            ((first & kBefore) && !get(bytes, before)))
            return std::nullopt;
        if (gap > uint64_t(last - client) || before > uint64_t(base)) return std::nullopt;
        client += int64_t(gap);
        out.push_back({client, unzigzag(up), unzigzag(down), base - int64_t(before)});
    }
    return out;
}

}  // namespace bwd
