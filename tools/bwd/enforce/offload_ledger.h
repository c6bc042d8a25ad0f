// What a software flowtable's fast path carried for each client, from
// conntrack accounting, to be added to the module's records.
//
// Conntrack counts every packet of a connection, on the slow path (the
// forward hook, which the module counts) and, when the flowtable has a
// counter, on the fast path (which it does not).  The daemon's table
// counts the slow path per connection and direction (a set keyed by
// `ct id . ct direction`, updated just after conntrack in prerouting), so
// that a connection's fast-path bytes are conntrack's count less the slow
// path's: exact, however often a flow enters and leaves the flowtable,
// and nothing the module counted is counted again.
//
// Conntrack is read before the set, so a packet between the two readings
// makes the fast part look smaller, never larger; credits only grow, so
// the next reading catches up.  Connections that existed before the set
// did (seen in the first reading), or whose counts the set lost, have an
// unknown slow part and are not credited (any more).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/manager/address.h"
#include "tools/offload/conntrack.h"

namespace bwd::enforce {

// The slow path's bytes per connection: (ct id, reply direction) -> bytes.
using slow_path_counts = std::map<std::pair<uint32_t, bool>, uint64_t>;

// The elements of the slow-path set as nft lists them
// ("1208835695 . original counter packets 1 bytes 34, ...").
slow_path_counts parse_slow_path_set(const std::string& listing);

struct client_credit {
    uint64_t up = 0;
    uint64_t down = 0;
    bool operator==(const client_credit&) const = default;
};

class offload_ledger {
public:
    // The first reading after the set was laid out: these connections are
    // left out for good.
    void begin(const std::vector<offload::tracked_flow>& flows);

    // One reading (conntrack first, then the set): the bytes to add to
    // each client of the LAN networks since the last reading.
    std::map<manager::ipv4, client_credit> read(const std::vector<offload::tracked_flow>& flows,
                                                const slow_path_counts& slow,
                                                const std::vector<manager::subnet>& lans);

    // Set elements of connections that ended, for the caller to delete
    // (only those the set listed, so that the deletion cannot fail).
    const std::vector<std::pair<uint32_t, bool>>& ended() const { return ended_; }

    size_t tracked() const { return flows_.size(); }
    // Connections credited with fast-path bytes whose counts moved since
    // the reading before: their last credit may still be short by what
    // went the slow path between the two readings of one step.  Once
    // none is, the set may go without losing a byte.
    size_t unsettled() const { return unsettled_; }

private:
    struct credited {
        uint64_t orig = 0;  // fast-path bytes credited
        uint64_t reply = 0;
        uint64_t slow_orig = 0;  // the set's counts at the last reading
        uint64_t slow_reply = 0;
        uint64_t conntrack_bytes = 0;  // both ways, at the last reading
    };
    std::map<uint32_t, credited> flows_;
    std::set<uint32_t> left_out_;
    std::vector<std::pair<uint32_t, bool>> ended_;
    std::set<std::pair<uint32_t, bool>> absent_before_;
    size_t unsettled_ = 0;
};

}  // namespace bwd::enforce
