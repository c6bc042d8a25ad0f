// Which clients keep to the slow path because they are near a quota.
//
// What a flowtable's fast path carries reaches the module's records once a
// second (offload_counter.h), so a client could pass its quota by up to a
// second of its traffic before the module's quota check saw it.  A client
// with less left of a quota than two seconds at the fast paths' recent
// peak rate (the highest any client reached in one reading, halving each
// minute, so that one starting at full speed from idle is foreseen too)
// is pinned: its connections are kept out of the fast path, and the
// module counts every byte as it passes, so that its over-quota event
// comes at the very packet.  It is let go when it has more than twice
// that left (a reset, a new period, a larger quota) or once it is over
// quota, when the daemon's hold takes over.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "tools/bwd/enforce/offload_ledger.h"
#include "tools/manager/records.h"

namespace bwd::enforce {

class near_quota {
public:
    // Seconds of the peak rate a client must have left to keep the fast path.
    static constexpr double kLeadSeconds = 2;
    static constexpr double kHalfLifeSeconds = 60;

    // One reading's fast-path credits, `seconds` after the one before.
    void observe(const std::map<manager::ipv4, client_credit>& credits, double seconds);
    // Bytes per second.
    double peak() const { return peak_; }
    // Whether the records need reading: something went fast lately, or
    // someone is pinned.
    bool watching() const;

    struct change {
        std::vector<manager::ipv4> pinned, released;
        bool empty() const { return pinned.empty() && released.empty(); }
    };
    // The module's records as they stand after the reading's credits.
    change decide(const std::vector<manager::record_state>& records);
    const std::set<manager::ipv4>& pinned() const { return pinned_; }
    // The slow path's table was laid out again: nobody is pinned.
    void clear() { pinned_.clear(); }

private:
    double peak_ = 0;
    std::set<manager::ipv4> pinned_;
};

}  // namespace bwd::enforce
