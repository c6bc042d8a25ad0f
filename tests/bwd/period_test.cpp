// Period boundaries at local midnight, across month lengths, leap days and
// daylight-saving changes, in explicit time zones.
#include <gtest/gtest.h>

#include "tools/period/period.h"
#include "tz.h"

namespace {

using bwd::period_kind;
using bwd::period_rule;

struct boundary_case {
    const char* zone;
    period_rule rule;
    const char* now;
    const char* start;
    const char* end;
};

TEST(Period, BoundariesAtLocalMidnight) {
    const period_rule monthly1{period_kind::monthly, 1}, monthly28{period_kind::monthly, 28},
        last{period_kind::monthly, bwd::kLastDay}, daily{period_kind::daily, 0},
        monday{period_kind::weekly, 1}, sunday{period_kind::weekly, 0};
    const boundary_case cases[] = {
        // Spring forward inside the period: March has 31 days less an hour.
        {"Europe/Berlin", monthly1, "2024-03-31 12:00 +0200", "2024-03-01 00:00 +0100", "2024-04-01 00:00 +0200"},
        // The day of the change is 23 hours long, the autumn one 25.
        {"Europe/Berlin", daily, "2024-03-31 05:00 +0200", "2024-03-31 00:00 +0100", "2024-04-01 00:00 +0200"},
        {"America/New_York", daily, "2024-11-03 01:30 -0500", "2024-11-03 00:00 -0400", "2024-11-04 00:00 -0500"},
        {"America/New_York", daily, "2024-11-03 01:30 -0400", "2024-11-03 00:00 -0400", "2024-11-04 00:00 -0500"},
        // The last day of the month follows leap years.
        {"Europe/Berlin", last, "2024-02-15 09:00 +0100", "2024-01-31 00:00 +0100", "2024-02-29 00:00 +0100"},
        {"Europe/Berlin", last, "2024-02-29 00:00 +0100", "2024-02-29 00:00 +0100", "2024-03-31 00:00 +0100"},
        {"Europe/Berlin", last, "2023-02-28 23:59:59 +0100", "2023-02-28 00:00 +0100", "2023-03-31 00:00 +0200"},
        {"UTC", monthly28, "2024-03-27 23:59:59 +0000", "2024-02-28 00:00 +0000", "2024-03-28 00:00 +0000"},
        // The instant of the boundary belongs to the new period.
        {"UTC", monthly1, "2025-01-01 00:00 +0000", "2025-01-01 00:00 +0000", "2025-02-01 00:00 +0000"},
        {"America/New_York", monthly1, "2024-12-31 23:59:59 -0500", "2024-12-01 00:00 -0500", "2025-01-01 00:00 -0500"},
        // Weeks across a change of offset.
        {"Europe/Berlin", monday, "2024-03-31 23:00 +0200", "2024-03-25 00:00 +0100", "2024-04-01 00:00 +0200"},
        {"Europe/Berlin", monday, "2024-04-01 00:00 +0200", "2024-04-01 00:00 +0200", "2024-04-08 00:00 +0200"},
        {"America/New_York", sunday, "2024-11-09 23:00 -0500", "2024-11-03 00:00 -0400", "2024-11-10 00:00 -0500"},
        // Where the zone skips midnight the day starts at the first hour it has.
        {"America/Santiago", daily, "2023-09-03 12:00 -0300", "2023-09-03 01:00 -0300", "2023-09-04 00:00 -0300"},
    };
    for (const auto& c : cases) {
        tz::set(c.zone);
        bwd::period_bounds b = bwd::period_at(c.rule, tz::at(c.now));
        EXPECT_EQ(b.start, tz::at(c.start)) << c.zone << " " << bwd::describe(c.rule) << " at " << c.now
                                            << ": start " << bwd::local_date(b.start);
        EXPECT_EQ(b.end, tz::at(c.end)) << c.zone << " " << bwd::describe(c.rule) << " at " << c.now << ": end "
                                        << bwd::local_date(b.end);
    }
}

TEST(Period, NoneNeverEnds) {
    tz::set("UTC");
    bwd::period_bounds b = bwd::period_at({period_kind::none, 0}, 1'700'000'000);
    EXPECT_EQ(b.start, 0);
    EXPECT_EQ(b.end, bwd::kNever);
    EXPECT_EQ(bwd::local_date(b.end), "-");
}

TEST(Period, SuccessivePeriodsTileTheYear) {
    // A year of daily, weekly and monthly periods in a zone with two
    // changes: each starts where the last ended, at a local midnight.
    tz::set("Europe/Berlin");
    for (period_rule r : {period_rule{period_kind::daily, 0}, period_rule{period_kind::weekly, 3},
                          period_rule{period_kind::monthly, bwd::kLastDay}}) {
        int64_t t = tz::at("2024-01-01 12:00 +0100");
        bwd::period_bounds b = bwd::period_at(r, t);
        for (int i = 0; i < 400 && b.end < tz::at("2025-01-01 00:00 +0100"); ++i) {
            bwd::period_bounds next = bwd::period_at(r, b.end);
            ASSERT_EQ(next.start, b.end) << bwd::describe(r) << " after " << bwd::local_date(b.end);
            ASSERT_EQ(bwd::period_at(r, b.end - 1), b) << bwd::describe(r);
            std::time_t tt = next.start;
            std::tm tm{};
            localtime_r(&tt, &tm);
            ASSERT_EQ(tm.tm_hour * 60 + tm.tm_min, 0) << bwd::local_date(next.start);
            b = next;
        }
    }
}

TEST(Period, LocalDatesReadAndWritten) {
    tz::set("Europe/Berlin");
    EXPECT_EQ(bwd::parse_local_date("2024-02-29"), tz::at("2024-02-29 12:00 +0100"));
    EXPECT_EQ(bwd::local_date(tz::at("2024-03-31 00:00 +0100")), "2024-03-31");
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "yesterday", "2024-01-01x", ""})
        EXPECT_FALSE(bwd::parse_local_date(bad)) << bad;
}

// A period's days as the log and bwctl usage print them: its last day
// included, since the end is the first instant after the period.
TEST(Period, DaysWithTheLastOneIncluded) {
    tz::set("Europe/Berlin");
    struct row {
        const char* start;
        const char* end;  // nullptr: never
        const char* days;
    };
    const row rows[] = {
        {"2024-03-01 00:00 +0100", "2024-04-01 00:00 +0200", "2024-03-01 to 2024-03-31"},
        {"2024-03-31 00:00 +0100", "2024-04-01 00:00 +0200", "2024-03-31"},  // 23 hours
        {"2024-10-27 00:00 +0200", "2024-10-28 00:00 +0100", "2024-10-27"},  // 25 hours
        {"2024-02-26 00:00 +0100", "2024-03-04 00:00 +0100", "2024-02-26 to 2024-03-03"},
        {"2024-03-01 00:00 +0100", nullptr, "2024-03-01 on"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(bwd::local_days(tz::at(r.start), r.end ? tz::at(r.end) : bwd::kNever), r.days) << r.start;
}

}  // namespace
