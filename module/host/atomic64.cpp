// The kernel's generic 64-bit atomics (lib/atomic64.c), for the builds that
// stand in for processors without 8-byte atomics (BW_NO_ATOMIC64): every
// operation, reads included, takes one of a few spin locks hashed by the
// word's address.  Each calling thread counts its operations, so that the
// benchmarks tell how many a packet takes.
#include <atomic>
#include <cstdint>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace {

constexpr unsigned kLocks = 16;  // NR_LOCKS

struct alignas(64) hashed_lock {
    std::atomic<bool> held{false};
};
hashed_lock g_locks[kLocks];

thread_local uint64_t t_operations;

class locked {
public:
    explicit locked(const void* v)
        : lock_(g_locks[(reinterpret_cast<uintptr_t>(v) >> 6) % kLocks])
    {
        ++t_operations;
        while (lock_.held.exchange(true, std::memory_order_acquire))
            while (lock_.held.load(std::memory_order_relaxed)) {
            }
    }
    ~locked() { lock_.held.store(false, std::memory_order_release); }

private:
    hashed_lock& lock_;
};

}  // namespace

namespace host {

uint64_t atomic64_operations() { return t_operations; }

}  // namespace host

extern "C" {

ks_u64 ks_atomic64_read(const ks_u64* v)
{
    locked l(v);
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}

void ks_atomic64_set(ks_u64* v, ks_u64 value)
{
    locked l(v);
    __atomic_store_n(v, value, __ATOMIC_RELAXED);
}

ks_u64 ks_atomic64_add_return(ks_u64* v, ks_u64 delta)
{
    locked l(v);
    ks_u64 r = __atomic_load_n(v, __ATOMIC_RELAXED) + delta;
    __atomic_store_n(v, r, __ATOMIC_RELAXED);
    return r;
}

ks_u64 ks_atomic64_cmpxchg(ks_u64* v, ks_u64 expected, ks_u64 desired)
{
    locked l(v);
    ks_u64 found = __atomic_load_n(v, __ATOMIC_RELAXED);
    if (found == expected)
        __atomic_store_n(v, desired, __ATOMIC_RELAXED);
    return found;
}

}  // extern "C"
