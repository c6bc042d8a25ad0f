// Load and unload: the module's table of contents.  Load registers the
// control family, the status file and the forward hook in that order and
// reports success whatever happens; unload withdraws what load registered,
// then clears all state.
#include "module/module.h"

#include "control/clear_state.h"
#include "control/family.h"
#include "control/module_state.h"
#include "uapi/bandwidth.h"
#include "core/accounting.h"
#include "core/device_store.h"
#include "core/ipv6_accounting.h"
#include "core/client_store.h"
#include "core/quota.h"
#include "status/status_file.h"

namespace {

// What load registered, for unload to withdraw.
bool family_registered;
bool status_file_created;
bool hook_registered;
bool hook6_registered;

}  // namespace

#if defined(BW_FOLD_AT) && BW_RECORD_SPLIT
// A test build's count of folds (core/record.h), logged at unload.
bw::atomic<ks_u32> bw::record_folds;
#endif

int zevezodir_init(void)
{
    using namespace bw;

    // The state of a fresh load: the sweep falls due 1200 seconds from now.
    check_time.init(static_cast<ks_u64>(ks_wall_seconds()));
    sweep_hint_update();
    for (client_slot& s : speed)
        client_record_clear(&s.rec);
    global_id.store(kFirstId);
    zevezodir_start.store(0);
    hook_active.store(0);
    wire_length.store(0);
    ipv6_on.store(0);
    ipv6_lan.store(0);
    bw_instance_draw();

    if (ks_genl_register_family(&bw_nl_family) != 0) {
        ks_printk("bandwidth: Failed to create bandwidth netlink interface.");
        return 0;
    }
    family_registered = true;

    if (!ks_proc_create_data(BW_STATUS_FILE_NAME, 0, nullptr, &proc_zevezodir_operations, nullptr)) {
        ks_printk("show speed proc.");
        return 0;
    }
    status_file_created = true;

    hook_registered = ks_nf_register_hook(&nfhos) == 0;
    hook6_registered = ks_nf_register_dev_hook(&nfhos6) == 0;
    ks_printk("Tarvonelle IP Bandwidth load.\n");
    return 0;
}

void zevezodir_exit(void)
{
    using namespace bw;

    if (hook6_registered)
        ks_nf_unregister_dev_hook(&nfhos6);
    if (hook_registered)
        ks_nf_unregister_hook(&nfhos);
    if (status_file_created)
        ks_remove_proc_entry(BW_STATUS_FILE_NAME, nullptr);
    if (family_registered)
        ks_genl_unregister_family(&bw_nl_family);
    hook6_registered = hook_registered = status_file_created = family_registered = false;

    distroy_all();
#if defined(BW_FOLD_AT) && BW_RECORD_SPLIT
    ks_printk("bandwidth: %u folds at %u bytes\n", record_folds.load(), kFoldAt);
#endif
    ks_printk("Tarvonelle IP bandwidth unload.\n");
}
