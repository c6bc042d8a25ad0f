// Accounting periods: they start at local midnight in the system's time
// zone (TZ and the C library's zone rules), on the first day of the kind
// chosen, so that they follow month lengths, leap days and daylight-saving
// changes as the router's clock shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bwd {

enum class period_kind { monthly, weekly, daily, none };

struct period_rule {
    period_kind kind = period_kind::monthly;
    // monthly: the day of the month 1..28, or kLastDay; weekly: 0 (Sunday)
    // to 6 (Saturday), as tm_wday counts; unused otherwise.
    int day = 1;
    bool operator==(const period_rule&) const = default;
};

inline constexpr int kLastDay = 0;
// A period of kind none ends never.
inline constexpr int64_t kNever = INT64_MAX;

// Start included, end excluded, in seconds since the epoch.
struct period_bounds {
    int64_t start = 0;
    int64_t end = kNever;
    bool operator==(const period_bounds&) const = default;
    bool contains(int64_t t) const { return start <= t && t < end; }
};

// The period that holds `now`.  A period of kind none starts at 0.
period_bounds period_at(const period_rule& rule, int64_t now);

// The first instant of the local calendar day y-m-d (m 1..12; days and
// months past their range carry over as mktime carries them).
int64_t local_midnight(int year, int month, int day);

// YYYY-MM-DD of the local date at `t`; "-" for kNever, "@t" for a time
// outside the years 0 to 9999.
std::string local_date(int64_t t);
// The days of a period as people read them, the last day included (the
// period's end is the first instant after it): "2024-03-01 to 2024-03-31",
// "2024-03-31" for one day, "2024-03-01 on" for a period that never ends.
std::string local_days(int64_t start, int64_t end);
// The local noon of YYYY-MM-DD; none when the text is no such date.
std::optional<int64_t> parse_local_date(const std::string& text);

// "monthly on day 1", "monthly on the last day", "weekly on monday", "daily", "none".
std::string describe(const period_rule& rule);

}  // namespace bwd
