#include "module/host/faults.h"

#include <atomic>

#include "module/host/host.h"

namespace host {
namespace {

std::atomic<bool> g_armed[3];

std::atomic<bool>& flag(detail::fault f) { return g_armed[static_cast<int>(f)]; }

}  // namespace

void proc_create_fail_next() { flag(detail::fault::proc_create).store(true); }
void nf_register_fail_next() { flag(detail::fault::nf_register).store(true); }
void user_copy_fail_next() { flag(detail::fault::user_copy).store(true); }

namespace detail {

bool fault_take(fault f) { return flag(f).exchange(false); }

void faults_clear()
{
    for (auto& a : g_armed)
        a.store(false);
}

}  // namespace detail
}  // namespace host
