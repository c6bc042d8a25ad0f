// The kernel's connection tracking table, through libnetfilter_conntrack:
// each IPv4 connection with its byte counts per direction (conntrack
// accounting, which also sees a flowtable's fast path when the flowtable
// has a counter) and whether it is offloaded; and the deletion of a
// client's connections, which takes them out of every flowtable, so that
// their next packets meet the forward hook again.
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
    // direction; the number deleted, or -1 and `error`.
    virtual long forget(const manager::ipv4& addr, std::string& error) = 0;
};

// On the calling thread's network namespace (CAP_NET_ADMIN); null and
// `error` when conntrack cannot be reached.
std::unique_ptr<conntrack_table> open_conntrack(std::string& error);

}  // namespace offload
