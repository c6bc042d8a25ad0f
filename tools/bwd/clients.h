// The daemon's one table of clients and what it hands to those who act on
// it.  A client is keyed as the module keys its records, by its address;
// the table is filled only from the module's records and events (sample,
// event, read-back, rollover, restore), each client carries the quotas the
// module holds and the rule the configuration resolves for it, and every
// step of the daemon ends in an immutable snapshot plus the list of what
// changed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/bwd/enforce/action.h"
#include "tools/manager/address.h"
#include "tools/store/store.h"

namespace bwd {

struct config;

// A client's address as the module keys its record.  Sixteen bytes and a
// family, so that an IPv6 address takes the same key as an IPv4 one.
struct client_key {
    enum class family : uint8_t { ipv4 = 4, ipv6 = 6 };
    family fam = family::ipv4;
    std::array<uint8_t, 16> bytes{};

    static client_key of(const manager::ipv4& a);
    // The IPv4 address; none for another family.
    std::optional<manager::ipv4> ipv4() const;
    std::string text() const;
    auto operator<=>(const client_key&) const = default;
};

struct client {
    client_key key;
    manager::ipv4 ip;
    manager::mac_address mac;  // of the latest upload the module counted; zeros: none yet
    std::string ip_text, mac_text;
    int64_t db_id = 0;        // the database's client (address and MAC); 0: not stored yet
    bool stored = false;      // the open period has a usage row for it
    uint64_t up_bytes = 0;    // this period, as the module counted
    uint64_t down_bytes = 0;
    // The IPv6 part of those, as the module counted it since it was loaded
    // (the database stores the totals only).
    uint64_t up6_bytes = 0, down6_bytes = 0;
    // The quotas the module holds for it, in bytes; none: no quota (or no
    // record to tell).
    std::optional<uint64_t> up_quota, down_quota;
    bool over_quota = false;  // the module's mark, as the daemon knows it
    // Bytes per second between the last two samples (0 when its counts
    // did not grow, or before a second sample).
    double up_rate = 0, down_rate = 0;
    uint32_t module_id = 0;   // 0: none
    int64_t last_seen = 0;
    std::optional<size_t> rule;  // the configuration's rule that covers it
    enforce::action action;      // what over quota means for it
    std::string host;            // empty when no name is known
};

// What changed of one client in a step (a set of the bits below).
struct client_change {
    enum : uint8_t { added = 1, usage = 2, mark = 4, quota = 8, rule = 16, name = 32, gone = 64 };
    client_key key;
    uint8_t what = 0;
};

// The daemon's state after a step, never changed once handed out; a holder
// keeps it whole for as long as it holds it.
struct snapshot {
    int64_t time = 0;
    period_row period;
    std::shared_ptr<const config> cfg;
    std::vector<std::shared_ptr<const client>> clients;  // in key order
    // Since the daemon started.
    uint64_t over_quota_events = 0;
    uint64_t release_events = 0;
    uint64_t resyncs = 0;
    uint64_t resync_transitions = 0;
    // Notices that [notify] failed to deliver, or dropped from a full queue.
    uint64_t notices_failed = 0;
    uint64_t notices_dropped = 0;

    const client* find(const client_key& k) const;
};

// One step of the daemon, as observers hear it.
struct step {
    enum class kind { started, sampled, transition, rolled_over, resynced, reconfigured };
    kind what = kind::sampled;
    int64_t time = 0;
    std::vector<client_change> changes;
    // transition and resynced: learned by reading the module back, and why.
    bool missed = false;
    std::string reason;
    std::optional<period_row> closed;  // rolled_over: the period closed
};

// The table itself: clients by key, each shared with the snapshots taken
// while it did not change (a changed client is a new copy).
class client_table {
public:
    const client* find(const client_key& k) const;
    // The client to change, created when missing; the change is noted.
    client& edit(const client_key& k, uint8_t what);
    void erase(const client_key& k);
    void clear();
    size_t size() const { return clients_.size(); }

    template <typename F>
    void for_each(F&& f) const {
        for (const auto& [k, c] : clients_) f(*c);
    }

    // What changed since the last call.
    std::vector<client_change> take_changes();
    std::vector<std::shared_ptr<const client>> shared() const;

private:
    // Changed in place only while no snapshot shares it.
    std::map<client_key, std::shared_ptr<client>> clients_;
    std::map<client_key, uint8_t> changed_;
};

}  // namespace bwd
