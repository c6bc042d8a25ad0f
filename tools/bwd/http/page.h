// The status page: every client's usage this period against its quota, the
// clients over quota first, and for each a chart of its traffic by hour
// over the last two days and by day over the period.  One document with
// its style sheet inline and its charts as inline SVG: nothing else is
// fetched, so one request (and one token check) serves it all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bwd/http/view.h"

namespace bwd::http {

inline constexpr int kHourlyHours = 48;
// A period longer than this (or one that never ends) is charted for its
// last days only.
inline constexpr int kMostDays = 31;

// Over quota first, then by usage (down and up) from the most, then by
// address.
std::vector<const client_view*> page_order(const usage_view& v);

// The page at `now`; `history` may be null (no charts).
std::string status_page(const usage_view& v, usage_history* history, int64_t now);

// The local midnights from the one that starts the day holding `from` up
// to the one after `to`'s day, in order.
std::vector<int64_t> local_days(int64_t from, int64_t to);

}  // namespace bwd::http
