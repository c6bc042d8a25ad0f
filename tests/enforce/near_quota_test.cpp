// Which clients near a quota keep to the slow path: readings of the fast
// paths' credits in sequence against the module's records.
#include <gtest/gtest.h>

#include "tools/bwd/enforce/near_quota.h"

namespace {

using namespace bwd::enforce;

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }

manager::record_state record(const char* a, uint64_t down, uint64_t down_limit, uint64_t up = 0,
                             uint64_t up_limit = 0, bool over = false) {
    manager::record_state r;
    r.ip = ip(a);
    r.down_bytes = down;
    r.down_limit = down_limit;
    r.up_bytes = up;
    r.up_limit = up_limit;
    r.over_quota = over;
    return r;
}

std::vector<std::string> names(const std::vector<manager::ipv4>& ips) {
    std::vector<std::string> out;
    for (const auto& i : ips) out.push_back(manager::format_ipv4(i));
    return out;
}

using V = std::vector<std::string>;
constexpr uint64_t M = 1000000;

TEST(NearQuota, IdleFastPathsPinNobody) {
    near_quota n;
    EXPECT_FALSE(n.watching());
    n.observe({}, 1);
    EXPECT_FALSE(n.watching());
    EXPECT_TRUE(n.decide({record("192.168.1.5", 999, 1000)}).empty());
}

TEST(NearQuota, PinsWithinTwiceThePeakAndLetsGoPastFourTimes) {
    near_quota n;
    // One client's transfer of 20 MB down, half in each of two readings.
    n.observe({{ip("192.168.1.9"), {0, 10 * M}}}, 1);
    n.observe({{ip("192.168.1.9"), {0, 10 * M}}, {ip("192.168.1.8"), {3 * M, 0}}}, 1);
    EXPECT_NEAR(n.peak(), 20 * M, 0.3 * M);
    EXPECT_NEAR(n.lead(), 40 * M, 0.5 * M);
    ASSERT_TRUE(n.watching());
    n.observe({}, 0);  // the lead stays 40 MB from here on
    struct {
        const char* what;
        std::vector<manager::record_state> records;
        V pinned, released;
    } steps[] = {
        {"40 MB left is the lead: not yet",
         {record("192.168.1.5", 60 * M, 100 * M), record("192.168.1.6", 0, 0, 0, 0)},
         {},
         {}},
        {"less, down or up, from any client: pinned",
         {record("192.168.1.5", 61 * M, 100 * M), record("192.168.1.6", 0, 0, 990 * M, 1000 * M),
          record("192.168.1.7", 0, 100 * M)},
         {"192.168.1.5", "192.168.1.6"},
         {}},
        {"up to twice the lead left it stays",
         {record("192.168.1.5", 21 * M, 100 * M), record("192.168.1.6", 0, 0, 990 * M, 1000 * M)},
         {},
         {}},
        {"more (a larger quota): let go; over quota: the hold takes over",
         {record("192.168.1.5", 21 * M, 200 * M), record("192.168.1.6", 0, 0, 1000 * M + 1, 1000 * M, true)},
         {},
         {"192.168.1.5", "192.168.1.6"}},
        {"a record without a quota, a device record: never",
         {record("192.168.1.5", 10 * M, 0), record("0.0.0.0", 99, 100)},
         {},
         {}},
    };
    for (const auto& s : steps) {
        near_quota::change c = n.decide(s.records);
        EXPECT_EQ(names(c.pinned), s.pinned) << s.what;
        EXPECT_EQ(names(c.released), s.released) << s.what;
    }
    EXPECT_TRUE(n.pinned().empty());
}

TEST(NearQuota, ThePeakHalvesEachMinuteAndAFasterReadingRaisesIt) {
    near_quota n;
    n.observe({{ip("192.168.1.9"), {8 * M, 0}}}, 1);
    n.observe({}, 60);
    EXPECT_NEAR(n.peak(), 4 * M, 1);
    // Two readings of one client in a row, not two clients' readings.
    n.observe({{ip("192.168.1.8"), {0, 3 * M}}}, 0);
    n.observe({{ip("192.168.1.7"), {0, 3 * M}}}, 0);
    EXPECT_NEAR(n.peak(), 4 * M, 1);
    n.observe({{ip("192.168.1.7"), {0, 6 * M}}}, 0);
    EXPECT_NEAR(n.peak(), 9 * M, 1);
    // Idle for long: nobody is near any more, and records need no reading.
    for (int i = 0; i < 20; ++i) n.observe({}, 60);
    EXPECT_EQ(n.peak(), 0);
    EXPECT_FALSE(n.watching());
}

}  // namespace
