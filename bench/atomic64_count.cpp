// How many 64-bit atomic operations each kind of packet costs the module on
// a 32-bit target without 8-byte atomics, where each one takes a hashed
// spin lock with interrupts off (the kernel's generic atomic64, reads
// included): the module's sources built a second time with BW_NO_ATOMIC64,
// as for such a target, over the host platform's atomic64, which counts
// the calling thread's operations; one packet forwarded at a time.  Prints
// one line per kind of packet, its name and the count, and checks in the
// status file that the packets were counted.
//
//   bw_bench_atomic64   (stops with a message if the module misbehaves)
#include <cstdio>

#include "bench/router.h"

namespace bwbench {
namespace {

unsigned long calls_for(const host::packet& p)
{
    uint64_t before = host::atomic64_operations();
    forward_accepted(p);
    return static_cast<unsigned long>(host::atomic64_operations() - before);
}

void print(const char* kind, unsigned long n) { std::printf("%-22s %lu\n", kind, n); }

// A slot client 192.168.1.10 and a tree client 192.168.2.10 behind the
// slot's owner, each with a packet in both directions already counted.
void measure(const char* suffix, bool quotas)
{
    load();
    {
        session m = open_manager();
        if (quotas)
            counting_on(m, {lan_rule()});
        else
            counting_on(m);
        const std::string slot = lan_host(1, 10);
        const std::string tree = lan_host(2, 10);
        for (const std::string& c : {slot, tree}) {
            forward_accepted(upload(c));
            forward_accepted(download(c));
        }
        std::string s(suffix);
        print(("slot_upload" + s).c_str(), calls_for(upload(slot)));
        print(("slot_download" + s).c_str(), calls_for(download(slot)));
        print(("tree_upload" + s).c_str(), calls_for(upload(tree)));
        print(("tree_download" + s).c_str(), calls_for(download(tree)));
        expect_counts(slot, 2 * kPacketLen, 2 * kPacketLen);
        expect_counts(tree, 2 * kPacketLen, 2 * kPacketLen);
    }
    unload();
}

}  // namespace
}  // namespace bwbench

int main()
{
    using namespace bwbench;
    load();
    {
        session m = open_manager();
        clear(m);
        print("counting_off", calls_for(upload(lan_host(1, 10))));
    }
    unload();
    measure("", false);
    measure("_quota", true);
    return 0;
}
