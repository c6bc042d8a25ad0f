// The machine as a whole: boot state, and insmod / rmmod of the module.
#include <atomic>

#include "module/host/faults.h"
#include "module/host/internal.h"
#include "module/kernel_services.h"
#include "module/module.h"

namespace host {
namespace {

std::atomic<bool> g_loaded{false};

}  // namespace

void reset()
{
    clock_set(kBootTime);
    log_clear();
    slab_fail_clear();
    detail::faults_clear();
    set_credentials(credentials{});
}

int module_load()
{
    detail::might_sleep("init_module");
    if (g_loaded.exchange(true))
        return -KS_EEXIST;
    int rc = zevezodir_init();
    if (rc != 0)
        g_loaded.store(false);  // a failed init leaves the module unloaded
    return rc;
}

void module_unload()
{
    detail::might_sleep("delete_module");
    if (!g_loaded.exchange(false))
        return;
    zevezodir_exit();
}

}  // namespace host
