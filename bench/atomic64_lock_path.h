/*
 * Force-included into a second build of the module's sources, for
 * bw_bench_atomic64 only: 64-bit fields take the kernel's atomic64 services
 * as they do on 32-bit targets without 8-byte atomics (32-bit MIPS), where
 * every such call takes a hashed spin lock with interrupts off, reads
 * included.  Each call goes through a counting wrapper first.  The module's
 * own sources are unchanged.
 */
#define __atomic_always_lock_free(size, ptr) ((size) < 8)
#define ks_atomic64_read bw_counted_atomic64_read
#define ks_atomic64_set bw_counted_atomic64_set
#define ks_atomic64_add_return bw_counted_atomic64_add_return
#define ks_atomic64_cmpxchg bw_counted_atomic64_cmpxchg
