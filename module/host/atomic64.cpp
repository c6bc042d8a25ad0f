#include "module/kernel_services.h"

extern "C" {

ks_u64 ks_atomic64_read(const ks_u64* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

void ks_atomic64_set(ks_u64* v, ks_u64 value) { __atomic_store_n(v, value, __ATOMIC_RELAXED); }

// Value-returning atomics are full barriers in the kernel.
ks_u64 ks_atomic64_add_return(ks_u64* v, ks_u64 delta)
{
    return __atomic_add_fetch(v, delta, __ATOMIC_SEQ_CST);
}

ks_u64 ks_atomic64_cmpxchg(ks_u64* v, ks_u64 expected, ks_u64 desired)
{
    __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

ks_u64 ks_atomic64_xchg(ks_u64* v, ks_u64 value) { return __atomic_exchange_n(v, value, __ATOMIC_SEQ_CST); }

}  // extern "C"
