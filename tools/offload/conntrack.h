// The kernel's connection tracking table, through libnetfilter_conntrack:
// each IPv4 connection with its byte counts per direction (conntrack
// accounting, which also sees a flowtable's fast path when the flowtable
// has a counter) and whether it is offloaded; the deletion of a client's
// connections; and the way to take offloaded flows off the fast path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/manager/address.h"

namespace offload {

struct tracked_flow {
    uint32_t id = 0;  // conntrack's id, as nftables' `ct id` shows it
    manager::ipv4 orig_src, orig_dst, reply_src, reply_dst;
    uint64_t orig_bytes = 0;  // 0 without accounting (net.netfilter.nf_conntrack_acct=0)
    uint64_t reply_bytes = 0;
    bool accounted = false;  // the entry carries counters
    bool offloaded = false;  // in a flowtable now
};

class conntrack_table {
public:
    virtual ~conntrack_table() = default;
    // Every IPv4 entry; false and `error` when the table cannot be read.
    virtual bool ipv4_flows(std::vector<tracked_flow>& out, std::string& error) = 0;
    // Deletes every IPv4 entry with `addr` at either end of either
    // direction, but those in a flowtable, which conntrack refuses to
    // delete; the number deleted, or -1 and `error`.
    virtual long forget(const manager::ipv4& addr, std::string& error) = 0;
};

// On the calling thread's network namespace (CAP_NET_ADMIN); null and
// `error` when conntrack cannot be reached.
std::unique_ptr<conntrack_table> open_conntrack(std::string& error);

// Flushes the namespace's IPv4 route cache.  A software flowtable sends
// each flow along the route it took when it was offloaded and checks that
// route first: an outdated one ends the flow's offload at its very next
// packet, which then takes the slow path through the forward hook.  Every
// offloaded flow meets this once; those the forward hook lets pass are
// offloaded again.
bool flush_route_cache(std::string& error);

}  // namespace offload
