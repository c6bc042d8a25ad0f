/* The module's reader/writer lock, RCU read sides and 64-bit atomics. */
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/atomic.h>
#include <linux/bug.h>
#include <linux/lockdep.h>

#include "glue.h"

struct ks_rwlock {
	rwlock_t lock;
};

struct ks_rwlock ks_module_rwlock = { .lock = __RW_LOCK_UNLOCKED(ks_module_rwlock.lock) };

void ks_read_lock_bh(struct ks_rwlock *lock)
{
	read_lock_bh(&lock->lock);
}

void ks_read_unlock_bh(struct ks_rwlock *lock)
{
	read_unlock_bh(&lock->lock);
}

void ks_write_lock_bh(struct ks_rwlock *lock)
{
	write_lock_bh(&lock->lock);
}

void ks_write_unlock_bh(struct ks_rwlock *lock)
{
	write_unlock_bh(&lock->lock);
}

/* Checked when the kernel runs with lockdep; free otherwise.  The write
 * form came in 5.9; before it, holding the lock at all is what is checked. */
void ks_lockdep_assert_held(const struct ks_rwlock *lock)
{
	lockdep_assert_held(&lock->lock);
}

void ks_lockdep_assert_held_write(const struct ks_rwlock *lock)
{
#ifdef lockdep_assert_held_write
	lockdep_assert_held_write(&lock->lock);
#else
	lockdep_assert_held(&lock->lock);
#endif
}

void ks_rcu_read_lock(void)
{
	rcu_read_lock();
}

void ks_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

void ks_synchronize_rcu(void)
{
	synchronize_rcu();
}

/* The module's counters are plain 8-byte words, the layout of atomic64_t. */
static inline atomic64_t *glue_atomic64(const ks_u64 *v)
{
	BUILD_BUG_ON(sizeof(atomic64_t) != sizeof(ks_u64));
	return (atomic64_t *)v;
}

ks_u64 ks_atomic64_read(const ks_u64 *v)
{
	return (ks_u64)atomic64_read(glue_atomic64(v));
}

void ks_atomic64_set(ks_u64 *v, ks_u64 value)
{
	atomic64_set(glue_atomic64(v), (s64)value);
}

ks_u64 ks_atomic64_add_return(ks_u64 *v, ks_u64 delta)
{
	return (ks_u64)atomic64_add_return((s64)delta, glue_atomic64(v));
}

ks_u64 ks_atomic64_cmpxchg(ks_u64 *v, ks_u64 expected, ks_u64 desired)
{
	return (ks_u64)atomic64_cmpxchg(glue_atomic64(v), (s64)expected, (s64)desired);
}
