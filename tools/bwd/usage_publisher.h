// Publishes the daemon's usage for the HTTP listener: after every change
// the daemon tells of (a sample, a transition, a rollover, a read-back),
// a new snapshot of the open period's usage, each client with its name,
// its quotas and its action, and the daemon's counts of events since it
// started.  Runs on the daemon's loop; the listener only reads snapshots.
#pragma once

#include <memory>

#include "tools/bwd/daemon.h"
#include "tools/bwd/http/view.h"
#include "tools/bwd/observer.h"
#include "tools/manager/hostnames.h"

namespace bwd {

class enforcement;

class usage_publisher : public observer {
public:
    // `enforcer` may be null (no enforcement here).
    usage_publisher(daemon& d, http::view_board& board, const enforcement* enforcer);

    void over_quota(const client_transition&) override;
    void released(const client_transition&) override;
    void period_rolled(const period_row&, const period_row&) override { publish(); }
    void resynced(int64_t time, const std::string& reason, size_t transitions) override;
    void sampled(int64_t) override;
    void reconfigured(const config& next) override;

    // Builds and publishes a snapshot now.
    void publish();

    const manager::hostnames& names() const { return names_; }

private:
    daemon& daemon_;
    http::view_board& board_;
    const enforcement* enforcer_;
    manager::hostnames names_;
    uint64_t over_ = 0, released_ = 0, resyncs_ = 0, resync_transitions_ = 0;
};

// A quota as the module holds it: a rule's KiB, its default when the rule
// names none, nothing for 0 or no rule.
std::optional<uint64_t> quota_bytes(const std::optional<uint64_t>& kib, bool covered);

}  // namespace bwd
