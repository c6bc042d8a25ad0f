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

thread_local std::vector<const ks_rwlock*> t_held;

void note_acquire(const ks_rwlock* lock)
{
    if (std::find(t_held.begin(), t_held.end(), lock) != t_held.end())
        host::detail::bug("rwlock taken again by the thread that holds it (deadlock)");
    host::detail::local_bh_disable();
    ++host::detail::current_depths().spin;
    t_held.push_back(lock);
}

void note_release(const ks_rwlock* lock)
{
    auto it = std::find(t_held.begin(), t_held.end(), lock);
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
    note_acquire(lock);
    pthread_rwlock_rdlock(&lock->rw);
}

void ks_read_unlock_bh(struct ks_rwlock* lock)
{
    pthread_rwlock_unlock(&lock->rw);
    note_release(lock);
}

void ks_write_lock_bh(struct ks_rwlock* lock)
{
    note_acquire(lock);
    pthread_rwlock_wrlock(&lock->rw);
}

void ks_write_unlock_bh(struct ks_rwlock* lock)
{
    pthread_rwlock_unlock(&lock->rw);
    note_release(lock);
}

}  // extern "C"
