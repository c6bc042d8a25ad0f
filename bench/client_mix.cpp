#include "bench/client_mix.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "bench/router.h"

namespace bwbench {

std::string address_of(host_id h) { return lan_host(h >> 8, h & 0xff); }

population slot_clients(int n)
{
    if (n < 1 || n > 256)
        fail("slot clients: 1 to 256");
    population p;
    for (int i = 0; i < n; ++i)
        p.created.push_back(static_cast<host_id>(1 << 8 | i));
    p.active = p.created;
    return p;
}

population tree_clients(int n)
{
    if (n < 1 || n > 255 * 256)
        fail("tree clients: 1 to 65280");
    population p;
    for (int i = 0; i < 256; ++i)
        p.created.push_back(static_cast<host_id>(i));
    for (int i = 0; i < n; ++i) {
        auto h = static_cast<host_id>(256 + i);
        p.created.push_back(h);
        p.active.push_back(h);
    }
    return p;
}

const char* name_of(mix_shape s) { return s == mix_shape::uniform ? "uniform" : "zipf"; }

std::vector<mix_entry> make_mix(const std::vector<host_id>& clients, mix_shape shape, size_t length,
                                uint64_t seed)
{
    if (clients.empty())
        fail("a mix of no clients");
    std::mt19937_64 rng(seed);
    std::vector<host_id> drawn;
    drawn.reserve(length);
    if (shape == mix_shape::uniform) {
        for (size_t i = 0; i < length; ++i)
            drawn.push_back(clients[i % clients.size()]);
        std::shuffle(drawn.begin(), drawn.end(), rng);
    } else {
        std::vector<host_id> by_rank = clients;
        std::shuffle(by_rank.begin(), by_rank.end(), rng);
        std::vector<double> cumulative;
        double total = 0;
        for (size_t k = 1; k <= by_rank.size(); ++k)
            cumulative.push_back(total += 1.0 / static_cast<double>(k));
        std::uniform_real_distribution<double> u(0.0, total);
        for (size_t i = 0; i < length; ++i) {
            size_t rank = std::upper_bound(cumulative.begin(), cumulative.end(), u(rng)) - cumulative.begin();
            drawn.push_back(by_rank[std::min(rank, by_rank.size() - 1)]);
        }
    }
    std::bernoulli_distribution upload(0.5);
    std::vector<mix_entry> mix;
    mix.reserve(length);
    for (host_id h : drawn)
        mix.push_back(entry_of(h, upload(rng) ? direction::up : direction::down));
    return mix;
}

forwarder::forwarder()
    : frames_{download(address_of(0x0101)), upload(address_of(0x0101))}
{
}

void forwarder::rejected() { fail("the forward chain did not accept a packet"); }

}  // namespace bwbench
