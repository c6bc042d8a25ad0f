// Command 11: every record takes the quotas of the rules installed now, as
// after a change of configuration.
#include "control/family.h"
#include "core/client_store.h"
#include "core/record_ops.h"

namespace bw {

int bw_nl_cmd_reapply(ks_msg*, ks_genl_info*)
{
    tree_index_maintain();
    tree_write_guard lock;
    for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
        record_requota(&client_node_of(n)->rec);
    for (client_slot& s : speed) {
        // An empty slot has nothing to re-apply, and one still being
        // claimed takes today's rules from its claimer.
        if (s.rec.ip.load(order::acquire) && s.rec.ready.load(order::seq_cst))
            record_requota(&s.rec);
    }
    // A device record in use is ready from its creation on.
    for (client_slot& s : device_records)
        if (s.rec.ready.load(order::seq_cst))
            record_requota(&s.rec);
    return 0;
}

}  // namespace bw
