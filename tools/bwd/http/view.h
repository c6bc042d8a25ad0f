// What the HTTP listener shows: a snapshot of the daemon's usage, published
// by the daemon's loop after each change and read by the listener's
// threads, and the per-hour history it reads from the database itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bwd::http {

// Bytes of one client in one hour; `start` is a multiple of 3600.
struct hour_usage {
    int64_t start = 0;
    uint64_t up = 0;
    uint64_t down = 0;
};

struct client_view {
    int64_t id = 0;  // the database's client id, the key of its history
    std::string ip;
    std::string mac;
    std::string host;  // empty when no name is known
    uint64_t up_bytes = 0;  // this period
    uint64_t down_bytes = 0;
    std::optional<uint64_t> up_quota;  // bytes this period; none: no quota
    std::optional<uint64_t> down_quota;
    bool over_quota = false;
    std::string action;  // what over quota means for it: notify, block, throttle ...
    std::string network;  // the name of its LAN network; empty when in none
    uint64_t up6_bytes = 0;  // the IPv6 part of up_bytes and down_bytes, while IPv6 is counted
    uint64_t down6_bytes = 0;
    std::vector<std::string> ipv6_addresses;  // learned from its uploads, sorted
    double up_rate = 0, down_rate = 0;  // bytes per second over the last sample
    // Over the last 10 s and the last minute, while the rate tick runs.
    double recent_up_rate = 0, recent_down_rate = 0;
    double minute_up_rate = 0, minute_down_rate = 0;
    hour_usage hour;     // the latest hour's traffic the history does not hold yet
};

// A flowtable of the ruleset: its flows skip the forward hook.
struct flowtable_view {
    std::string family;
    std::string table;
    std::string name;
    bool hardware = false;  // offloaded to the hardware: never on the CPU
    bool counter = false;   // conntrack sees its bytes
    std::string note;       // what it is and what it means, in a sentence
};

struct usage_view {
    int64_t time = 0;  // when the usage was last committed
    // Seconds between reads of the counters for the rates over windows; 0:
    // off, only the last sample's rates.
    int64_t rate_interval = 0;
    int64_t rates_time = 0;  // when the rates over windows were read
    // The clients' rates over the windows added up.
    double lan_recent_up_rate = 0, lan_recent_down_rate = 0;
    double lan_minute_up_rate = 0, lan_minute_down_rate = 0;
    int64_t period_start = 0;
    std::optional<int64_t> period_end;  // none: a period that never ends
    std::string period_rule;            // "monthly on day 1"
    std::vector<client_view> clients;
    std::vector<std::string> networks;  // the LAN networks' names, in the configuration's order
    bool ipv6 = false;  // IPv6 is counted (ipv6 = true)
    // Since the daemon started.
    uint64_t over_quota_events = 0;
    uint64_t release_events = 0;
    uint64_t resyncs = 0;
    uint64_t resync_transitions = 0;  // transitions found only by reading the module back
    uint64_t notices_failed = 0;      // [notify]: not delivered, or dropped from a full queue
    uint64_t notices_dropped = 0;
    bool enforcement_in_step = true;
    std::vector<flowtable_view> flowtables;
    uint64_t offloaded_bytes = 0;  // of fast paths, added to the records since bwd started
};

// The daemon's loop publishes, the listener's threads read; a reader keeps
// the snapshot it took whole for as long as it holds it.
class view_board {
public:
    void publish(std::shared_ptr<const usage_view> v) {
        std::lock_guard<std::mutex> l(m_);
        view_ = std::move(v);
    }
    std::shared_ptr<const usage_view> current() const {
        std::lock_guard<std::mutex> l(m_);
        return view_;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<const usage_view> view_;
};

class usage_history {
public:
    virtual ~usage_history() = default;
    // The hours of [from, to) in which the client had traffic, in order.
    // Called from the listener's threads, one at a time.
    virtual std::vector<hour_usage> hours(int64_t client, int64_t from, int64_t to) = 0;
};

}  // namespace bwd::http
