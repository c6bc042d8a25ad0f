// How a client stands against one quota in the period: what is left, the
// share used, and when it would run out if it kept the pace it has had
// since the period began.
#pragma once

#include <cstdint>
#include <optional>

namespace bwd {

struct quota_outlook {
    uint64_t quota = 0;
    uint64_t left = 0;     // 0 once the quota is reached
    double percent = 0;    // of the quota used; past 100 when over it
    // When the quota would be reached at the period's pace so far; none
    // with no traffic yet, once it is reached, or when that lies at or past
    // the period's end.
    std::optional<int64_t> runs_out;
};

// None for a client without that quota.  `period_end` is kNever for a
// period that never ends.
std::optional<quota_outlook> outlook(uint64_t used, std::optional<uint64_t> quota, int64_t period_start,
                                     int64_t period_end, int64_t now);

// The earlier of two run-out times, of the two directions.
std::optional<int64_t> earliest(const std::optional<quota_outlook>& a, const std::optional<quota_outlook>& b);

}  // namespace bwd
