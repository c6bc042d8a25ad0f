// The daemon's over-quota actions in nftables: it holds each client over
// quota with the action of the rule covering it, and lets it go at its
// release, a rollover or a reset.  It reads only the daemon's snapshots.
//
// It touches nothing before the daemon's first read-back of the module (at
// start): a restarted daemon leaves the table it finds as it is until it
// knows the module's marks, then lays the table out from them, so that a
// held client is never let go in between.  Every later read-back lays it
// out again, and every sample retries a table nftables refused.  A
// configuration whose rules all notify needs no table: none is made, and
// one left from before is taken away.
//
// Flowtables in the ruleset are looked for at every lay-out and whenever
// nftables tells of one changing (offload_watch.h; at every sample where
// its notifications cannot be had); while there are any, a held client's flows are taken
// off their fast path, and what a software flowtable's fast path carries
// is added to the records (offload_counter.h, with a table of its own).
#pragma once

#include <memory>
#include <optional>

#include "tools/bwd/clients.h"
#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/enforce/offload_counter.h"
#include "tools/bwd/enforce/offload_watch.h"
#include "tools/bwd/log.h"
#include "tools/offload/ruleset_monitor.h"

namespace bwd {

class enforcement {
public:
    // open_netlink: the module's commands for the bytes of the fast paths,
    // on a socket of their own; null leaves them uncounted.
    enforcement(std::unique_ptr<enforce::nft_runner> nft, logger& log, enforce::netlink_opener open_netlink = nullptr,
                enforce::conntrack_opener conntrack = offload::open_conntrack);

    void stepped(const snapshot& now, const step& s);

    // nftables' notifications, for the loop to wait on; -1 without them.
    int ruleset_fd() const { return monitor_ ? monitor_->fd() : -1; }
    // They came: a flowtable that came or went changes the table at once
    // (none before the first snapshot, whose read-back lists them).
    void ruleset_changed(const snapshot* now);

    // The daemon stops: the table stays unless `remove`.
    void shutdown(bool remove);

    // True while the table is as wanted, or none is wanted.
    bool in_step() const { return !active_ || enforcer_.in_step(); }

    const enforce::offload_watch& offload() const { return offload_; }
    // Bytes of the fast paths added to the records since the daemon started.
    uint64_t offloaded_bytes() const { return counter_ ? counter_->credited() : 0; }

private:
    void lay_out(const snapshot& now);
    void hold(const enforce::held_client& h);
    // A held client's conntrack entries are kept while the counter reads them.
    enforce::offload_watch::entries entries() const;

    enforce::enforcer enforcer_;
    enforce::offload_watch offload_;
    std::unique_ptr<offload::ruleset_monitor> monitor_;
    std::unique_ptr<enforce::offload_counter> counter_;
    bool laid_out_ = false;
    bool settling_ = false;  // no flowtable counts any more; the counter reads on until its flows rest
    bool active_ = false;  // some rule blocks or throttles, or the fast path is counted
};

}  // namespace bwd
