// Command 11: every record takes the quotas of the rules installed now, as
// after a change of configuration.
#include "control/family.h"
#include "core/record_ops.h"

namespace bw {

int bw_nl_cmd_reapply(ks_msg*, ks_genl_info*)
{
    for (client_slot& s : speed) {
        client_record* r = &s.rec;
        // A slot still being claimed takes today's rules from its claimer.
        if (!r->ip.load(order::acquire) || !r->ready.load(order::seq_cst))
            continue;
        ks_write_lock_bh(zevezodir_seqlock);
        record_requota(r);
        ks_write_unlock_bh(zevezodir_seqlock);
    }
    for_each_tree_record([](client_record* r) { record_requota(r); });
    return 0;
}

}  // namespace bw
