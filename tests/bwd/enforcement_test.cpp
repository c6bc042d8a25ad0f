// Over-quota actions end to end: the daemon on the user-space kernel (its
// events, releases, rollovers, restarts and reloads) driving the real
// nftables in a network namespace of the test's own.  Whether the table's
// rules drop and throttle real packets is the VM test's part.
#include <poll.h>

#include "daemon_fixture.h"
#include "enforce/nft_sets.h"
#include "tools/bwd/services.h"
#include "tools/manager/session.h"

namespace {

using S = std::set<std::string>;

constexpr char kRules[] =
    "[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"10K\"\naction = \"block\"\n"
    "[[rule]]\nip = \"192.168.1.6\"\nup = \"none\"\ndown = \"10K\"\naction = \"throttle 1 Mbit/s\"\n"
    "[[rule]]\nip = \"192.168.1.7\"\nup = \"none\"\ndown = \"10K\"\n";  // notify
constexpr char kMac5[] = "02:00:00:00:00:05";

// Stands in for an nftables that refuses everything: the real one cannot be
// made to.
struct refusing_nft : bwd::enforce::nft_runner {
    bwd::enforce::nft_result run(const std::string&) override {
        return {false, "", "Error: Could not process rule: No buffer space available"};
    }
};

struct Enforcement : bwtest::DaemonTest {
    std::unique_ptr<bwd::services> extras;

    void SetUp() override {
        bwtest::DaemonTest::SetUp();
        if (std::string why = nft_sets::own_namespace(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        extras.reset();
        bwtest::DaemonTest::TearDown();
    }

    bwd::daemon& run(const std::string& rest, std::unique_ptr<bwd::enforce::nft_runner> nft = nullptr) {
        return run(config(rest), std::move(nft));
    }
    bwd::daemon& run(const bwd::config& c, std::unique_ptr<bwd::enforce::nft_runner> nft = nullptr) {
        extras.reset();
        daemon.reset();
        bwd::environment env = environment();
        daemon = std::make_unique<bwd::daemon>(c, env);
        extras = std::make_unique<bwd::services>(*daemon, log, nft ? std::move(nft) : bwd::enforce::open_libnftables());
        daemon->start();
        extras->begin();
        return *daemon;
    }
    // The daemon stops as at SIGTERM.
    void stop() {
        daemon->stop();
        extras->shutdown();
        extras.reset();
        daemon.reset();
    }
    void over_quota(const std::string& ip, const std::string& mac) {
        upload(ip, mac, 100);
        download(ip, 10 * 1024 + 1);
        daemon->handle_events();
    }
    static S set(const std::string& name) { return nft_sets::elements("bandwidth", name); }
    bool logged(const std::string& text) const { return log.text().find(text) != std::string::npos; }
};

TEST_F(Enforcement, EachRuleItsAction) {
    run(kRules);
    EXPECT_EQ(set("block_ip"), S{});
    over_quota("192.168.1.5", kMac5);
    over_quota("192.168.1.6", "02:00:00:00:00:06");
    over_quota("192.168.1.7", "02:00:00:00:00:07");
    over_quota("192.168.1.8", "02:00:00:00:00:08");  // no rule: no quota, never over
    EXPECT_EQ(set("block_ip"), S{"192.168.1.5"});
    EXPECT_EQ(set("block_mac"), S{kMac5});
    EXPECT_EQ(set("throttle0_ip"), S{"192.168.1.6"});
    EXPECT_EQ(set("throttle0_mac"), S{"02:00:00:00:00:06"});
    EXPECT_EQ(events_of("192.168.1.7", bwd::event_kind::over_quota).size(), 1u);  // notify: recorded only
    auto bucket = bwd::enforce::open_libnftables()->run("list limit inet bandwidth throttle0_m020000000006_down");
    EXPECT_NE(bucket.output.find("rate over 125000 bytes/second"), std::string::npos) << bucket.output;
    EXPECT_FALSE(logged("nftables")) << log.text();
}

// A guest network's default throttles its clients over quota; the home
// network has none, and a guest's own rule overrides the default.
TEST_F(Enforcement, AGuestNetworksDefaultHoldsItsClientsOnly) {
    run(home_and_guest("throttle 1 Mbit/s", "[[rule]]\nip = \"192.168.2.50\"\nup = \"none\"\ndown = \"none\"\n"));
    over_quota("192.168.2.9", "02:00:00:00:02:09");
    over_quota("192.168.2.10", "02:00:00:00:02:0a");
    over_quota("192.168.2.50", "02:00:00:00:02:32");  // its own rule: no quota
    over_quota("192.168.1.9", "02:00:00:00:01:09");   // home: no rule at all
    EXPECT_EQ(set("throttle0_ip"), (S{"192.168.2.10", "192.168.2.9"}));
    EXPECT_EQ(set("block_ip"), S{});
    EXPECT_FALSE(logged("nftables")) << log.text();
}

TEST_F(Enforcement, ReleaseAndRolloverLetGo) {
    tz::set("UTC");
    const int64_t midnight = 1718496000;  // 2024-06-16 00:00 UTC
    host::clock_set(midnight - 3 * 3600);
    run(std::string("[period]\nkind = \"daily\"\n") + kRules);
    over_quota("192.168.1.5", kMac5);
    over_quota("192.168.1.6", "02:00:00:00:00:06");
    ASSERT_EQ(set("block_ip"), S{"192.168.1.5"});

    // 192.168.1.5 idle past the module's limit; 192.168.1.6 goes on.
    at(host::clock_now() + 700);
    download("192.168.1.6", 100);
    at(host::clock_now() + 700);
    download("192.168.1.6", 100);  // the packet that runs the sweep
    daemon->handle_events();
    ASSERT_EQ(events_of("192.168.1.5", bwd::event_kind::release).size(), 1u) << log.text();
    EXPECT_EQ(set("block_ip"), S{});
    EXPECT_EQ(set("block_mac"), S{});
    EXPECT_EQ(set("throttle0_ip"), S{"192.168.1.6"});

    at(midnight);
    EXPECT_EQ(daemon->current_period()->start, midnight);
    EXPECT_EQ(set("throttle0_ip"), S{});
    EXPECT_EQ(set("throttle0_mac"), S{});
}

TEST_F(Enforcement, AResetOfEveryCounterLetsGoAtTheNextSample) {
    run(kRules);
    over_quota("192.168.1.5", kMac5);
    ASSERT_EQ(set("block_ip"), S{"192.168.1.5"});
    // bwctl reset: the module zeroes every counter and clears every mark,
    // with no event.
    manager::session(manager::open_host_netlink()).reset_counters();
    at(host::clock_now() + 60);
    EXPECT_EQ(set("block_ip"), S{});
    auto released = events_of("192.168.1.5", bwd::event_kind::release);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].missed);
    EXPECT_FALSE(usage_of(daemon->current_period()->id, "192.168.1.5").over_quota);
}

TEST_F(Enforcement, ARestartKeepsTheHeldAndLaysTheTableFromTheMarks) {
    run(kRules);
    over_quota("192.168.1.5", kMac5);
    stop();
    // No daemon: the client stays held.
    EXPECT_EQ(set("block_ip"), S{"192.168.1.5"});

    // A client goes over quota while no daemon listens; the module marks it.
    upload("192.168.1.6", "02:00:00:00:00:06", 100);
    download("192.168.1.6", 10 * 1024 + 1);
    host::clock_step(30);
    run(kRules);
    EXPECT_EQ(set("block_ip"), S{"192.168.1.5"});
    EXPECT_EQ(set("throttle0_ip"), S{"192.168.1.6"});
    EXPECT_EQ(events_of("192.168.1.6", bwd::event_kind::over_quota).size(), 1u);

    // Told to, a stopping daemon takes its table away.
    run(std::string(kRules) + "[enforce]\nremove_on_exit = true\n");
    stop();
    EXPECT_FALSE(nft_sets::table_exists("inet bandwidth"));
}

TEST_F(Enforcement, AReloadGivesTheHeldTheirNewAction) {
    run(kRules);
    over_quota("192.168.1.5", kMac5);
    ASSERT_EQ(set("block_ip"), S{"192.168.1.5"});
    std::string changed = kRules;
    changed.replace(changed.find("action = \"block\""), 16, "action = \"throttle 512 kbit/s\"");
    daemon->reload(config(changed + "[enforce]\ntable = \"bw_renamed\"\n"));
    EXPECT_FALSE(nft_sets::table_exists("inet bandwidth"));
    EXPECT_EQ(nft_sets::elements("bw_renamed", "block_ip"), S{});
    // Rates in order of first use: 512 kbit/s, then 1 Mbit/s.
    EXPECT_EQ(nft_sets::elements("bw_renamed", "throttle0_ip"), S{"192.168.1.5"});
    EXPECT_EQ(nft_sets::elements("bw_renamed", "throttle1_ip"), S{});
}

TEST_F(Enforcement, RulesThatOnlyNotifyNeedNoTable) {
    const std::string notify_only = "[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"10K\"\n";
    run(notify_only);
    over_quota("192.168.1.5", kMac5);
    EXPECT_FALSE(nft_sets::table_exists("inet bandwidth"));
    EXPECT_TRUE(extras->board().current()->enforcement_in_step);
    run(kRules);
    ASSERT_EQ(set("block_ip"), S{"192.168.1.5"});
    run(notify_only);  // the table left from before goes
    EXPECT_FALSE(nft_sets::table_exists("inet bandwidth"));
    EXPECT_FALSE(logged("nftables")) << log.text();
}

TEST_F(Enforcement, ARefusingNftablesIsLoggedAndCountingGoesOn) {
    bwd::daemon& d = run(kRules, std::make_unique<refusing_nft>());
    over_quota("192.168.1.5", kMac5);
    at(host::clock_now() + 60);
    at(host::clock_now() + 60);
    EXPECT_TRUE(logged("<3>nftables: cannot lay out table inet bandwidth: Error: Could not process rule: No buffer "
                       "space available; counting goes on, enforcement will be retried"))
        << log.text();
    // Said once, however often it is retried.
    EXPECT_EQ(log.text().find("cannot lay out"), log.text().rfind("cannot lay out"));
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 10u * 1024 + 1);
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 1u);
    EXPECT_FALSE(extras->board().current()->enforcement_in_step);
}

TEST_F(Enforcement, TheRulesetsNotificationsAreForTheLoopToWaitOnAndAreReadWhenTheyCome) {
    run(kRules);
    const int fd = extras->ruleset_fd();
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    // Its own table's lay-out was told; what the loop does with it leaves
    // the table as it is.
    EXPECT_TRUE(readable());
    extras->ruleset_changed();
    EXPECT_FALSE(readable());
    auto nft = bwd::enforce::open_libnftables();
    ASSERT_TRUE(nft->run("table inet filter {}\ndelete table inet filter\n").ok);
    EXPECT_TRUE(readable());
    extras->ruleset_changed();
    EXPECT_FALSE(readable());
    over_quota("192.168.1.5", kMac5);
    EXPECT_EQ(set("block_ip"), S{"192.168.1.5"});
}

}  // namespace
