// Each client's rate over the last sample, against known traffic on the
// user-space kernel and the simulated clock.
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

}  // namespace
