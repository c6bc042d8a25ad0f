// Read-copy-update for user space, in the manner of liburcu's memory-barrier
// flavour: each thread owns a reader record holding the grace-period phase
// it entered its read side in; synchronize flips the phase twice and waits
// for every record still in the previous phase.  Readers touch only their
// own record, so read sides scale across threads.  The records are ordered
// with release stores and acquire loads, which ThreadSanitizer follows: a
// reader's accesses happen before the end of a grace period that waited for
// it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "module/host/context.h"
#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace {

constexpr unsigned long kActive = 1;
constexpr unsigned long kPhase = 2;

// Records are never freed: a thread that exits leaves its record to the
// next thread, so synchronize can walk the list without a lock.
struct reader {
    std::atomic<unsigned long> ctr{0};  // 0 outside a read side, else kActive | phase
    std::atomic<bool> in_use{true};
    reader* next = nullptr;
};

std::atomic<reader*> g_readers{nullptr};
std::atomic<unsigned long> g_gp{kActive};
std::mutex g_gp_mutex;  // one grace period at a time

reader* claim_record()
{
    for (reader* r = g_readers.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (!r->in_use.load(std::memory_order_relaxed) &&
            r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return r;
    }
    auto* r = new reader;
    r->next = g_readers.load(std::memory_order_relaxed);
    while (!g_readers.compare_exchange_weak(r->next, r, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
    return r;
}

struct thread_record {
    reader* r = nullptr;
    ~thread_record()
    {
        if (!r)
            return;
        if (r->ctr.load(std::memory_order_relaxed) != 0)
            host::detail::bug("thread exited inside an RCU read side");
        r->in_use.store(false, std::memory_order_release);
    }
    reader* get()
    {
        if (!r)
            r = claim_record();
        return r;
    }
};

thread_local thread_record t_record;

// Orders the reader's record store before its loads of RCU pointers (and the
// writer's unpublishing before its scan).  A seq_cst store is already a full
// barrier on x86; ThreadSanitizer does not model fences and needs none here.
inline void full_barrier()
{
#if !defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

bool waits_for(unsigned long ctr, unsigned long gp)
{
    return (ctr & kActive) && ((ctr ^ gp) & kPhase);
}

void wait_for_readers()
{
    unsigned long gp = g_gp.load(std::memory_order_relaxed);
    for (reader* r = g_readers.load(std::memory_order_acquire); r; r = r->next) {
        for (unsigned spins = 0; waits_for(r->ctr.load(std::memory_order_seq_cst), gp); ++spins) {
            if (spins < 100)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

}  // namespace

extern "C" {

void ks_rcu_read_lock(void)
{
    auto& d = host::detail::current_depths();
    if (d.rcu++ == 0) {
        t_record.get()->ctr.store(g_gp.load(std::memory_order_relaxed), std::memory_order_seq_cst);
        full_barrier();
    }
}

void ks_rcu_read_unlock(void)
{
    auto& d = host::detail::current_depths();
    if (d.rcu == 0)
        host::detail::bug("rcu_read_unlock outside a read side");
    if (--d.rcu == 0)
        t_record.get()->ctr.store(0, std::memory_order_release);
}

void ks_synchronize_rcu(void)
{
    if (host::detail::current_depths().rcu > 0)
        host::detail::bug("synchronize_rcu inside an RCU read side");
    host::detail::might_sleep("synchronize_rcu");
    std::lock_guard<std::mutex> guard(g_gp_mutex);
    for (int flip = 0; flip < 2; ++flip) {
        g_gp.fetch_xor(kPhase, std::memory_order_seq_cst);
        full_barrier();
        wait_for_readers();
    }
}

}  // extern "C"
