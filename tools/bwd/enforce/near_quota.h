// Which clients keep to the slow path because they are near a quota.
//
// What a flowtable's fast path carries reaches the module's records once a
// reading (offload_counter.h, about a second), so a client could pass its
// quota by up to a reading's worth of its traffic before the module's
// quota check saw it.  The lead is twice the most any one client's fast
// path carried in two readings in a row (which holds whatever passed in
// any span of one reading, wherever the transfer began and ended), halving
// each minute, so that one starting at that speed from idle is foreseen
// too.  A client with less than the lead left of a quota is pinned: its
// connections are kept out of the fast path, and the module counts every
// byte as it passes, so that its over-quota event comes at the very
// packet.  It is let go when it has more than twice the lead left (a
// reset, a new period, a larger quota) or once it is over quota, when the
// daemon's hold takes over.  A client faster than twice anything before
// can still pass its quota by what a reading finds.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "tools/bwd/enforce/offload_ledger.h"
#include "tools/manager/records.h"

namespace bwd::enforce {

class near_quota {
public:
    // The lead, in multiples of the peak.
    static constexpr double kLeadPeaks = 2;
    static constexpr double kHalfLifeSeconds = 60;

    // One reading's fast-path credits, `seconds` after the one before.
    void observe(const std::map<manager::ipv4, client_credit>& credits, double seconds);
    // Bytes: the most one client's fast path carried in one direction in
    // two readings in a row, lately.
    double peak() const { return peak_; }
    // Bytes a client must have left of each quota to keep the fast path.
    double lead() const { return kLeadPeaks * peak_; }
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
    std::map<manager::ipv4, client_credit> last_;  // the reading before
    std::set<manager::ipv4> pinned_;
};

}  // namespace bwd::enforce
