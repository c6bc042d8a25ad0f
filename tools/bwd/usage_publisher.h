// Publishes the daemon's clients for the HTTP listener: from each snapshot
// the daemon hands out, the open period's usage as the listener shows it,
// each client with its name, the quotas the module holds and its action,
// and the daemon's counts of events since it started.  Runs on the
// daemon's loop; the listener only reads what is published.
#pragma once

#include "tools/bwd/clients.h"
#include "tools/bwd/http/view.h"

namespace bwd {

// What the enforcement tells of the ruleset's flow offloading.
struct offload_view {
    std::vector<http::flowtable_view> flowtables;
    uint64_t offloaded_bytes = 0;  // the fast paths', added to the records
};

// `actions`: whether over-quota actions are enforced here (the page then
// names each client's).
void publish_usage(http::view_board& board, const snapshot& now, bool actions, bool enforcement_in_step,
                   offload_view offload = {});

}  // namespace bwd
