// The designs a router's owner would pick instead of the module, each
// re-implemented small and honestly, as a forward hook on the same platform
// as the module, so that the benchmarks drive them with the same packets,
// the same chain and the same clients:
//
//   bare_add     one atomic addition per packet into a per-address array:
//                the least any per-client counter can cost (the limit);
//   spin_arrays  one global spin lock over per-address arrays of packet and
//                byte counters (the classic per-subnet accounting target);
//   percpu_hash  two hash sets, one per direction, whose elements carry
//                per-processor counters and are added from the packet path
//                (the shape of an nftables dynamic set with counters);
//   rwlock_hash  a reader/writer lock over a hash map of clients: lookups
//                and atomic additions under the read side, insertions under
//                the write side.
//
// The LAN is 192.168.0.0/16, as in every benchmark; a client is known by
// its host part.  Only one peer is registered at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "module/kernel_services.h"

namespace bwbench::peers {

enum class kind { bare_add, spin_arrays, percpu_hash, rwlock_hash };

const char* name_of(kind k);

struct counts {
    uint64_t down = 0;
    uint64_t up = 0;
};

// The host part of a LAN address, third octet high: 192.168.1.10 is 0x010a.
using host_id = uint16_t;
inline constexpr int kHosts = 1 << 16;

class peer {
public:
    virtual ~peer() = default;
    // Bytes counted for the client so far; process context, while packets
    // may still be counted on other threads.
    virtual counts read(host_id h) const = 0;
    // What a status read of this design does: walks every counter, under
    // the design's own exclusion.  Returns the bytes it summed, so that the
    // walk cannot be left out.
    virtual uint64_t dump() const = 0;
};

// Registers the peer's forward hook; the peer unregisters it when
// destroyed.  `population` is how many clients it will hold, for the designs
// that size a hash table.
std::unique_ptr<peer> make(kind k, size_t population);

// ---- shared by the hooks ------------------------------------------------

// The LAN's network and mask as the four address bytes read little-endian.
inline constexpr uint32_t kLanWord = 192u | 168u << 8;
inline constexpr uint32_t kLanMask = 0xffffu;

inline host_id host_of(uint32_t word)
{
    return static_cast<host_id>((word >> 16 & 0xffu) << 8 | word >> 24);
}

// Calls up(host, len) for a packet from a LAN client, down(host, len) for
// one to a LAN client, as the module charges them, from what the platform
// hands the hook.
template <typename Up, typename Down>
inline void charge(const ks_u8* iph, unsigned linear, unsigned len, Up up, Down down)
{
    if (!iph || linear < 20)
        return;
    uint32_t src;
    uint32_t dst;
    std::memcpy(&src, iph + 12, 4);
    std::memcpy(&dst, iph + 16, 4);
    if ((src & kLanMask) == kLanWord)
        up(host_of(src), len);
    else if ((dst & kLanMask) == kLanWord)
        down(host_of(dst), len);
}

// A hook record at the module's priority; registration failures stop the
// benchmark.
void register_hook(ks_nf_hook_ops* ops, ks_nf_hookfn fn);
void unregister_hook(ks_nf_hook_ops* ops);

// The kernel's jhash_1word in spirit: a full avalanche of the key.
inline uint32_t hash32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

// Buckets for `population` elements at a load of at most 3/4, as a
// resizable hash table keeps them.
inline size_t bucket_count(size_t population)
{
    size_t n = 16;
    while (n * 3 < population * 4)
        n *= 2;
    return n;
}

// A test-and-test-and-set spin lock: the uncontended cost of the kernel's
// spin_lock, and like it, waiters spin on their own copy of the line.  A
// kernel holder is never preempted; a benchmark thread can be, so a waiter
// that has spun for long gives its processor up instead of spinning out
// the holder's time slice.
class spin_lock {
public:
    void lock()
    {
        while (taken_.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; taken_.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpins)
                    relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 1000;

    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<bool> taken_{false};
};

}  // namespace bwbench::peers
