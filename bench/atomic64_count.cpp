// How many 64-bit atomic operations each kind of packet costs the module on
// a 32-bit target, where each one takes a lock: the module's sources built
// with atomic64_lock_path.h force-included, every call counted, one packet
// forwarded at a time.  Prints one line per kind of packet: its name and
// the count, then checks in the status file that the packets were counted.
//
//   bw_bench_atomic64   (stops with a message if the module misbehaves)
#include <cstdio>

#include "bench/router.h"
#include "module/kernel_services.h"

namespace {

unsigned long g_calls = 0;  // single-threaded: one packet at a time

}  // namespace

extern "C" {

ks_u64 bw_counted_atomic64_read(const ks_u64* v)
{
    ++g_calls;
    return ks_atomic64_read(v);
}

void bw_counted_atomic64_set(ks_u64* v, ks_u64 value)
{
    ++g_calls;
    ks_atomic64_set(v, value);
}

ks_u64 bw_counted_atomic64_add_return(ks_u64* v, ks_u64 delta)
{
    ++g_calls;
    return ks_atomic64_add_return(v, delta);
}

ks_u64 bw_counted_atomic64_cmpxchg(ks_u64* v, ks_u64 expected, ks_u64 desired)
{
    ++g_calls;
    return ks_atomic64_cmpxchg(v, expected, desired);
}

}  // extern "C"

namespace bwbench {
namespace {

unsigned long calls_for(const host::packet& p)
{
    unsigned long before = g_calls;
    forward_accepted(p);
    return g_calls - before;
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
