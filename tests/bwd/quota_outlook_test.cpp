// What is left of a quota, the share used and the run-out time at the
// period's pace so far.
#include <gtest/gtest.h>

#include "tools/period/period.h"
#include "tools/period/quota_outlook.h"

namespace {

struct outlook_case {
    const char* what;
    uint64_t used;
    std::optional<uint64_t> quota;
    int64_t start, end, now;
    bool has;
    uint64_t left;
    double percent;
    std::optional<int64_t> runs_out;
};

TEST(QuotaOutlook, LeftShareAndRunOut) {
    constexpr uint64_t GiB = 1ull << 30;
    const outlook_case cases[] = {
        {"no quota", 5, std::nullopt, 0, 1000, 100, false, 0, 0, std::nullopt},
        {"a quota of 0 is none", 5, 0, 0, 1000, 100, false, 0, 0, std::nullopt},
        {"no traffic yet: no pace", 0, 100, 0, 1000, 100, true, 100, 0, std::nullopt},
        // 25 of 100 in 100 s: 75 more take 300 s.
        {"a quarter in 100 s", 25, 100, 0, 1000, 100, true, 75, 25, 400},
        {"pace rounds up to the whole second", 30, 100, 0, 1000, 100, true, 70, 30, 334},
        {"runs out past the period's end", 10, 100, 0, 1000, 100, true, 90, 10, std::nullopt},
        {"runs out a second before the end", 10, 100, 0, 1001, 100, true, 90, 10, 1000},
        {"a counter equal to its quota has nothing left", 100, 100, 0, 1000, 100, true, 0, 100, std::nullopt},
        {"over the quota", 150, 100, 0, 1000, 100, true, 0, 150, std::nullopt},
        {"at the period's first second", 10, 100, 500, 1000, 500, true, 90, 10, std::nullopt},
        {"a period without end", 50, 100, 0, bwd::kNever, 1000, true, 50, 50, 2000},
        {"quotas near 2^64 do not overflow", 1ull << 62, UINT64_MAX, 0, bwd::kNever, 1000, true,
         UINT64_MAX - (1ull << 62), 100.0 * double(1ull << 62) / double(UINT64_MAX), 4000},
        {"a month's quota", 40 * GiB, 50 * GiB, 0, 30 * 86400, 20 * 86400, true, 10 * GiB, 80, 25 * 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = bwd::outlook(c.used, c.quota, c.start, c.end, c.now);
        ASSERT_EQ(o.has_value(), c.has);
        if (!o) continue;
        EXPECT_EQ(o->quota, *c.quota);
        EXPECT_EQ(o->left, c.left);
        EXPECT_NEAR(o->percent, c.percent, 1e-9);
        EXPECT_EQ(o->runs_out, c.runs_out);
    }
}

TEST(QuotaOutlook, EarliestOfTheDirections) {
    auto down = bwd::outlook(25, 100, 0, 1000, 100);  // 400
    auto up = bwd::outlook(50, 100, 0, 1000, 100);    // 200
    auto none = bwd::outlook(0, 100, 0, 1000, 100);
    EXPECT_EQ(bwd::earliest(down, up), 200);
    EXPECT_EQ(bwd::earliest(down, std::nullopt), 400);
    EXPECT_EQ(bwd::earliest(none, up), 200);
    EXPECT_EQ(bwd::earliest(none, std::nullopt), std::nullopt);
}

}  // namespace
