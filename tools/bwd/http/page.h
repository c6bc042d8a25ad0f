// The status pages.  The summary: the clients' usage this period against
// their quotas, those that matter first (over quota, near quota, the most
// used), a page of rows at a time whatever the number of clients.  A
// client's own page: its row and charts of its traffic by hour over the
// last two days and by day over the period.  Each is one document with its
// style sheet inline and its charts as inline SVG: nothing else is fetched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/bwd/http/view.h"

namespace bwd::http {

inline constexpr int kHourlyHours = 48;
// A period longer than this (or one that never ends) is charted for its
// last days only.
inline constexpr int kMostDays = 31;

// Rows on one page of the summary.
inline constexpr size_t kPageRows = 50;
// A client is near its quota from this share of it on.
inline constexpr double kNearQuota = 0.8;

// Over quota first, then near quota, then by usage (down and up) from the
// most, then by address.
std::vector<const client_view*> page_order(const usage_view& v);

// Page `page` (1 the first; past the last: the last) of the summary.
// `link_query` ("token=..." or empty) goes into every link, so that a
// token given in the address keeps working from page to page.
std::string status_page(const usage_view& v, size_t page, const std::string& link_query = "");

// The page of the client whose database id is `id` at `now`, none when
// the view holds no such client; `history` may be null (no charts).
std::optional<std::string> client_page(const usage_view& v, int64_t id, usage_history* history, int64_t now,
                                       const std::string& link_query = "");

// The local midnights from the one that starts the day holding `from` up
// to the one after `to`'s day, in order.
std::vector<int64_t> local_days(int64_t from, int64_t to);

}  // namespace bwd::http
