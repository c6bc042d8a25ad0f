// The deltas a commit stores: every value back exactly, and bytes that are
// not such deltas refused rather than misread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/store/usage_delta.h"

namespace {

using bwd::usage_delta;

TEST(UsageDelta, EveryValueComesBack) {
    const int64_t block = 3, first = block * bwd::kDeltaBlockClients;
    const std::vector<std::vector<usage_delta>> cases = {
        {},
        {{first, 0, 0, 0}},
        {{first, 1, 0, 1'700'000'000}, {first + 1, 0, 1, 1'700'000'059}},
        // A total that went down (a reset) is a negative delta modulo 2^64.
        {{first + 5, uint64_t(-100), uint64_t(-1), 10}, {first + 127, UINT64_MAX / 2, UINT64_MAX, 11}},
        {{first + 2, 5'000'000'000'000ULL, 123, 1'700'000'000}, {first + 100, 1, 2, 0}},
        // Distances of ids on either side of the first byte's room.
        {{first + 30, 1, 1, 5}, {first + 61, 2, 2, 5}, {first + 93, 3, 3, 5}, {first + 94, 0, 0, 5}},
    };
    for (const auto& deltas : cases) {
        int64_t base = -1;
        const std::string bytes = bwd::encode_deltas(deltas, base);
        auto back = bwd::decode_deltas(bytes, block, base);
        ASSERT_TRUE(back) << deltas.size();
        ASSERT_EQ(back->size(), deltas.size());
        for (size_t i = 0; i < deltas.size(); ++i) {
            EXPECT_EQ((*back)[i].client, deltas[i].client);
            EXPECT_EQ((*back)[i].up, deltas[i].up);
            EXPECT_EQ((*back)[i].down, deltas[i].down);
            EXPECT_EQ((*back)[i].last_seen, deltas[i].last_seen);
        }
    }
}

TEST(UsageDelta, SmallDeltasTakeFewBytes) {
    std::vector<usage_delta> deltas;
    for (int64_t i = 0; i < bwd::kDeltaBlockClients; i += 1 + i % 3) deltas.push_back({i, 50, 0, 1'700'000'000 - i % 60});
    int64_t base = 0;
    // A byte for the id and which numbers follow, one for a delta under 64,
    // one for the time; the other delta, zero, takes none.
    EXPECT_LE(bwd::encode_deltas(deltas, base).size(), 3 * deltas.size());
}

TEST(UsageDelta, DamagedBytesAreRefused) {
    int64_t base = 0;
    const std::string good = bwd::encode_deltas({{bwd::kDeltaBlockClients, 7, 8, 50}}, base);
    ASSERT_TRUE(bwd::decode_deltas(good, 1, base));
    const struct {
        const char* what;
        std::string bytes;
        int64_t block, base;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 1), 1, base},
        {"an id beyond the block", std::string("\x1f\x61", 2), 1, base},
        {"an id distance beyond 64 bits", "\x1f" + std::string(9, '\xff') + "\x01", 1, base},
        {"a number beyond 64 bits", "\x20" + std::string(10, '\xff') + "\x01", 1, base},
        {"seen before time began", std::string("\x80\x05", 2), 1, 4},
        {"a negative block", good, -1, base},
    };
    for (const auto& c : cases) EXPECT_FALSE(bwd::decode_deltas(c.bytes, c.block, c.base)) << c.what;
}

}  // namespace
