// Quota warnings on the user-space kernel with the simulated clock: each
// percent told once per period and client, in the database and the log,
// across reloads that move the quota and a restarted daemon; a new period
// tells them afresh; an over-quota event tells what a sample had not.
#include "daemon_fixture.h"

namespace {

using bwtest::DaemonTest;

std::string rule(const std::string& down) {
    return "[period]\nkind = \"daily\"\n[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"" + down +
           "\"\nwarn = [90, 80]\n";
}

struct Thresholds : DaemonTest {
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines)
            if (l.text.starts_with("quota warning ")) out.push_back(l.text);
        return out;
    }
    std::vector<int> told(int64_t period) {
        std::vector<int> out;
        for (auto [client, percent] : reader()->warnings(period)) out.push_back(percent);
        return out;
    }
};

TEST_F(Thresholds, EachPercentOncePerPeriodAcrossReloadsAndRestarts) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    bwd::daemon& d = start(config(rule("10K")));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 7 * 1024);
    at(host::clock_now() + 60);
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "70 %";
    download("192.168.1.5", 1024);
    at(host::clock_now() + 60);
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "quota warning 192.168.1.5 02:00:00:00:00:05: 80 % of the download quota "
                              "(8.0 KiB of 10.0 KiB)"});
    download("192.168.1.5", 1536);
    at(host::clock_now() + 60);
    ASSERT_EQ(warnings().size(), 2u) << log.text();
    EXPECT_EQ(warnings()[1],
              "quota warning 192.168.1.5 02:00:00:00:00:05: 90 % of the download quota (9.5 KiB of 10.0 KiB)");
    const int64_t day1 = d.current_period()->id;
    EXPECT_EQ(told(day1), (std::vector<int>{80, 90}));

    // A raised quota (47 %) and the old one back: nothing told again.
    d.reload(config(rule("20K")));
    at(host::clock_now() + 60);
    d.reload(config(rule("10K")));
    at(host::clock_now() + 60);
    // Nor by a daemon started anew on the same database.
    daemon.reset();
    start(config(rule("10K")));
    at(host::clock_now() + 60);
    EXPECT_EQ(warnings().size(), 2u) << log.text();

    // The next day starts with none told.
    at(tz::at("2024-06-15 00:00 +0000") + 5);
    const int64_t day2 = daemon->current_period()->id;
    ASSERT_NE(day2, day1);
    download("192.168.1.5", 8 * 1024 + 100);
    at(host::clock_now() + 60);
    ASSERT_EQ(warnings().size(), 3u) << log.text();
    EXPECT_TRUE(warnings()[2].starts_with("quota warning 192.168.1.5 02:00:00:00:00:05: 80 % ")) << warnings()[2];
    EXPECT_EQ(told(day2), std::vector<int>{80});
    EXPECT_EQ(told(day1), (std::vector<int>{80, 90}));
}

TEST_F(Thresholds, AnOverQuotaEventTellsThePercentsPassedBetweenSamples) {
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    bwd::daemon& d = start(config(rule("10K")));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 7 * 1024);
    at(host::clock_now() + 60);
    download("192.168.1.5", 4 * 1024);  // 110 %, before the next sample
    d.handle_events();
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "quota warning 192.168.1.5 02:00:00:00:00:05: 80 % of a quota (over quota)",
                              "quota warning 192.168.1.5 02:00:00:00:00:05: 90 % of a quota (over quota)"}))
        << log.text();
    at(host::clock_now() + 60);
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(told(d.current_period()->id), (std::vector<int>{80, 90}));
}

}  // namespace
