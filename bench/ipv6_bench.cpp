// The IPv6 hook's cost per packet on one processor, counting per device,
// and the IPv4 hook's beside it while IPv6 is counted.  After each loop the
// counts must show every timed packet.
#include <benchmark/benchmark.h>

#include "bench/router.h"

namespace bwbench {
namespace {

using benchmark::State;

constexpr int kLan = 3, kWan = 2;
constexpr const char* kServer6 = "2001:db8:ffff::7";
constexpr const char* kDevice6 = "2001:db8:1::10";
constexpr const char* kMac = "02:00:00:00:00:01";  // the MAC of bwbench's IPv4 packets

host::packet upload6(const std::string& mac) { return host::ipv6_frame(kDevice6, kServer6, kPacketLen, mac, kLan, kWan); }
host::packet download6() { return host::ipv6_frame(kServer6, kDevice6, kPacketLen, kMac, kWan, kLan); }

// Counting IPv4 and IPv6, with the dual-stack client 192.168.1.10 known by
// an upload and a download (the status file lists a client that has
// downloaded).
std::string dual_stack_router(session& m)
{
    counting_on(m, {lan_rule()});
    m.set_ipv6_lan(kLan);
    std::string client = lan_host(1, 10);
    forward_accepted(upload(client));
    forward_accepted(download(client));
    return client;
}

// A dual-stack client in its slot: its IPv4 record takes its IPv6 too.
// range(0): 1 for downloads (through the learned address), 0 for uploads.
void BM_ipv6_dual_stack(State& state)
{
    bool up = state.range(0) == 0;
    load();
    {
        session m = open_manager();
        std::string client = dual_stack_router(m);
        forward_accepted(upload6(kMac));
        host::packet p = up ? upload6(kMac) : download6();
        for (auto _ : state)
            forward_accepted(p);
        uint64_t timed = uint64_t{kPacketLen} * state.iterations();
        expect_counts(client, kPacketLen + (up ? 0 : timed), 2 * kPacketLen + (up ? timed : 0));
    }
    unload();
}
BENCHMARK(BM_ipv6_dual_stack)->ArgName("down")->Arg(0)->Arg(1);

// A device seen over IPv6 only, with a record of its own.
void BM_ipv6_device_only(State& state)
{
    load();
    {
        session m = open_manager();
        counting_on(m, {lan_rule()});
        m.set_ipv6_lan(kLan);
        host::packet p = upload6("02:00:00:00:06:06");
        for (auto _ : state)
            forward_accepted(p);
        for (const auto& r : m.records())
            if (r.store == manager::record_store::device && r.up_bytes != uint64_t{kPacketLen} * state.iterations())
                fail("a device's IPv6 bytes were not all counted");
    }
    unload();
}
BENCHMARK(BM_ipv6_device_only);

// The IPv4 slot client's packet while IPv6 is counted: the IPv4 path is
// the same whether or not it is.
void BM_ipv6_on_ipv4_slot(State& state)
{
    load();
    {
        session m = open_manager();
        std::string client = dual_stack_router(m);
        host::packet p = upload(client);
        for (auto _ : state)
            forward_accepted(p);
        expect_counts(client, kPacketLen, kPacketLen + uint64_t{kPacketLen} * state.iterations());
    }
    unload();
}
BENCHMARK(BM_ipv6_on_ipv4_slot);

}  // namespace
}  // namespace bwbench
