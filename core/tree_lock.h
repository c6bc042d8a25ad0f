// The overflow tree's lock, `zevezodir_seqlock`: despite its name a
// reader/writer spin lock, always taken with bottom halves off.  It guards
// the tree's shape and every field of its records, and it makes every change
// of an over-quota mark, slot or node, one step with the event that reports
// it (see client_store.h).
//
// Taken only through the guards below, so that every lock is released on
// every path; functions that need it held say so with the assertions, which
// the host platform checks on every call.
#pragma once

#include "module/kernel_services.h"

namespace bw {

inline ks_rwlock* const zevezodir_seqlock = &ks_module_rwlock;

class tree_write_guard {
public:
    tree_write_guard() { ks_write_lock_bh(zevezodir_seqlock); }
    ~tree_write_guard() { ks_write_unlock_bh(zevezodir_seqlock); }
    tree_write_guard(const tree_write_guard&) = delete;
    tree_write_guard& operator=(const tree_write_guard&) = delete;
};

class tree_read_guard {
public:
    tree_read_guard() { ks_read_lock_bh(zevezodir_seqlock); }
    ~tree_read_guard() { ks_read_unlock_bh(zevezodir_seqlock); }
    tree_read_guard(const tree_read_guard&) = delete;
    tree_read_guard& operator=(const tree_read_guard&) = delete;
};

inline void assert_tree_locked() { ks_lockdep_assert_held(zevezodir_seqlock); }
inline void assert_tree_write_locked() { ks_lockdep_assert_held_write(zevezodir_seqlock); }

}  // namespace bw
