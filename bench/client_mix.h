// The clients a benchmark's packets come from and go to, and the order in
// which they arrive.
//
// A mix is a long sequence of (client, direction) entries that the timed
// loop walks round and round: shuffled, so that consecutive packets belong
// to unrelated clients and every lookup may miss the cache; uniform (every
// client equally often) or Zipf-distributed (the k-th most active client
// sends 1/k as often as the first, as real traffic does), with the ranks
// given to clients in random order.  Uploads and downloads are mixed half
// and half, also at random.
//
// Each forwarded packet is one of two prebuilt frames, whose client address
// is written just before it goes through the chain: the packet's header is
// in the cache, as it is in a router that has just received it, and what
// misses the cache is the counter's own data, not the packet.  The chain
// alone (no hook) pays the same rewrite and is the baseline subtracted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/peers/peer.h"
#include "module/host/host.h"
#include "module/kernel_services.h"

namespace bwbench {

using peers::host_id;

// 192.168.<h >> 8>.<h & 255>.
std::string address_of(host_id h);

struct population {
    // Every client, in the order their records are created: slot owners
    // before the tree clients that share their slots.
    std::vector<host_id> created;
    // The clients the benchmark's packets come from and go to.
    std::vector<host_id> active;
};

// n clients (at most 256) in slots of their own: 192.168.1.0 and up.
population slot_clients(int n);
// The 256 slot owners 192.168.0.x, then n clients in the overflow tree:
// 192.168.1.0 and up, row after row.
population tree_clients(int n);

enum class direction : uint32_t { down = 0, up = 1 };

// An entry: the host part, and the direction in bit 16.
using mix_entry = uint32_t;
inline mix_entry entry_of(host_id h, direction d) { return h | static_cast<uint32_t>(d) << 16; }
inline host_id host_in(mix_entry e) { return static_cast<host_id>(e); }
inline direction direction_in(mix_entry e) { return static_cast<direction>(e >> 16); }

enum class mix_shape { uniform, zipf };
const char* name_of(mix_shape s);

inline constexpr size_t kMixLength = size_t{1} << 18;

// Deterministic for a given seed.
std::vector<mix_entry> make_mix(const std::vector<host_id>& clients, mix_shape shape,
                                size_t length = kMixLength, uint64_t seed = 1);

// The two frames, full size, and the rewrite before each forward.  One per
// forwarding thread.
class forwarder {
public:
    forwarder();
    // Forwards the entry's packet; a fault unless the chain accepts it.
    void forward(mix_entry e)
    {
        direction d = direction_in(e);
        host::packet& p = frames_[static_cast<uint32_t>(d)];
        uint8_t* client = p.bytes.data() + p.network_offset + (d == direction::up ? 12 : 16);
        client[2] = static_cast<uint8_t>(host_in(e) >> 8);
        client[3] = static_cast<uint8_t>(host_in(e));
        if (host::forward(p) != KS_NF_ACCEPT)
            rejected();
    }

private:
    [[noreturn]] static void rejected();
    host::packet frames_[2];  // by direction
};

}  // namespace bwbench
