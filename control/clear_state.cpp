#include "control/clear_state.h"

#include "core/client_store.h"
#include "core/device_store.h"
#include "core/rules.h"

namespace bw {

void distroy_all()
{
    // Keep the hook and reset requests out of the stores, and wait for those
    // already in them: after the grace period nothing but this routine
    // touches a record, the old subnet entries or the old rules.
    clearing.store(1, order::seq_cst);
    hook_active.store(0, order::seq_cst);
    gateway_list* subnets = gateway_info.exchange(&no_networks);
    bw_rule* rules = bw_list_take_all();
    ks_synchronize_rcu();

    void* grown_index;
    {
        tree_write_guard lock;
        grown_index = tree_index_reset();
        for (ks_rb_node* n = ks_rb_first(&client_tree); n;) {
            ks_rb_node* next = ks_rb_next(n);
            ks_rb_erase(n, &client_tree);
            ks_kfree(client_node_of(n));
            n = next;
        }
    }
    if (grown_index)
        ks_kvfree(grown_index);

    bw_list_free(rules);

    // Status-file reads still look at slots, lock-free: zero them field by field.
    for (client_slot& s : speed)
        client_record_clear(&s.rec);
    device_store_clear();

    gateway_list_free(subnets);

    global_id.store(kFirstId);
    clearing.store(0, order::release);
    hook_active.store(zevezodir_start.load(), order::release);
}

}  // namespace bw
