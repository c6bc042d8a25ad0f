// Rates over short windows.  Between samples the daemon reads the module's
// counters on a short tick (rate_interval) without writing them anywhere;
// each client keeps the counts of the readings of the last minute, from
// which its rates over the last 10 s and the last minute come.  A client
// whose counts stood still over the whole minute keeps its latest reading
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bwd {

// The windows the page and the metrics show.
inline constexpr int64_t kRecentWindow = 10;
inline constexpr int64_t kMinuteWindow = 60;

// Bytes per second each way.
struct rate {
    double up = 0, down = 0;
    bool operator==(const rate&) const = default;
};

class rate_ring {
public:
    // The counts read at `time` (not before the latest reading): a reading
    // of the same second replaces it, counts that went down (a reset, a
    // new device at the address) start the ring again from them.  Keeps
    // what the longest window needs and no more.
    void add(int64_t time, uint64_t up, uint64_t down);
    // Over at least the last `window` seconds, as far as the readings
    // reach (fewer seconds after a start); 0 with one reading.
    rate over(int64_t window) const;
    void clear() { points_.clear(); }
    size_t size() const { return points_.size(); }
    // When the latest reading was; 0: none.
    int64_t latest() const { return points_.empty() ? 0 : points_.back().time; }

private:
    struct point {
        int64_t time;
        uint64_t up, down;
    };
    std::vector<point> points_;  // oldest first
};

}  // namespace bwd
