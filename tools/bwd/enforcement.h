// The daemon's over-quota actions in nftables: an observer of the daemon
// that holds each client over quota with the action of the rule covering
// it, and lets it go at its release, a rollover or a reset.
//
// It touches nothing before the daemon's first read-back of the module (at
// start): a restarted daemon leaves the table it finds as it is until it
// knows the module's marks, then lays the table out from them, so that a
// held client is never let go in between.  Every later read-back lays it
// out again, and every sample retries a table nftables refused.  A
// configuration whose rules all notify needs no table: none is made, and
// one left from before is taken away.  Flowtables in the ruleset are
// looked for at start and every sample; while there are any, a held
// client's flows are taken off their fast path (offload_watch.h).
#pragma once

#include <memory>
#include <optional>

#include "tools/bwd/daemon.h"
#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/enforce/offload_counter.h"
#include "tools/bwd/enforce/offload_watch.h"
#include "tools/bwd/log.h"
#include "tools/bwd/observer.h"

namespace bwd {

class enforcement : public observer {
public:
    // open_netlink: for the fast path's bytes, on a socket of their own;
    // null to leave them uncounted.
    enforcement(daemon& d, std::unique_ptr<enforce::nft_runner> nft, logger& log,
                enforce::netlink_opener open_netlink = nullptr,
                enforce::conntrack_opener conntrack = offload::open_conntrack);

    void over_quota(const client_transition& t) override;
    void released(const client_transition& t) override;
    void period_rolled(const period_row& closed, const period_row& opened) override;
    void resynced(int64_t time, const std::string& reason, size_t transitions) override;
    void sampled(int64_t time) override;
    void reconfigured(const config& next) override;

    // The daemon stops: the table stays unless the configuration says to
    // remove it.
    void shutdown();

    // True while the table is as wanted, or none is wanted.
    bool in_step() const { return !active_ || enforcer_.in_step(); }
    // The action over quota means for this client under the configuration.
    enforce::action action_for(const std::string& ip, const std::string& mac) const;
    const enforce::enforcer& enforcer() const { return enforcer_; }
    const enforce::offload_watch& offload() const { return offload_; }
    // Bytes of the fast path added to the records since the daemon started.
    uint64_t offloaded_bytes() const { return counter_ ? counter_->credited() : 0; }

private:
    std::optional<enforce::held_client> held(const std::string& ip, const std::string& mac) const;
    void lay_out();
    void hold(const enforce::held_client& h);

    daemon& daemon_;
    enforce::enforcer enforcer_;
    enforce::offload_watch offload_;
    std::unique_ptr<enforce::offload_counter> counter_;
    bool laid_out_ = false;
    bool active_ = false;  // some rule blocks or throttles, or the fast path is counted
};

}  // namespace bwd
