// The daemon's core driven on the user-space kernel: configuration applied,
// events recorded, usage that lasts across a killed daemon and a reloaded
// module, an overflowed event socket, and a changed configuration.
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>

#include "daemon_fixture.h"
#include "tools/manager/error.h"
#include "tools/manager/session.h"

namespace {

using bwtest::DaemonTest;

constexpr char kQuota10K[] = "[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"10K\"\n";

manager::module_state module_state() { return manager::session(manager::open_host_netlink()).state(); }

bool log_has(const bwd::memory_logger& log, bwd::priority p, const std::string& text) {
    for (const auto& l : log.lines)
        if (l.level == p && l.text.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(DaemonTest, StartAppliesTheConfigurationAndRecordsEvents) {
    bwd::daemon& d = start(config(kQuota10K));
    manager::module_state st = module_state();
    ASSERT_TRUE(st.lan);
    EXPECT_EQ(manager::format_ipv4(st.lan->network), "192.168.1.0");
    EXPECT_TRUE(st.started);
    EXPECT_EQ(st.rules, 1u);

    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 10 * 1024 + 1);
    d.handle_events();
    auto over = events_of("192.168.1.5", bwd::event_kind::over_quota);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].mac, "02:00:00:00:00:05");
    EXPECT_EQ(over[0].module_id, 10u);
    EXPECT_EQ(over[0].time, host::clock_now());
    EXPECT_FALSE(over[0].missed);
    EXPECT_TRUE(log_has(log, bwd::priority::notice, "over-quota 192.168.1.5 02:00:00:00:00:05 id 10"))
        << log.text();

    // Idle for more than 1200 s, then any packet runs the module's sweep.
    at(host::clock_now() + 1300);
    upload("192.168.1.7", "02:00:00:00:00:07", 100);
    d.handle_events();
    ASSERT_EQ(events_of("192.168.1.5", bwd::event_kind::release).size(), 1u);
    EXPECT_TRUE(log_has(log, bwd::priority::notice, "release 192.168.1.5 02:00:00:00:00:05 id 10"));

    at(host::clock_now() + 60);
    bwd::usage_row u = usage_of(d.current_period()->id, "192.168.1.5");
    EXPECT_EQ(u.up_bytes, 100u);
    EXPECT_EQ(u.down_bytes, 10u * 1024 + 1);
    EXPECT_EQ(u.over_quota_events, 1);
    EXPECT_FALSE(u.over_quota);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.7").up_bytes, 100u);
}

TEST_F(DaemonTest, Ipv6OnCountsADualStackDeviceIntoItsStoredUsage) {
    // The loopback interface stands for the LAN's: the user-space kernel
    // hands the hook whatever index a packet names.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    bwd::daemon& d = start(config("ipv6 = true\nipv6_lan = \"lo\"\n" + std::string(kQuota10K)));
    EXPECT_EQ(module_state().ipv6_lan, lo);
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    host::forward(host::ipv6_frame("2001:db8:1::5", "2001:db8:ff::1", 1000, "02:00:00:00:00:05", int(lo), 9));
    host::forward(host::ipv6_frame("2001:db8:ff::1", "2001:db8:1::5", 1200, "02:aa:00:00:00:01", 9, int(lo)));
    at(host::clock_now() + 60);
    bwd::usage_row u = usage_of(d.current_period()->id, "192.168.1.5");
    EXPECT_EQ(u.up_bytes, 1100u);
    EXPECT_EQ(u.down_bytes, 1200u);

    // Not a network interface: IPv4 is counted as ever, IPv6 not at all.
    daemon.reset();
    host::module_unload();
    host::module_load();
    start(config("ipv6 = true\nipv6_lan = \"no-such-if0\"\n"));
    EXPECT_EQ(module_state().ipv6_lan, 0u);
    EXPECT_TRUE(module_state().started);
    EXPECT_TRUE(log_has(log, bwd::priority::warning, "ipv6_lan \"no-such-if0\" is not a network interface here"))
        << log.text();
}

// A name file that is no regular file is a warning, once, and names no
// client; the daemon goes on.
TEST_F(DaemonTest, ANameFileThatIsNoRegularFileIsAWarning) {
    const std::string fifo = dir.file("leases");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start(config("[names]\nethers = []\ndnsmasq = \"" + fifo + "\"\nodhcpd = []\n"));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    at(host::clock_now() + 60);
    size_t warned = 0;
    for (const auto& l : log.lines)
        if (l.text == "names: " + fifo + ": a FIFO, not a regular file; it names no client") ++warned;
    EXPECT_EQ(warned, 1u) << log.text();
}

TEST_F(DaemonTest, AMissingModuleIsAClearError) {
    host::module_unload();
    loaded = false;
    try {
        start(config(""));
        FAIL() << "started without the module";
    } catch (const manager::error& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "module not loaded (no generic netlink family \"bandwidth\")");
    }
}

TEST_F(DaemonTest, KilledDaemonRestartsWhereTheModuleCounts) {
    start(config(kQuota10K));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 4000);
    at(host::clock_now() + 60);
    download("192.168.1.5", 5000);  // not yet committed when the daemon dies
    daemon.reset();                 // as SIGKILL: no last sample

    host::clock_step(30);
    bwd::daemon& d = start(config(kQuota10K));
    EXPECT_EQ(module_state().rules, 1u) << "the module was set up again";
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 9000u);
    // The module still holds its usage: 10 KiB in all go over quota.
    download("192.168.1.5", 10 * 1024 - 9000);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 0u);
    download("192.168.1.5", 20);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 1u);
}

// Two hours of commits a minute apart at 200 clients, through the
// database's deltas and the folds of them into its rows: a power cut (the
// daemon and the module's counters gone, the module loaded afresh) loses
// only the traffic after the last commit, and what `bwctl usage` showed
// before the cut is what the daemon gives back to the module.
TEST_F(DaemonTest, APowerCutLosesOnlyWhatFollowedTheLastCommit) {
    tz::set("UTC");
    host::clock_set(tz::at("2024-06-14 10:00 +0000"));
    start(config(""));
    constexpr int kClients = 200;
    auto ip = [](int i) { return "192.168.1." + std::to_string(10 + i); };
    auto mac = [](int i) {
        char m[18];
        std::snprintf(m, sizeof m, "02:00:00:00:01:%02x", i);
        return std::string(m);
    };
    std::map<std::string, std::pair<uint64_t, uint64_t>> sent;  // address: up, down
    for (int minute = 1; minute <= 130; ++minute) {
        for (int i = 0; i < kClients; ++i) {
            if ((i + minute) % 3 == 0) continue;  // not every client every minute
            const uint64_t up = 20 + uint64_t(i * 37 + minute) % 900, down = 20 + uint64_t(i * 101 + minute * 7) % 3000;
            upload(ip(i), mac(i), up);
            download(ip(i), down);
            sent[ip(i)].first += up;
            sent[ip(i)].second += down;
        }
        at(host::clock_now() + 60);
    }
    auto check = [&](const std::vector<bwd::usage_row>& rows, const char* when) {
        ASSERT_EQ(rows.size(), size_t(kClients)) << when;
        for (const auto& u : rows) {
            EXPECT_EQ(u.up_bytes, sent[u.ip].first) << u.ip << ", " << when;
            EXPECT_EQ(u.down_bytes, sent[u.ip].second) << u.ip << ", " << when;
        }
    };
    check(reader()->usage(daemon->current_period()->id), "shown before the cut");
    upload(ip(0), mac(0), 500);  // after the last commit: lost with the power
    daemon.reset();
    host::module_unload();
    ASSERT_EQ(host::module_load(), 0);
    host::clock_step(120);
    bwd::daemon& d = start(config(""));
    check(reader()->usage(d.current_period()->id), "after the cut");
    // The module counts on from what was committed.
    ASSERT_EQ(d.current()->clients.size(), size_t(kClients));
    for (const auto& c : d.current()->clients) {
        EXPECT_EQ(c->up_bytes, sent[c->ip_text].first) << c->ip_text;
        EXPECT_EQ(c->down_bytes, sent[c->ip_text].second) << c->ip_text;
    }
}

TEST_F(DaemonTest, ReloadedModuleGetsItsUsageBack) {
    bwd::daemon& d = start(config(kQuota10K));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 9 * 1024);
    at(host::clock_now() + 60);
    const uint64_t first = module_state().instance;

    host::module_unload();
    ASSERT_EQ(host::module_load(), 0);
    ASSERT_NE(module_state().instance, first);
    at(host::clock_now() + 60);  // the module is found gone, or new
    at(host::clock_now() + 60);
    ASSERT_TRUE(d.connected()) << log.text();
    manager::module_state st = module_state();
    EXPECT_TRUE(st.started);
    EXPECT_EQ(st.rules, 1u);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 9u * 1024);
    EXPECT_EQ(events_of("", bwd::event_kind::module_loaded).size(), 2u);

    // 9 of 10 KiB used before the reload: over quota after 1 KiB more.
    download("192.168.1.5", 1024);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 0u);
    download("192.168.1.5", 20);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 1u) << log.text();
    at(host::clock_now() + 60);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 10u * 1024 + 20);
}

TEST_F(DaemonTest, OverflowedEventSocketIsReadBack) {
    // A small queue: a burst of over-quota events overflows it.
    receive_buffer = 16 * 1024;
    std::string rules = "[[rule]]\nrange = \"192.168.1.10-192.168.1.250\"\nup = \"1K\"\ndown = \"none\"\n";
    bwd::daemon& d = start(config(rules));
    constexpr int kClients = 60;
    auto ip = [](int i) { return "192.168.1." + std::to_string(10 + i); };
    auto mac = [](int i) {
        char m[18];
        std::snprintf(m, sizeof m, "02:00:00:00:02:%02x", i);
        return std::string(m);
    };
    for (int i = 0; i < kClients; ++i) upload(ip(i), mac(i), 2000);
    d.handle_events();
    EXPECT_TRUE(log_has(log, bwd::priority::warning, "events were lost")) << log.text();
    int missed = 0;
    for (int i = 0; i < kClients; ++i) {
        auto over = events_of(ip(i), bwd::event_kind::over_quota);
        ASSERT_EQ(over.size(), 1u) << ip(i);
        missed += over[0].missed;
        EXPECT_EQ(over[0].mac, mac(i));
        EXPECT_TRUE(usage_of(d.current_period()->id, ip(i)).over_quota);
    }
    EXPECT_GT(missed, 0);
    EXPECT_LT(missed, kClients);
    EXPECT_EQ(events_of("", bwd::event_kind::events_lost).size(), 1u);

    // Every release too, whether its event arrives or not.
    at(host::clock_now() + 1300);
    upload("192.168.1.3", "02:00:00:00:00:03", 100);  // runs the sweep
    d.handle_events();
    for (int i = 0; i < kClients; ++i) {
        auto rel = events_of(ip(i), bwd::event_kind::release);
        ASSERT_EQ(rel.size(), 1u) << ip(i);
        EXPECT_FALSE(usage_of(d.current_period()->id, ip(i)).over_quota);
    }
    EXPECT_EQ(events_of("", bwd::event_kind::events_lost).size(), 2u);
}

TEST_F(DaemonTest, ReloadWithChangedQuotasKeepsUsage) {
    bwd::daemon& d = start(config(kQuota10K));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 6 * 1024);
    at(host::clock_now() + 10);

    // Lower: over the new quota at once, with the usage kept.
    d.reload(config("[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"4K\"\n"));
    auto over = events_of("192.168.1.5", bwd::event_kind::over_quota);
    ASSERT_EQ(over.size(), 1u) << log.text();
    EXPECT_FALSE(over[0].missed);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 6u * 1024);

    // Raised past the usage: released, and over again only past the new quota.
    d.reload(config("[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"8K\"\n"));
    auto rel = events_of("192.168.1.5", bwd::event_kind::release);
    ASSERT_EQ(rel.size(), 1u) << log.text();
    download("192.168.1.5", 2 * 1024);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 1u);
    download("192.168.1.5", 20);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.1.5", bwd::event_kind::over_quota).size(), 2u);
    at(host::clock_now() + 60);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 8u * 1024 + 20);
    EXPECT_TRUE(log_has(log, bwd::priority::notice, "configuration reloaded: rules changed"));

    // Unchanged: nothing is sent to the module.
    d.reload(config("[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"8K\"\n"));
    EXPECT_TRUE(log_has(log, bwd::priority::info, "configuration reloaded: unchanged"));
}

TEST_F(DaemonTest, AggregatesAreCountedAsTheConfigurationSays) {
    bwd::daemon& d = start(config(""));
    EXPECT_TRUE(module_state().wire_length) << "wire unless the configuration says otherwise";
    d.reload(config("length = \"packet\"\n"));
    EXPECT_FALSE(module_state().wire_length);
    EXPECT_TRUE(log_has(log, bwd::priority::notice, "configuration reloaded: length (packet) changed")) << log.text();
    d.reload(config("length = \"wire\"\n" + std::string(kQuota10K)));
    EXPECT_TRUE(module_state().wire_length);
    EXPECT_EQ(module_state().rules, 1u);
}

TEST_F(DaemonTest, StopCommitsAndLeavesTheModuleCounting) {
    bwd::daemon& d = start(config(""));
    upload("192.168.1.9", "02:00:00:00:00:09", 3000);
    const int64_t period = d.current_period()->id;
    d.stop();
    EXPECT_EQ(usage_of(period, "192.168.1.9").up_bytes, 3000u);
    EXPECT_TRUE(module_state().started);
    upload("192.168.1.9", "02:00:00:00:00:09", 20);
    auto records = manager::session(manager::open_host_netlink()).records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].up_bytes, 3020u);
}

}  // namespace

namespace {

// What an enforcer or a status page would hear: each step with the
// clients whose mark it changed, as the snapshot shows them.
struct recording_observer : bwd::observer {
    void stepped(const std::shared_ptr<const bwd::snapshot>& now, const bwd::step& s) override {
        std::string marks;
        for (const auto& c : s.changes) {
            if (!(c.what & bwd::client_change::mark)) continue;
            const bwd::client* cl = now->find(c.key);
            marks += std::string(cl && cl->over_quota ? " over-quota " : " release ") + c.key.text();
        }
        switch (s.what) {
        case bwd::step::kind::transition:
            calls.push_back("transition" + marks);
            break;
        case bwd::step::kind::rolled_over:
            calls.push_back((s.closed->end == now->period.start ? "rollover" : "rollover with a gap") + marks);
            break;
        case bwd::step::kind::resynced:
            calls.push_back("resync " + s.reason + marks);
            break;
        default:
            break;
        }
    }
    std::vector<std::string> calls;
};

TEST_F(DaemonTest, ObserversHearEveryChangeAfterItIsCommitted) {
    tz::set("UTC");
    host::clock_set(tz::at("2024-05-31 23:50 +0000"));
    bwd::daemon& d = start(config("[period]\nkind = \"daily\"\n" + std::string(kQuota10K)));
    recording_observer o;
    d.add_observer(&o);
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 11 * 1024);
    d.handle_events();
    // The database holds what the observer was told of.
    ASSERT_EQ(d.current_usage().size(), 1u);
    EXPECT_TRUE(d.current_usage()[0].over_quota);
    at(tz::at("2024-06-01 00:00 +0000"));
    d.reload(config("[period]\nkind = \"daily\"\n[[rule]]\nip = \"192.168.1.5\"\ndown = \"none\"\n"));
    EXPECT_EQ(o.calls, (std::vector<std::string>{"transition over-quota 192.168.1.5", "rollover release 192.168.1.5",
                                                 "resync rules changed"}));
}

}  // namespace

namespace {

// Samples go into the table every interval; the totals reach the database
// every commit_interval, and each hour of history once, when it is over.
TEST_F(DaemonTest, TotalsAtEachCommitAndEachHourOnce) {
    tz::set("UTC");
    host::clock_set(tz::at("2024-06-14 10:00 +0000"));
    bwd::daemon& d = start(config("commit_interval = 300\n"));
    const int64_t period = d.current_period()->id;
    auto hours_of = [&](const std::string& ip) {
        std::vector<bwd::hour_row> out;
        const int64_t id = usage_of(period, ip).client;
        if (id != 0) out = reader()->hours(id, 0, bwd::kNever);
        return out;
    };
    upload("192.168.1.5", "02:00:00:00:00:05", 1000);
    at(tz::at("2024-06-14 10:01 +0000"));
    ASSERT_EQ(d.current()->clients.size(), 1u);
    EXPECT_EQ(d.current()->clients[0]->up_bytes, 1000u) << "the sample reaches the table";
    EXPECT_EQ(usage_of(period, "192.168.1.5").up_bytes, 0u) << "and not yet the database";
    download("192.168.1.5", 2000);
    at(tz::at("2024-06-14 10:05 +0000"));
    EXPECT_EQ(usage_of(period, "192.168.1.5").down_bytes, 2000u);
    EXPECT_TRUE(hours_of("192.168.1.5").empty()) << "the hour under way stays in the table";
    EXPECT_EQ(d.current()->clients[0]->hour_down, 2000u);

    download("192.168.1.5", 500);
    for (const char* t : {"2024-06-14 10:30 +0000", "2024-06-14 11:00 +0000", "2024-06-14 11:06 +0000"})
        at(tz::at(t));
    std::vector<bwd::hour_row> h = hours_of("192.168.1.5");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].start, tz::at("2024-06-14 10:00 +0000"));
    EXPECT_EQ(h[0].up_bytes, 1000u);
    EXPECT_EQ(h[0].down_bytes, 2500u);

    // Stopping writes what is left, the hour under way too.
    download("192.168.1.5", 70);
    at(tz::at("2024-06-14 11:20 +0000"));
    d.stop();
    h = hours_of("192.168.1.5");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].down_bytes, 70u);
    EXPECT_EQ(usage_of(period, "192.168.1.5").down_bytes, 2570u);
}

}  // namespace

namespace {

// A module changed by hand while the daemon runs: within one interval the
// daemon says so, applies its configuration again and gives the period's
// usage back.
TEST_F(DaemonTest, AModuleChangedBehindItIsSetUpAgain) {
    struct hand_change {
        const char* name;
        std::function<void(manager::session&)> run;
        const char* logged;
    };
    const std::vector<hand_change> cases{
        {"stop", [](manager::session& s) { s.stop(); }, "0 of the 1 rules"},
        {"gateway, the same subnet",
         [](manager::session& s) {
             s.set_gateway(*manager::parse_ipv4("192.168.1.0"), *manager::parse_ipv4("255.255.255.0"));
         },
         "0 of the 1 rules, the counters of 2 clients went back"},
        {"gateway, another subnet",
         [](manager::session& s) {
             s.set_gateway(*manager::parse_ipv4("10.9.0.0"), *manager::parse_ipv4("255.255.0.0"));
         },
         "LAN subnet 10.9.0.0/16 instead of 192.168.1.0/24, 0 of the 1 rules, the counters of 2 clients went back"},
        {"take", [](manager::session& s) { s.take_counters(); }, "the counters of 2 clients went back"},
    };
    for (const auto& hc : cases) {
        SCOPED_TRACE(hc.name);
        TearDown();
        SetUp();
        log.lines.clear();
        bwd::daemon& d = start(config(kQuota10K));
        upload("192.168.1.5", "02:00:00:00:00:05", 100);
        download("192.168.1.5", 11 * 1024);  // over its quota
        upload("192.168.1.9", "02:00:00:00:00:09", 300);
        d.handle_events();
        at(host::clock_now() + 60);
        const int64_t period = d.current_period()->id;
        ASSERT_TRUE(usage_of(period, "192.168.1.5").over_quota);

        manager::session by_hand(manager::open_host_netlink());
        hc.run(by_hand);
        at(host::clock_now() + 60);
        EXPECT_TRUE(log_has(log, bwd::priority::warning,
                            std::string("the module was changed behind bwd (") + hc.logged + ")"))
            << log.text();
        manager::module_state st = module_state();
        ASSERT_TRUE(st.lan);
        EXPECT_EQ(manager::format_subnet({st.lan->network, st.lan->mask}), "192.168.1.0/24");
        EXPECT_TRUE(st.started);
        EXPECT_EQ(st.rules, 1u);

        // The usage goes on from what it was, under the rule's quota again.
        download("192.168.1.5", 1000);
        upload("192.168.1.9", "02:00:00:00:00:09", 50);
        d.handle_events();
        at(host::clock_now() + 60);
        EXPECT_EQ(usage_of(period, "192.168.1.5").down_bytes, 11u * 1024 + 1000);
        EXPECT_EQ(usage_of(period, "192.168.1.9").up_bytes, 350u);
        EXPECT_TRUE(usage_of(period, "192.168.1.5").over_quota);
        for (const auto& r : by_hand.records())
            if (manager::format_ipv4(r.ip) == "192.168.1.5") EXPECT_EQ(r.down_limit, 10u * 1024);
        daemon.reset();
        for (const char* f : {"usage.db", "usage.db-wal", "usage.db-shm"}) std::remove(dir.file(f).c_str());
    }
}

// A reset of one client by hand is the administrator's: its usage starts
// again, and nothing is set up again.
TEST_F(DaemonTest, AResetOfOneClientIsKept) {
    bwd::daemon& d = start(config(kQuota10K));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    upload("192.168.1.9", "02:00:00:00:00:09", 300);
    at(host::clock_now() + 60);
    // What bwctl reset MAC ADDR writes.
    std::unique_ptr<host::proc_file> status;
    ASSERT_EQ(host::proc_open("bandwidth", host::access::write, &status), 0);
    ASSERT_GT(status->write("02:00:00:00:00:05=192.168.1.5"), 0);
    status.reset();
    at(host::clock_now() + 60);
    EXPECT_FALSE(log_has(log, bwd::priority::warning, "changed behind bwd")) << log.text();
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").up_bytes, 0u);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.9").up_bytes, 300u);
}

}  // namespace

namespace {

// The only client with usage reset by hand: as its reset and a take look
// alike, the reset stands.
TEST_F(DaemonTest, AResetOfTheOnlyClientIsKept) {
    bwd::daemon& d = start(config(kQuota10K));
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    download("192.168.1.5", 11 * 1024);  // over its quota
    d.handle_events();
    at(host::clock_now() + 60);
    std::unique_ptr<host::proc_file> status;
    ASSERT_EQ(host::proc_open("bandwidth", host::access::write, &status), 0);
    ASSERT_GT(status->write("02:00:00:00:00:05=192.168.1.5"), 0);
    status.reset();
    d.handle_events();
    at(host::clock_now() + 60);
    EXPECT_FALSE(log_has(log, bwd::priority::warning, "changed behind bwd")) << log.text();
    EXPECT_FALSE(usage_of(d.current_period()->id, "192.168.1.5").over_quota);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.5").down_bytes, 0u);
}

}  // namespace
// Both networks counted, both set up again on a new module with their
// usage given back, and a daemon that finds a module counting other
// networks sets it up.
TEST_F(DaemonTest, EveryNetworkIsSetUpAndGetsItsUsageBack) {
    bwd::daemon& d = start(home_and_guest());
    manager::session s(manager::open_host_netlink());
    ASSERT_EQ(s.networks().size(), 2u);
    upload("192.168.1.7", "02:00:00:00:01:07", 100);
    download("192.168.1.7", 3000);
    upload("192.168.2.7", "02:00:00:00:02:07", 200);  // slot 7 is taken: the tree
    download("192.168.2.7", 9 * 1024);
    at(host::clock_now() + 60);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.1.7").down_bytes, 3000u);
    EXPECT_EQ(usage_of(d.current_period()->id, "192.168.2.7").down_bytes, 9u * 1024);

    host::module_unload();
    ASSERT_EQ(host::module_load(), 0);
    at(host::clock_now() + 60);
    at(host::clock_now() + 60);
    ASSERT_TRUE(d.connected()) << log.text();
    manager::session again(manager::open_host_netlink());
    std::vector<manager::module_state::subnet> nets = again.networks();
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(manager::format_ipv4(nets[1].network), "192.168.2.0");
    std::map<std::string, uint64_t> down;
    for (const auto& r : again.records()) down[manager::format_ipv4(r.ip)] = r.down_bytes;
    EXPECT_EQ(down, (std::map<std::string, uint64_t>{{"192.168.1.7", 3000}, {"192.168.2.7", 9 * 1024}}));
    // The guest network's default quota holds the guest, not the home client.
    download("192.168.2.7", 1024 + 20);
    download("192.168.1.7", 20 * 1024);
    d.handle_events();
    EXPECT_EQ(events_of("192.168.2.7", bwd::event_kind::over_quota).size(), 1u) << log.text();
    EXPECT_EQ(events_of("192.168.1.7", bwd::event_kind::over_quota).size(), 0u);

    // Another manager removed the guest network: a restarted daemon puts it back.
    again.remove_network(nets[1].network, nets[1].mask);
    daemon.reset();
    start(home_and_guest());
    EXPECT_EQ(again.networks().size(), 2u) << log.text();
}
