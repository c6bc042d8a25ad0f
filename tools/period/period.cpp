#include "tools/period/period.h"

#include <cstdio>
#include <ctime>

namespace bwd {
namespace {

struct civil_date {
    int year, month, day;  // month 1..12
    auto operator<=>(const civil_date&) const = default;
};

civil_date date_of(const std::tm& tm) { return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}; }

std::tm local(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// The month `delta` months from year-month.
civil_date add_months(int year, int month, int delta) {
    int m = (year * 12 + month - 1) + delta;
    return {m / 12, m % 12 + 1, 1};
}

int64_t monthly_boundary(const period_rule& r, int year, int month) {
    int last = days_in_month(year, month);
    int day = r.day == kLastDay || r.day > last ? last : r.day;
    return local_midnight(year, month, day);
}

}  // namespace

int64_t local_midnight(int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    int64_t t = int64_t(std::mktime(&tm));
    // mktime has carried any overflow into tm: that is the day meant.
    const civil_date want = date_of(tm);
    // Where the zone skips midnight, mktime may land before the day: the
    // day then starts at the first hour that exists.
    for (int i = 0; i < 4 && date_of(local(t)) < want; ++i) {
        std::tm now = local(t);
        t += 3600 - (now.tm_min * 60 + now.tm_sec);
    }
    return t;
}

period_bounds period_at(const period_rule& r, int64_t now) {
    if (r.kind == period_kind::none) return {0, kNever};
    const std::tm tm = local(now);
    const int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
    switch (r.kind) {
    case period_kind::daily:
        return {local_midnight(y, m, d), local_midnight(y, m, d + 1)};
    case period_kind::weekly: {
        int back = (tm.tm_wday - r.day + 7) % 7;
        return {local_midnight(y, m, d - back), local_midnight(y, m, d - back + 7)};
    }
    case period_kind::monthly: {
        int64_t here = monthly_boundary(r, y, m);
        if (now >= here) {
            civil_date next = add_months(y, m, 1);
            return {here, monthly_boundary(r, next.year, next.month)};
        }
        civil_date prev = add_months(y, m, -1);
        return {monthly_boundary(r, prev.year, prev.month), here};
    }
    case period_kind::none:
        break;
    }
    return {0, kNever};
}

std::string local_date(int64_t t) {
    if (t == kNever) return "-";
    // A time no calendar date of four digits holds (a foreign database's)
    // shows as its number of seconds.
    std::time_t tt = std::time_t(t);
    std::tm tm{};
    if (!localtime_r(&tt, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) return "@" + std::to_string(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string local_days(int64_t start, int64_t end) {
    if (end == kNever) return local_date(start) + " on";
    // An end no calendar date holds (a foreign database's) shows as it is.
    if (local_date(end).starts_with("@")) return local_date(start) + " to " + local_date(end);
    const std::string first = local_date(start), last = local_date(end - 1);
    return first == last ? first : first + " to " + last;
}

std::optional<int64_t> parse_local_date(const std::string& text) {
    int y = 0, m = 0, d = 0, n = 0;
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) != 3 || n != 10)
        return std::nullopt;
    if (y < 1970 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return int64_t(std::mktime(&tm));
}

std::string describe(const period_rule& r) {
    static constexpr const char* weekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                               "thursday", "friday", "saturday"};
    switch (r.kind) {
    case period_kind::monthly:
        return r.day == kLastDay ? "monthly on the last day" : "monthly on day " + std::to_string(r.day);
    case period_kind::weekly:
        return std::string("weekly on ") + weekdays[r.day];
    case period_kind::daily:
        return "daily";
    case period_kind::none:
        return "none";
    }
    return "none";
}

}  // namespace bwd
