// Watches the ruleset for flowtables (flow offloading) and keeps held
// clients out of them.
//
// A flow in a flowtable skips the forward hook, where the module counts
// and where the daemon's chain holds; poll() (at start, at a reload and
// whenever nftables tells of a flowtable changing, see ruleset_monitor.h)
// lists the flowtables through the daemon's own nftables handle and says
// when one appears or goes, with what it means.  While there is one,
// take_off_fast_path() ends the offload of a newly held client's flows
// (conntrack will not delete an offloaded connection: the route cache is
// flushed, see conntrack.h) and deletes its other conntrack entries (but
// while the fast path's bytes are counted from them), so that its next
// packets meet the daemon's chain; the chain, run before the
// others of the forward hook, drops them before any `flow add` can offload
// them again.  Without a flowtable it touches nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/enforce/nft.h"
#include "tools/offload/conntrack.h"
#include "tools/offload/flowtables.h"

namespace bwd::enforce {

using conntrack_opener = std::function<std::unique_ptr<offload::conntrack_table>(std::string& error)>;
using route_flusher = std::function<bool(std::string& error)>;

class offload_watch {
public:
    offload_watch(nft_runner& nft, conntrack_opener open_conntrack, log_sink log,
                  route_flusher flush_routes = offload::flush_route_cache);

    // Lists the flowtables again, but those of the daemon's own tables
    // (inet `own_table` and `own_table`_offload); true when they changed.
    bool poll(const std::string& own_table);
    const std::vector<offload::flowtable>& flowtables() const { return flowtables_; }
    bool offloading() const { return !flowtables_.empty(); }
    // Some flowtable counts its fast path into conntrack in software.
    bool countable() const;

    // What becomes of a held client's conntrack entries: deleted, or kept
    // while the fast path's bytes are counted from them, whose last reading
    // must still find what the fast path carried up to the hold (the
    // route cache's flush and the daemon's chain hold it without them).
    enum class entries { forget, keep };

    // A client is held: its flows leave the fast path (only while there
    // is a flowtable).  The number of conntrack entries deleted.
    long take_off_fast_path(const manager::ipv4& ip, entries e = entries::forget);

private:
    nft_runner& nft_;
    conntrack_opener open_conntrack_;
    log_sink log_;
    route_flusher flush_routes_;
    std::unique_ptr<offload::conntrack_table> conntrack_;
    std::vector<offload::flowtable> flowtables_;
    std::string last_error_;
};

}  // namespace bwd::enforce
