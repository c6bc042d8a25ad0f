// Read-copy-update for user space, in the manner of liburcu: each thread
// owns a reader record holding the grace-period phase it entered its read
// side in; synchronize flips the phase twice and waits for every record still
// in the previous phase.  Readers touch only their own record, so read sides
// scale across threads.
//
// Where the kernel offers membarrier(2), a read side costs what the kernel's
// costs: a plain store to the thread's own record and a compiler barrier, and
// synchronize makes every running thread execute a full barrier instead (the
// memb flavour).  Elsewhere, and under ThreadSanitizer, which models neither
// membarrier nor fences, the reader's store is sequentially consistent and
// the records are ordered with release stores and acquire loads, which
// ThreadSanitizer follows: a reader's accesses happen before the end of a
// grace period that waited for it.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Whether synchronize may rely on membarrier to order the readers' records.
bool use_membarrier()
{
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    static const bool ok = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ok;
#endif
}

// Registered before any thread reads, so that readers see a settled flag.
const bool g_membarrier = use_membarrier();

// Orders the reader's record store before its loads of RCU pointers (and the
// writer's unpublishing before its scan).  A seq_cst store is already a full
// barrier on x86; ThreadSanitizer does not model fences and needs none here.
inline void full_barrier()
{
#if !defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// A full barrier on every thread of the process that is running now: what a
// reader's compiler barrier leaves to the writer.
void barrier_on_every_thread()
{
    if (g_membarrier)
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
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
        unsigned long gp = g_gp.load(std::memory_order_relaxed);
        if (g_membarrier) {
            t_record.get()->ctr.store(gp, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            t_record.get()->ctr.store(gp, std::memory_order_seq_cst);
            full_barrier();
        }
    }
}

void ks_rcu_read_unlock(void)
{
    auto& d = host::detail::current_depths();
    if (d.rcu == 0)
        host::detail::bug("rcu_read_unlock outside a read side");
    if (--d.rcu == 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_record.get()->ctr.store(0, std::memory_order_release);
    }
}

void ks_synchronize_rcu(void)
{
    if (host::detail::current_depths().rcu > 0)
        host::detail::bug("synchronize_rcu inside an RCU read side");
    host::detail::might_sleep("synchronize_rcu");
    std::lock_guard<std::mutex> guard(g_gp_mutex);
    // Readers' records stores (and their accesses before them) are visible
    // from here on.
    barrier_on_every_thread();
    for (int flip = 0; flip < 2; ++flip) {
        g_gp.fetch_xor(kPhase, std::memory_order_seq_cst);
        full_barrier();
        barrier_on_every_thread();
        wait_for_readers();
    }
    // The readers' accesses inside the read sides waited for come before
    // whatever the caller frees next.
    barrier_on_every_thread();
}

}  // extern "C"
