// The cost of the packet that creates a client's record: a client's first
// sent packet since all state was cleared.  Each timed packet comes from a
// client never seen before; when a batch of fresh clients is used up, the
// timer stops while a gateway command clears all state and the rules are
// installed again.  range(0) rules are installed, the one covering the LAN
// first, so that the rule lookup walks all the others before it finds it.
#include <benchmark/benchmark.h>

#include "bench/router.h"

namespace bwbench {
namespace {

using benchmark::State;

std::vector<rule> creation_rules(const State& state)
{
    auto n = static_cast<int>(state.range(0));
    if (n == 0)
        return {};
    std::vector<rule> out{lan_rule()};
    for (rule& r : unrelated_rules(n - 1))
        out.push_back(r);
    return out;
}

// Counting with the rules of range(0), runs the timed loop over the batch
// of fresh clients' packets; `refill` runs untimed after each clearing.
// Returns how many of the last batch were created.
template <typename Refill>
size_t create_all(State& state, const std::vector<host::packet>& fresh, Refill refill)
{
    session m = open_manager();
    std::vector<rule> rules = creation_rules(state);
    counting_on(m, rules);
    size_t used = fresh.size();
    for (auto _ : state) {
        if (used == fresh.size()) {
            state.PauseTiming();
            clear(m, rules);
            refill();
            used = 0;
            state.ResumeTiming();
        }
        forward_accepted(fresh[used++]);
    }
    return used;
}

// A record in an empty slot: the slot claimed, the rule looked up.
void BM_create_slot(State& state)
{
    load();
    {
        std::vector<host::packet> fresh;
        for (int octet = 0; octet < 256; ++octet)
            fresh.push_back(upload(lan_host(7, octet)));
        size_t made = create_all(state, fresh, [] {});
        // Slot clients are listed once they have received something.
        for (size_t i = 0; i < made; ++i)
            forward_accepted(download(lan_host(7, static_cast<int>(i))));
        if (report_lines() != made)
            fail("slot records missing after creation");
    }
    unload();
}
BENCHMARK(BM_create_slot)->ArgName("rules")->Arg(0)->Arg(1)->Arg(64);

// A record in the overflow tree, which grows to 4096 nodes before it is
// cleared: the node allocated, the rule looked up, the node inserted.
void BM_create_tree(State& state)
{
    constexpr int kBatch = 4096;
    load();
    {
        std::vector<host::packet> owners;
        for (int octet = 0; octet < 256; ++octet)
            owners.push_back(upload(lan_host(0, octet)));
        std::vector<host::packet> fresh;
        for (int i = 0; i < kBatch; ++i)
            fresh.push_back(upload(lan_host(1 + i / 256, i % 256)));
        size_t made = create_all(state, fresh, [&] {
            for (const host::packet& p : owners)
                forward_accepted(p);
        });
        // Tree clients are always listed; the slot owners have received
        // nothing, so they are not.
        if (report_lines() != made)
            fail("tree records missing after creation");
        if (host::slab_live() < made)
            fail("fewer live objects than tree records");
    }
    unload();
}
BENCHMARK(BM_create_tree)->ArgName("rules")->Arg(0)->Arg(1)->Arg(64);

}  // namespace
}  // namespace bwbench
