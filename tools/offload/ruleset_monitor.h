// nftables' notifications of ruleset changes (the netlink group
// NFNLGRP_NFTABLES), for learning at once that a flowtable came or went
// rather than listing the ruleset every so often.  Subscribed before the
// first listing, so that no change falls between the two.
#pragma once

#include <memory>
#include <string>

namespace offload {

class ruleset_monitor {
public:
    virtual ~ruleset_monitor() = default;
    // A descriptor to poll for input; -1 when there is none to poll.
    virtual int fd() const = 0;
    // Reads what has come, without waiting: true when some of it may have
    // added, changed or removed a flowtable (a table removed takes its
    // flowtables along; notifications lost to a full socket may have been
    // any), so that the flowtables must be listed again.
    virtual bool flowtables_changed() = 0;
};

// On the calling thread's network namespace; null and `error` when
// nftables' notifications cannot be had (no nf_tables in the kernel).
std::unique_ptr<ruleset_monitor> open_ruleset_monitor(std::string& error);

}  // namespace offload
