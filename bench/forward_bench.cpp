// The forward hook's cost per packet on one processor, for each path a
// packet can take through it, beside the platform's forward chain alone.
// Packets are built before the timed loop; after it, the status file must
// show every timed packet counted (or, where nothing is counted, nothing).
#include <benchmark/benchmark.h>

#include "bench/router.h"

namespace bwbench {
namespace {

using benchmark::State;

// The platform alone: the forward chain with no hook registered.
void BM_forward_no_module(State& state)
{
    fresh_platform();
    host::packet p = upload(lan_host(1, 10));
    for (auto _ : state)
        benchmark::DoNotOptimize(host::forward(p));
}
BENCHMARK(BM_forward_no_module);

// The timed loop forwarding `p` on a module that must count none of it;
// after it, a fault with `counted` unless the status file is empty.
void forward_uncounted(State& state, const host::packet& p, const char* counted)
{
    for (auto _ : state)
        forward_accepted(p);
    if (report_lines() != 0)
        fail(counted);
}

// Loaded with a subnet, never started: the hook tests one flag.
void BM_forward_counting_off(State& state)
{
    load();
    {
        session m = open_manager();
        clear(m);
        forward_uncounted(state, upload(lan_host(1, 10)), "a packet was counted while counting was off");
    }
    unload();
}
BENCHMARK(BM_forward_counting_off);

// Counting, but neither address lies in the LAN.
void BM_forward_foreign(State& state)
{
    load();
    {
        session m = open_manager();
        counting_on(m);
        forward_uncounted(state, host::ipv4_frame("198.51.100.7", "203.0.113.9", kPacketLen),
                          "a packet outside the LAN was counted");
    }
    unload();
}
BENCHMARK(BM_forward_foreign);

std::vector<rule> quota_rules(const State& state)
{
    if (state.range(0))
        return {lan_rule()};
    return {};
}

// A client in its slot: one array index, no lock.  range(0): 1 when a rule
// gave it quotas, so the quota check reads its counters on every packet.
// The timed loop of a client that has sent and received one packet each:
// the same packet over and over, then a check that every one was counted.
template <bool Up>
void time_packets(State& state, const std::string& client)
{
    host::packet p = Up ? upload(client) : download(client);
    for (auto _ : state)
        forward_accepted(p);
    uint64_t timed = uint64_t{kPacketLen} * state.iterations();
    expect_counts(client, kPacketLen + (Up ? 0 : timed), kPacketLen + (Up ? timed : 0));
}

template <bool Up>
void BM_slot(State& state)
{
    load();
    {
        session m = open_manager();
        counting_on(m, quota_rules(state));
        std::string client = lan_host(1, 10);
        forward_accepted(upload(client));
        forward_accepted(download(client));
        time_packets<Up>(state, client);
    }
    unload();
}
BENCHMARK(BM_slot<true>)->Name("BM_slot_upload")->ArgName("quota")->Arg(0)->Arg(1);
BENCHMARK(BM_slot<false>)->Name("BM_slot_download")->ArgName("quota")->Arg(0)->Arg(1);

// A client in the overflow tree of range(1) nodes: every slot is owned by
// 192.168.0.<octet>, and the tree clients are 192.168.<1+i/256>.<i%256>.
// The measured client sits in the middle of the creation order.
template <bool Up>
void BM_tree(State& state)
{
    load();
    {
        session m = open_manager();
        counting_on(m, quota_rules(state));
        for (int octet = 0; octet < 256; ++octet)
            forward_accepted(upload(lan_host(0, octet)));
        auto nodes = static_cast<int>(state.range(1));
        for (int i = 0; i < nodes; ++i)
            forward_accepted(upload(lan_host(1 + i / 256, i % 256)));
        int mid = nodes / 2;
        std::string client = lan_host(1 + mid / 256, mid % 256);
        forward_accepted(download(client));
        time_packets<Up>(state, client);
    }
    unload();
}
BENCHMARK(BM_tree<true>)
    ->Name("BM_tree_upload")
    ->ArgNames({"quota", "nodes"})
    ->ArgsProduct({{0, 1}, {1, 64, 4096}});
BENCHMARK(BM_tree<false>)
    ->Name("BM_tree_download")
    ->ArgNames({"quota", "nodes"})
    ->ArgsProduct({{0, 1}, {1, 64, 4096}});

}  // namespace
}  // namespace bwbench
