// The calling thread's atomic-context bookkeeping, shared by the files that
// change it (locks, RCU, bottom halves).
#pragma once

namespace host::detail {

struct atomic_depths {
    unsigned bh = 0;    // local_bh_disable nesting
    unsigned spin = 0;  // spin locks held
    unsigned rcu = 0;   // RCU read-side nesting
};

atomic_depths& current_depths();

}  // namespace host::detail
