// The compact form in which a commit writes the period's totals: what each
// client's totals have grown by (or, after a reset, shrunk by) since they
// were last folded into the usage table, packed per block of client ids.
//
// A commit at 1,000 clients then rewrites a few kilobytes, not a row per
// client with its keys and every column: most deltas fit in a byte or
// two.  The usage table takes the totals once an hour (a fold), so that a
// reader adds a block's deltas to the rows it reads in the same
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bwd {

// Client ids per block: a block of active clients stays well inside one
// database page, so that a commit dirties a page per block it changes.
inline constexpr int64_t kDeltaBlockClients = 128;

inline int64_t delta_block_of(int64_t client) { return client / kDeltaBlockClients; }

struct usage_delta {
    int64_t client = 0;
    // Totals now minus the folded totals, modulo 2^64: added to the folded
    // ones they give the totals exactly, a total that went down included.
    uint64_t up = 0;
    uint64_t down = 0;
    int64_t last_seen = 0;
};

// The block's deltas (all of one block, in increasing client order) as the
// bytes stored, and in `base` the time the last-seen times are counted back
// from.
std::string encode_deltas(const std::vector<usage_delta>& deltas, int64_t& base);

// The deltas of `block`'s bytes; nullopt when they are not such bytes (a
// damaged or foreign database).
std::optional<std::vector<usage_delta>> decode_deltas(std::string_view bytes, int64_t block, int64_t base);

}  // namespace bwd
