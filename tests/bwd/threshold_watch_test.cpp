// When a counter has reached a warn percent of its quota: exactly at the
// boundary, for quotas up to 2^64 - 1, in either direction; told once.
#include <gtest/gtest.h>

#include "tools/bwd/config.h"
#include "tools/bwd/thresholds.h"

namespace {

struct reach_case {
    uint64_t used;
    std::optional<uint64_t> quota;
    bool reached;
};

std::shared_ptr<const bwd::client> client_of(int64_t id, uint64_t down, std::optional<uint64_t> down_quota,
                                             uint64_t up = 0, std::optional<uint64_t> up_quota = {}) {
    auto c = std::make_shared<bwd::client>();
    c->db_id = id;
    c->stored = true;
    c->rule = 0;
    c->ip_text = "192.168.1." + std::to_string(id);
    c->down_bytes = down;
    c->down_quota = down_quota;
    c->up_bytes = up;
    c->up_quota = up_quota;
    return c;
}

bwd::snapshot snapshot_of(std::vector<std::shared_ptr<const bwd::client>> clients) {
    auto cfg = std::make_shared<bwd::config>();
    cfg->warn = {{80}};
    bwd::snapshot s;
    s.cfg = cfg;
    s.clients = std::move(clients);
    return s;
}

TEST(ThresholdWatch, ReachedExactlyAtTheBoundary) {
    const reach_case cases[] = {
        {80, 100, true},         {79, 100, false},
        {8, 10, true},           {7, 10, false},
        {1, 1, true},            {0, 1, false},  // 80 % of one byte is reached by the byte
        {14757395258967641292ull, UINT64_MAX, true},
        {14757395258967641291ull, UINT64_MAX, false},
        {UINT64_MAX, std::nullopt, false},  // no quota
        {UINT64_MAX, 0, false},             // 0: none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.used));
        bwd::threshold_watch w;
        w.start_period(1, {});
        auto got = w.check(snapshot_of({client_of(5, c.used, c.quota)}));
        EXPECT_EQ(got.size(), c.reached ? 1u : 0u);
        // Upload alike.
        bwd::threshold_watch u;
        u.start_period(1, {});
        auto up = u.check(snapshot_of({client_of(5, 0, std::nullopt, c.used, c.quota)}));
        ASSERT_EQ(up.size(), c.reached ? 1u : 0u);
        if (c.reached) EXPECT_TRUE(up[0].up);
    }
}

TEST(ThresholdWatch, ToldOnceAndWhatTheDatabaseHolds) {
    bwd::threshold_watch w;
    w.start_period(1, {{6, 80}});  // told before a restart
    auto s = snapshot_of({client_of(5, 90, 100), client_of(6, 90, 100)});
    auto first = w.check(s);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].client, 5);
    EXPECT_EQ(crossing_line(first[0]), "quota warning 192.168.1.5 : 80 % of the download quota (90 B of 100 B)");
    EXPECT_TRUE(w.check(s).empty());
    w.start_period(2, {});  // a new period
    EXPECT_EQ(w.check(s).size(), 2u);
}

}  // namespace
