// Per-thread execution context: the task a thread runs as, and how atomic
// it is right now (bottom halves off, spin locks held, RCU read sides).
#include <cstdio>
#include <cstdlib>

#include "module/host/context.h"
#include "module/host/internal.h"

namespace host {
namespace {

thread_local credentials t_task;
thread_local detail::atomic_depths t_depths;

}  // namespace

void set_credentials(const credentials& c) { t_task = c; }
credentials current_credentials() { return t_task; }

namespace detail {

const credentials& current_task() { return t_task; }

atomic_depths& current_depths() { return t_depths; }

void local_bh_disable() { ++t_depths.bh; }

void local_bh_enable()
{
    if (t_depths.bh == 0)
        bug("local_bh_enable without local_bh_disable");
    --t_depths.bh;
}

bool in_atomic() { return t_depths.bh > 0 || t_depths.spin > 0 || t_depths.rcu > 0; }

void might_sleep(const char* what)
{
    if (!in_atomic())
        return;
    std::fprintf(stderr,
                 "BUG: sleeping function called from invalid context: %s "
                 "(bh disabled %u, spin locks %u, rcu read sides %u)\n",
                 what, t_depths.bh, t_depths.spin, t_depths.rcu);
    std::fflush(stderr);
    std::abort();
}

void bug(const char* what)
{
    std::fprintf(stderr, "kernel BUG: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail
}  // namespace host
