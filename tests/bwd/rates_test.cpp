// Each client's rates over the last sample and over the short windows of
// the rate tick, against known traffic on the user-space kernel and the
// simulated clock.
#include "daemon_fixture.h"

namespace {

using bwtest::DaemonTest;

TEST_F(DaemonTest, RatesOverTheLastSample) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    bwd::daemon& d = start(config("[[rule]]\nip = \"192.168.1.5\"\nup = \"1G\"\ndown = \"1G\"\n"));
    const int64_t t0 = host::clock_now();
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    at(t0 + 60);
    auto rate = [&](const char* what) {
        const bwd::client* c = d.current()->find(bwd::client_key::of(*manager::parse_ipv4("192.168.1.5")));
        if (!c) return -1.0;
        return std::string(what) == "down" ? c->down_rate : c->up_rate;
    };
    EXPECT_EQ(rate("down"), 0.0) << "one sample: no rate yet";
    // 60,000 B down and 6,000 up in the next 60 s.
    download("192.168.1.5", 60000);
    upload("192.168.1.5", "02:00:00:00:00:05", 6000);
    at(t0 + 120);
    EXPECT_DOUBLE_EQ(rate("down"), 1000.0);
    EXPECT_DOUBLE_EQ(rate("up"), 100.0);
    // 30 s later, 3,000 B more down.
    download("192.168.1.5", 3000);
    host::clock_set(t0 + 150);
    d.tick();
    at(t0 + 180);
    EXPECT_DOUBLE_EQ(rate("down"), 3000.0 / 60);
    EXPECT_EQ(rate("up"), 0.0);
    // Still: no rate.
    at(t0 + 240);
    EXPECT_EQ(rate("down"), 0.0);
}

// The rate tick reads the module every rate_interval seconds between
// samples: the last 10 s and the last minute follow the traffic, the
// database is not written and the sample's cadence is its own.
TEST_F(DaemonTest, RatesOverShortWindows) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    bwd::daemon& d = start(config("rate_interval = 5\n[[rule]]\nip = \"192.168.1.5\"\nup = \"1G\"\ndown = \"1G\"\n"));
    const int64_t t0 = host::clock_now();
    const bwd::client_key key = bwd::client_key::of(*manager::parse_ipv4("192.168.1.5"));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    at(t0 + 60);  // the sample that adds the client
    const int64_t period = d.current_period()->id;
    const bwd::usage_row sampled = usage_of(period, "192.168.1.5");
    // Every 5 s the loop's work; `per_second` bytes down in each second of it.
    int64_t t = t0 + 60;
    auto seconds = [&](int n, uint64_t per_second) {
        for (int i = 0; i < n; i += 5) {
            download("192.168.1.5", per_second * 5);
            t += 5;
            at(t);
            EXPECT_EQ(d.next_deadline(), t + 5) << "the next rate tick at " << t;
        }
    };
    auto now = [&] { return *d.current()->find(key); };
    seconds(55, 1000);  // up to the second before the next sample
    EXPECT_EQ(now().recent, (bwd::rate{0, 1000}));
    EXPECT_EQ(now().minute, (bwd::rate{0, 1000})) << "55 s of readings";
    EXPECT_EQ(d.current()->rates_time, t);
    EXPECT_EQ(d.current()->time, t0 + 60) << "the usage is the sample's";
    EXPECT_EQ(now().down_bytes, sampled.down_bytes) << "between samples the usage is the sample's";
    EXPECT_EQ(usage_of(period, "192.168.1.5").down_bytes, sampled.down_bytes) << "no reading is written";
    // 10 s at 4000 B/s, the sample among them.
    seconds(10, 4000);
    EXPECT_EQ(now().recent, (bwd::rate{0, 4000}));
    EXPECT_EQ(now().minute, (bwd::rate{0, (50 * 1000 + 10 * 4000) / 60.0}));
    EXPECT_EQ(usage_of(period, "192.168.1.5").down_bytes, sampled.down_bytes + 55 * 1000 + 5 * 4000)
        << "the sample at " << t0 + 120 << " committed";
    EXPECT_EQ(now().down_rate, (55 * 1000 + 5 * 4000) / 60.0) << "the sample's own rate";
    // Still for 10 s: nothing now, the minute's traffic still in its window.
    seconds(10, 0);
    EXPECT_EQ(now().recent, (bwd::rate{}));
    EXPECT_EQ(now().minute, (bwd::rate{0, (40 * 1000 + 10 * 4000) / 60.0}));
    seconds(55, 0);
    EXPECT_EQ(now().minute, (bwd::rate{}));
    // A sample reads the rates too.
    at(t0 + 240);
    EXPECT_EQ(d.current()->time, t0 + 240);
    EXPECT_EQ(d.current()->rates_time, t0 + 240);
}

TEST_F(DaemonTest, NoRateTickWhenOff) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    bwd::daemon& d = start(config("rate_interval = 0\n"));
    const int64_t t0 = host::clock_now();
    EXPECT_EQ(d.next_deadline(), t0 + 60);
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    at(t0 + 60);
    download("192.168.1.5", 6000);
    at(t0 + 120);
    const bwd::client* c = d.current()->find(bwd::client_key::of(*manager::parse_ipv4("192.168.1.5")));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->down_rate, 100.0);
    EXPECT_EQ(c->recent, (bwd::rate{}));
    EXPECT_EQ(c->minute, (bwd::rate{}));
    EXPECT_EQ(d.current()->rates_time, 0);
}

TEST(RateRing, Windows) {
    struct reading {
        int64_t time;
        uint64_t up, down;
    };
    struct want {
        const char* what;
        std::vector<reading> readings;
        bwd::rate recent, minute;
        size_t kept;
    };
    const want cases[] = {
        {"one reading", {{100, 5, 5}}, {}, {}, 1},
        {"a reading of the same second replaces the one before", {{100, 0, 0}, {110, 10, 20}, {110, 20, 40}}, {2, 4}, {2, 4}, 2},
        {"counts that went down start again", {{100, 0, 0}, {105, 5000, 5000}, {110, 10, 10}}, {}, {}, 1},
        {"a clock that went back starts again", {{100, 0, 0}, {105, 5, 5}, {90, 6, 6}}, {}, {}, 1},
        {"still counts keep the latest reading", {{100, 7, 7}, {105, 7, 7}, {110, 7, 7}}, {}, {}, 1},
        {"moving after standing still", {{100, 7, 7}, {105, 7, 7}, {110, 57, 7}}, {10, 0}, {10, 0}, 2},
        // Ticks that come late: the newest reading at least 10 s old.
        {"late ticks", {{0, 0, 0}, {5, 50, 0}, {11, 110, 0}, {16, 160, 0}}, {10, 0}, {10, 0}, 4},
        // A minute and more: the reading of 60 s before starts the minute,
        // those before it go.
        {"past a minute",
         {{0, 0, 0}, {20, 0, 200}, {40, 0, 400}, {60, 0, 600}, {80, 0, 1400}, {90, 0, 1900}},
         {0, 50},
         {0, 1700.0 / 70},
         5},
    };
    for (const auto& c : cases) {
        bwd::rate_ring ring;
        for (const auto& r : c.readings) ring.add(r.time, r.up, r.down);
        EXPECT_EQ(ring.over(bwd::kRecentWindow), c.recent) << c.what;
        EXPECT_EQ(ring.over(bwd::kMinuteWindow), c.minute) << c.what;
        EXPECT_EQ(ring.size(), c.kept) << c.what;
    }
}

}  // namespace
