// Atomics for the module's shared fields, on the compiler's builtins.
//
// The wrapped integer stays a trivial type, so records built from these are
// still plain structures: zero-filled by the allocator's memset, constant-
// initialised as globals.  Where the target cannot do 8-byte atomics without
// a runtime library (32-bit MIPS), 64-bit values go through the kernel's
// atomic64 services instead (BW_NO_ATOMIC64 does the same anywhere, for the
// host platform's tests and benchmarks).  The records keep their 64-bit
// state in core/record.h, which needs none of them.
#pragma once

#include "module/kernel_services.h"

namespace bw {

enum class order : int {
    relaxed = __ATOMIC_RELAXED,
    acquire = __ATOMIC_ACQUIRE,
    release = __ATOMIC_RELEASE,
    seq_cst = __ATOMIC_SEQ_CST,
};

template <typename T>
class atomic {
#if defined(BW_NO_ATOMIC64)
    static constexpr bool kernel64 = sizeof(T) == 8;
#else
    static constexpr bool kernel64 = sizeof(T) == 8 && !__atomic_always_lock_free(8, 0);
#endif

public:
    T load(order o = order::relaxed) const
    {
        if constexpr (kernel64)
            return static_cast<T>(ks_atomic64_read(word()));
        else
            return __atomic_load_n(&v_, static_cast<int>(o));
    }

    // Whether a relaxed load reads `value`.  On x86_64 one compare with the
    // word where it lies, where GCC would first load an atomic word into a
    // register.
    bool holds(T value) const
    {
#if defined(__x86_64__)
        if constexpr (sizeof(T) == 1) {
            bool equal;
            asm volatile("cmpb %2, %1" : "=@ccz"(equal) : "m"(v_), "iq"(value));
            return equal;
        } else if constexpr (!kernel64 && (sizeof(T) == 4 || sizeof(T) == 8)) {
            bool equal;
            asm volatile("cmp %2, %1" : "=@ccz"(equal) : "m"(v_), "r"(value));
            return equal;
        }
#endif
        return load() == value;
    }

    // The same with acquire ordering: on x86_64, whose loads all acquire,
    // the compare where the word lies, and no later access of memory moved
    // before it.
    bool holds_acquire(T value) const
    {
#if defined(__x86_64__)
        if constexpr (!kernel64 && (sizeof(T) == 4 || sizeof(T) == 8)) {
            bool equal;
            asm volatile("cmp %2, %1" : "=@ccz"(equal) : "m"(v_), "r"(value) : "memory");
            return equal;
        }
#endif
        return load(order::acquire) == value;
    }

    // Whether a relaxed load reads less than `value` (unsigned types), in
    // the same way.
    bool below(T value) const
    {
#if defined(__x86_64__)
        if constexpr (!kernel64 && (sizeof(T) == 4 || sizeof(T) == 8)) {
            bool less;
            asm volatile("cmp %2, %1" : "=@ccb"(less) : "m"(v_), "r"(value));
            return less;
        }
#endif
        return load() < value;
    }

    void store(T value, order o = order::relaxed)
    {
        if constexpr (kernel64)
            ks_atomic64_set(word(), static_cast<ks_u64>(value));
        else
            __atomic_store_n(&v_, value, static_cast<int>(o));
    }

    // Returns the value before the addition; wraps like the unsigned type.
    T fetch_add(T delta, order o = order::relaxed)
    {
        if constexpr (kernel64)
            return static_cast<T>(ks_atomic64_add_return(word(), static_cast<ks_u64>(delta)) -
                                  static_cast<ks_u64>(delta));
        else
            return __atomic_fetch_add(&v_, delta, static_cast<int>(o));
    }

    // On failure `expected` receives the value found.
    bool compare_exchange(T& expected, T desired, order o = order::seq_cst)
    {
        if constexpr (kernel64) {
            ks_u64 found = ks_atomic64_cmpxchg(word(), static_cast<ks_u64>(expected),
                                               static_cast<ks_u64>(desired));
            bool ok = found == static_cast<ks_u64>(expected);
            expected = static_cast<T>(found);
            return ok;
        } else {
            return __atomic_compare_exchange_n(&v_, &expected, desired, false,
                                               static_cast<int>(o), __ATOMIC_RELAXED);
        }
    }

    T exchange(T value, order o = order::seq_cst)
    {
        static_assert(!kernel64, "exchange is only used on narrow fields");
        return __atomic_exchange_n(&v_, value, static_cast<int>(o));
    }

private:
    ks_u64* word() const { return reinterpret_cast<ks_u64*>(const_cast<T*>(&v_)); }

    T v_;
};

// A pointer that readers follow inside an RCU read side while a writer
// replaces it: published with release, read with acquire.
template <typename T>
class rcu_pointer {
public:
    rcu_pointer() = default;
    constexpr explicit rcu_pointer(T* p) : p_(p) {}

    T* dereference() const { return __atomic_load_n(&p_, __ATOMIC_ACQUIRE); }
    void assign(T* p) { __atomic_store_n(&p_, p, __ATOMIC_RELEASE); }
    // For the writer, which is the only one to change it.
    T* exchange(T* p) { return __atomic_exchange_n(&p_, p, __ATOMIC_ACQ_REL); }

private:
    T* p_;
};

}  // namespace bw
