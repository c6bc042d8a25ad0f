// Reader/writer spin locks with bottom halves off.  Built on a pthread
// rwlock so that ThreadSanitizer sees the ordering; a thread taking a lock
// it already holds, in either mode, is a deadlock in the kernel and a bug
// here.
#include <pthread.h>

#include <algorithm>
#include <vector>

#include "module/host/context.h"
#include "module/host/internal.h"
#include "module/kernel_services.h"

struct ks_rwlock {
    pthread_rwlock_t rw;
};

struct ks_rwlock ks_module_rwlock = {PTHREAD_RWLOCK_INITIALIZER};

namespace {

// The locks the calling thread holds, each with its mode.
struct held_lock {
    const ks_rwlock* lock;
    bool write;
};
thread_local std::vector<held_lock> t_held;

std::vector<held_lock>::iterator find_held(const ks_rwlock* lock)
{
    return std::find_if(t_held.begin(), t_held.end(), [lock](const held_lock& h) { return h.lock == lock; });
}

void note_acquire(const ks_rwlock* lock, bool write)
{
    if (find_held(lock) != t_held.end())
        host::detail::bug("rwlock taken again by the thread that holds it (deadlock)");
    host::detail::local_bh_disable();
    ++host::detail::current_depths().spin;
    t_held.push_back({lock, write});
}

void note_release(const ks_rwlock* lock)
{
    auto it = find_held(lock);
    if (it == t_held.end())
        host::detail::bug("rwlock released by a thread that does not hold it");
    t_held.erase(it);
    --host::detail::current_depths().spin;
    host::detail::local_bh_enable();
}

}  // namespace

extern "C" {

void ks_read_lock_bh(struct ks_rwlock* lock)
{
    note_acquire(lock, false);
    pthread_rwlock_rdlock(&lock->rw);
}

void ks_read_unlock_bh(struct ks_rwlock* lock)
{
    pthread_rwlock_unlock(&lock->rw);
    note_release(lock);
}

void ks_write_lock_bh(struct ks_rwlock* lock)
{
    note_acquire(lock, true);
    pthread_rwlock_wrlock(&lock->rw);
}

void ks_write_unlock_bh(struct ks_rwlock* lock)
{
    pthread_rwlock_unlock(&lock->rw);
    note_release(lock);
}

void ks_lockdep_assert_held(const struct ks_rwlock* lock)
{
    if (find_held(lock) == t_held.end())
        host::detail::bug("lock contract broken: the caller does not hold the rwlock");
}

void ks_lockdep_assert_held_write(const struct ks_rwlock* lock)
{
    auto it = find_held(lock);
    if (it == t_held.end() || !it->write)
        host::detail::bug("lock contract broken: the caller does not hold the rwlock for writing");
}

}  // extern "C"
