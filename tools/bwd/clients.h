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
#include "tools/bwd/rates.h"
#include "tools/manager/address.h"
#include "tools/store/store.h"

namespace bwd {

struct config;

// A client as the module keys its record: an IPv4 record by its address, a
// device record (a device seen over IPv6 only) by its MAC, which outlives
// the module's ids across a reload and a period's rollover.  Sixteen bytes
// and a family, so that every kind takes the same key; devices sort after
// the addresses.
struct client_key {
    enum class family : uint8_t { ipv4 = 4, ipv6 = 6, device = 16 };
    family fam = family::ipv4;
    std::array<uint8_t, 16> bytes{};

    static client_key of(const manager::ipv4& a);
    static client_key of_device(const manager::mac_address& m);
    // The key of a module record: a device record's address is 0.0.0.0.
    static client_key of_record(const manager::ipv4& a, const manager::mac_address& m) {
        return a.value() == 0 ? of_device(m) : of(a);
    }
    // The IPv4 address; none for another family.
    std::optional<manager::ipv4> ipv4() const;
    bool device() const { return fam == family::device; }
    // A device's MAC; none for another family.
    std::optional<manager::mac_address> device_mac() const;
    std::string text() const;
    bool operator==(const client_key&) const = default;
    // The family, then the bytes as one big number: the order of the
    // addresses.  Two words compared, not sixteen bytes.
    bool operator<(const client_key& o) const {
        if (fam != o.fam) return fam < o.fam;
        const uint64_t a0 = word(0), b0 = o.word(0);
        return a0 != b0 ? a0 < b0 : word(1) < o.word(1);
    }

private:
    uint64_t word(int i) const {
        uint64_t w = 0;
        for (int b = 0; b < 8; ++b) w = w << 8 | bytes[size_t(i * 8 + b)];
        return w;
    }
};

struct client {
    client_key key;
    manager::ipv4 ip;  // 0.0.0.0 for a device
    bool device() const { return key.device(); }
    manager::mac_address mac;  // of the latest upload the module counted; zeros: none yet
    std::string ip_text, mac_text;  // ip_text is empty for a device
    int64_t db_id = 0;        // the database's client (address and MAC); 0: not stored yet
    uint64_t up_bytes = 0;    // this period, as the module counted
    uint64_t down_bytes = 0;
    // The traffic of the hour that starts at hour_start, not yet in the
    // database's history (it is written once the hour is over).
    int64_t hour_start = 0;
    uint64_t hour_up = 0, hour_down = 0;
    // The IPv6 part of those, this period (all of a device's bytes).
    uint64_t up6_bytes = 0, down6_bytes = 0;
    // The part of those the module does not hold: IPv6 bytes given back
    // after a reload that a module from before the restore command made the
    // record's device could not take into the record's IPv6 part.  Kept
    // apart so that the module's part adds on.
    uint64_t up6_kept = 0, down6_kept = 0;
    // The IPv6 addresses the module learned from its uploads, as last
    // sampled (sorted); none while IPv6 is not counted.
    std::vector<std::string> ipv6_addresses;
    // The quotas the module holds for it, in bytes; none: no quota (or no
    // record to tell).
    std::optional<uint64_t> up_quota, down_quota;
    bool over_quota = false;  // the module's mark, as the daemon knows it
    // Bytes per second between the last two samples (0 when its counts
    // did not grow, or before a second sample).
    double up_rate = 0, down_rate = 0;
    // Over the windows of the rate tick (rates.h): the last 10 s and the
    // last minute; 0 while the tick is off.
    rate recent, minute;
    uint32_t module_id = 0;   // 0: none
    int64_t last_seen = 0;
    std::optional<size_t> rule;  // the configuration's rule that covers it
    enforce::action action;      // what over quota means for it
    std::string host;            // empty when no name is known
};

// What changed of one client in a step (a set of the bits below).
struct client_change {
    enum : uint8_t { added = 1, usage = 2, mark = 4, quota = 8, rule = 16, name = 32, gone = 64, rate = 128 };
    client_key key;
    uint8_t what = 0;
};

// The daemon's state after a step, never changed once handed out; a holder
// keeps it whole for as long as it holds it.
struct snapshot {
    int64_t time = 0;        // when the usage it holds was read
    int64_t rates_time = 0;  // when the rates over the windows were; 0: never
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
    // rated: the counters read for the rates over the windows only; the
    // usage, marks and quotas are the sample's.
    enum class kind { started, sampled, transition, rolled_over, resynced, reconfigured, rated };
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
    void clear();
    size_t size() const { return clients_.size(); }

    template <typename F>
    void for_each(F&& f) const {
        for (const auto& [k, e] : clients_) f(*e.shared);
    }

    // The client's totals are ahead of the database.
    void owe(const client_key& k);
    // Calls f for every client owed to the database, then owes none.
    template <typename F>
    void settle(F&& f) {
        for (auto& [k, e] : clients_)
            if (e.owed) {
                f(*e.shared);
                e.owed = false;
            }
    }

    // The client's readings for its rates over the windows, kept beside it
    // rather than in the snapshots; null when it is not in the table.
    rate_ring* readings(const client_key& k);
    template <typename F>
    void for_each_reading(F&& f) {
        for (auto& [k, e] : clients_) f(*e.shared, e.readings);
    }

    // What changed since the last call.
    std::vector<client_change> take_changes();
    std::vector<std::shared_ptr<const client>> shared() const;

private:
    struct entry {
        // Changed in place only while no snapshot shares it.
        std::shared_ptr<client> shared;
        uint8_t changed = 0;  // since take_changes
        bool owed = false;
        rate_ring readings;
    };
    using map = std::map<client_key, entry>;
    map::iterator locate(const client_key& k) const;

    mutable map clients_;
    // A step looks a client up, then changes it: the last one found.
    mutable map::iterator last_ = clients_.end();
    std::vector<map::iterator> changed_;  // a map's iterators stay until its entry goes
    std::vector<client_change> gone_;
};

}  // namespace bwd
