// Devices seen over IPv6 only (the module's device records, address
// 0.0.0.0) as the daemon keeps them: by MAC in its table and in the
// database, their events acted on, their usage given back after a reload
// and closed with the period, beside the IPv6 part of a dual-stack client.
#include <net/if.h>

#include "daemon_fixture.h"
#include "enforce/nft_sets.h"
#include "tools/bwd/services.h"
#include "tools/manager/session.h"

namespace {

constexpr char kMacA[] = "02:00:00:00:00:0a";  // dual-stack: 192.168.1.5
constexpr char kMacB[] = "02:00:00:00:00:0b";  // IPv6 only
constexpr char kServer[] = "2001:db8:ffff::1";
constexpr int kWan = 9;

// B may download 10 KiB; A 20 KiB, IPv4 and IPv6 together.
std::string rules(const std::string& action = "") {
    const std::string act = action.empty() ? "" : "action = \"" + action + "\"\n";
    return "[[rule]]\nmac = \"" + std::string(kMacB) + "\"\nup = \"none\"\ndown = \"10K\"\n" + act +
           "[[rule]]\nip = \"192.168.1.5\"\nup = \"none\"\ndown = \"20K\"\n";
}

struct Devices : bwtest::DaemonTest {
    // The loopback interface stands for the LAN's: the user-space kernel
    // hands the hook whatever index a packet names.
    unsigned lan = if_nametoindex("lo");

    bwd::config dual_stack(const std::string& more = rules()) {
        return config("ipv6 = true\nipv6_lan = \"lo\"\n" + more);
    }
    // Exactly `bytes` in packets of at most 1000 bytes.
    void up6(const std::string& src, const std::string& mac, uint64_t bytes) {
        for (; bytes > 0;) {
            uint16_t n = uint16_t(bytes >= 1100 ? 1000 : bytes);
            host::forward(host::ipv6_frame(src, kServer, n, mac, int(lan), kWan));
            bytes -= n;
        }
    }
    void down6(const std::string& dst, uint64_t bytes) {
        for (; bytes > 0;) {
            uint16_t n = uint16_t(bytes >= 1100 ? 1000 : bytes);
            host::forward(host::ipv6_frame(kServer, dst, n, "02:aa:00:00:00:01", kWan, int(lan)));
            bytes -= n;
        }
    }
    // The database's row of the device with the MAC (no address).
    bwd::usage_row device_row(int64_t period, const std::string& mac) {
        for (const auto& u : reader()->usage(period))
            if (u.ip.empty() && u.mac == mac) return u;
        return {};
    }
    std::optional<manager::record_state> module_device(const std::string& mac) {
        for (const auto& r : manager::session(manager::open_host_netlink()).records())
            if (r.store == manager::record_store::device && manager::format_mac(r.mac) == mac) return r;
        return std::nullopt;
    }
    bool logged(const std::string& text) const { return log.text().find(text) != std::string::npos; }
    int64_t period() { return daemon->current_period()->id; }
    // The module reloaded under the daemon, which finds it at a sample and
    // sets it up again; samples after that, to `samples` in all.
    void reload_module(int samples = 2) {
        host::module_unload();
        ASSERT_EQ(host::module_load(), 0);
        for (int i = 0; i < samples; ++i) at(host::clock_now() + 60);
        ASSERT_TRUE(daemon->connected()) << log.text();
    }
};

TEST_F(Devices, ADeviceWithoutIpv4IsStoredByItsMacAndItsEventsRecorded) {
    ASSERT_NE(lan, 0u);
    bwd::daemon& d = start(dual_stack());
    up6("2001:db8:1::b", kMacB, 300);
    down6("2001:db8:1::b", 4000);
    at(host::clock_now() + 60);
    bwd::usage_row u = device_row(period(), kMacB);
    EXPECT_NE(u.client, 0) << log.text();
    EXPECT_EQ(u.up_bytes, 300u);
    EXPECT_EQ(u.down_bytes, 4000u);
    EXPECT_EQ(u.up6_bytes, 300u) << "a device's bytes are all IPv6";
    EXPECT_EQ(u.down6_bytes, 4000u);
    EXPECT_EQ(u.down_quota, 10u * 1024) << "its MAC rule's quota";

    // Over its MAC rule's quota, by IPv6 downloads.
    down6("2001:db8:1::b", 10 * 1024 - 4000 + 1);
    d.handle_events();
    auto over = events_of("", bwd::event_kind::over_quota);
    ASSERT_EQ(over.size(), 1u) << log.text();
    EXPECT_EQ(over[0].mac, kMacB);
    EXPECT_EQ(over[0].client, u.client);
    EXPECT_NE(over[0].module_id.value_or(0), 0u);
    EXPECT_TRUE(logged("over-quota device 02:00:00:00:00:0b id ")) << log.text();
    EXPECT_TRUE(device_row(period(), kMacB).over_quota);
    const bwd::client* c = d.current()->find(bwd::client_key::of_device(*manager::parse_mac(kMacB)));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->over_quota);
    EXPECT_EQ(c->ip_text, "");

    // Idle past the release time; any packet runs the module's sweep.
    at(host::clock_now() + 1300);
    upload("192.168.1.7", "02:00:00:00:00:07", 100);
    d.handle_events();
    ASSERT_EQ(events_of("", bwd::event_kind::release).size(), 1u) << log.text();
    EXPECT_TRUE(logged("release device 02:00:00:00:00:0b id ")) << log.text();
    EXPECT_FALSE(device_row(period(), kMacB).over_quota);
    // A read-back finds nothing that no event told of.
    EXPECT_FALSE(logged("mark change that no event told of")) << log.text();
}

// The device's usage and the dual-stack client's IPv6 part live through a
// killed daemon and a reloaded module, so that the quota holds the period's
// bytes of both families.
TEST_F(Devices, UsageOfDevicesAndIpv6PartsIsGivenBackAfterAReload) {
    bwd::daemon& d = start(dual_stack());
    upload("192.168.1.5", kMacA, 100);
    up6("2001:db8:1::5", kMacA, 1000);
    down6("2001:db8:1::5", 3000);
    up6("2001:db8:1::b", kMacB, 200);
    down6("2001:db8:1::b", 9 * 1024);
    at(host::clock_now() + 60);
    EXPECT_EQ(usage_of(period(), "192.168.1.5").up6_bytes, 1000u);
    EXPECT_EQ(usage_of(period(), "192.168.1.5").down6_bytes, 3000u);

    reload_module();
    for (const auto& r : manager::session(manager::open_host_netlink()).records())
        if (r.ip == *manager::parse_ipv4("192.168.1.5")) {
            EXPECT_EQ(r.up6_bytes, 1000u) << "the module holds the IPv6 part given back";
            EXPECT_EQ(r.down6_bytes, 3000u);
        }
    auto back = module_device(kMacB);
    ASSERT_TRUE(back) << log.text();
    EXPECT_EQ(back->down_bytes, 9u * 1024);
    EXPECT_EQ(back->up_bytes, 200u);
    EXPECT_EQ(back->down_limit, 10u * 1024);
    EXPECT_FALSE(logged("changed behind")) << log.text();

    // The dual-stack client's IPv6 part stays, and grows from there (by
    // more than it held, which the module did not take back).
    up6("2001:db8:1::5", kMacA, 1500);
    at(host::clock_now() + 60);
    bwd::usage_row a = usage_of(period(), "192.168.1.5");
    EXPECT_EQ(a.up_bytes, 2600u);
    EXPECT_EQ(a.up6_bytes, 2500u) << log.text();
    EXPECT_EQ(a.down6_bytes, 3000u);

    // 9 of 10 KiB used before the reload: over quota after 1 KiB more (to
    // its address, which the new module learns from its next upload).
    up6("2001:db8:1::b", kMacB, 100);
    down6("2001:db8:1::b", 1024);
    d.handle_events();
    EXPECT_TRUE(events_of("", bwd::event_kind::over_quota).empty());
    down6("2001:db8:1::b", 60);
    d.handle_events();
    EXPECT_EQ(events_of("", bwd::event_kind::over_quota).size(), 1u) << log.text();

    // A killed daemon starts again from the module's counters.
    daemon.reset();
    host::clock_step(30);
    bwd::daemon& again = start(dual_stack());
    EXPECT_EQ(device_row(again.current_period()->id, kMacB).down_bytes, 10u * 1024 + 60);
    EXPECT_TRUE(device_row(again.current_period()->id, kMacB).over_quota);
    EXPECT_EQ(usage_of(again.current_period()->id, "192.168.1.5").up6_bytes, 2500u);
    up6("2001:db8:1::5", kMacA, 100);
    at(host::clock_now() + 60);
    EXPECT_EQ(usage_of(again.current_period()->id, "192.168.1.5").up6_bytes, 2600u) << "it goes on from there";
}

// A device first seen over IPv6 moves to its IPv4 record once one turns
// up; the bytes its device record counted stay in its row, and are not
// given back to the module after a reload (the module would put them on
// the IPv4 record, counting them twice).
TEST_F(Devices, ADeviceThatMovedToItsIpv4RecordKeepsItsRowApart) {
    start(dual_stack(""));
    up6("2001:db8:1::5", kMacA, 700);
    upload("192.168.1.5", kMacA, 100);
    host::clock_step(60);
    up6("2001:db8:1::5", kMacA, 400);  // now charged to the IPv4 record
    at(host::clock_now() + 60);
    EXPECT_EQ(device_row(period(), kMacA).up_bytes, 700u);
    EXPECT_EQ(usage_of(period(), "192.168.1.5").up_bytes, 500u);
    EXPECT_EQ(usage_of(period(), "192.168.1.5").up6_bytes, 400u);

    reload_module(3);
    EXPECT_FALSE(module_device(kMacA)) << "not given back";
    EXPECT_EQ(device_row(period(), kMacA).up_bytes, 700u);
    EXPECT_EQ(usage_of(period(), "192.168.1.5").up_bytes, 500u);
    EXPECT_EQ(reader()->usage(period()).size(), 2u);
    EXPECT_FALSE(logged("changed behind")) << log.text();
}

TEST_F(Devices, EachClientHoldsTheIpv6AddressesItsDownloadsAreCountedThrough) {
    bwd::daemon& d = start(dual_stack());
    upload("192.168.1.5", kMacA, 100);
    up6("2001:db8:1::5", kMacA, 100);
    up6("fe80::5", kMacA, 100);
    up6("2001:db8:1::b", kMacB, 100);
    at(host::clock_now() + 60);
    auto addresses = [&](const bwd::client_key& k) {
        const bwd::client* c = d.current()->find(k);
        return c ? c->ipv6_addresses : std::vector<std::string>{"no client"};
    };
    const auto a = bwd::client_key::of(*manager::parse_ipv4("192.168.1.5"));
    const auto b = bwd::client_key::of_device(*manager::parse_mac(kMacB));
    EXPECT_EQ(addresses(a), (std::vector<std::string>{"2001:db8:1::5", "fe80::5"}));
    EXPECT_EQ(addresses(b), std::vector<std::string>{"2001:db8:1::b"});

    // Idle past the module's limit: forgotten at the next sample.
    at(host::clock_now() + 1200);
    up6("2001:db8:1::5", kMacA, 100);
    at(host::clock_now() + 60);
    EXPECT_EQ(addresses(a), std::vector<std::string>{"2001:db8:1::5"});
    EXPECT_TRUE(addresses(b).empty());
    d.reload(config(rules()));
    at(host::clock_now() + 60);
    EXPECT_TRUE(addresses(a).empty()) << "none while IPv6 is not counted";
}

TEST_F(Devices, ARolloverClosesTheDevicesPeriodAndStartsItAtZero) {
    bwd::daemon& d = start(config("ipv6 = true\nipv6_lan = \"lo\"\n[period]\nkind = \"daily\"\n" + rules()));
    up6("2001:db8:1::b", kMacB, 300);
    down6("2001:db8:1::b", 10 * 1024 + 1);
    d.handle_events();
    const int64_t first = period();
    at(d.current_period()->end + 1);
    ASSERT_NE(period(), first);
    bwd::usage_row closed = device_row(first, kMacB);
    EXPECT_EQ(closed.down_bytes, 10u * 1024 + 1);
    EXPECT_EQ(closed.down6_bytes, 10u * 1024 + 1);
    EXPECT_EQ(device_row(period(), kMacB).client, 0) << "nothing counted yet in the new period";
    auto released = events_of("", bwd::event_kind::release);
    ASSERT_EQ(released.size(), 1u) << log.text();
    EXPECT_EQ(released[0].note, "period rollover");
    EXPECT_TRUE(logged("release device 02:00:00:00:00:0b (period rollover)")) << log.text();
    auto r = module_device(kMacB);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->down_bytes, 0u) << "taken";
    EXPECT_FALSE(r->over_quota);
    // Its address idled out over the day: learned again from an upload.
    up6("2001:db8:1::b", kMacB, 100);
    down6("2001:db8:1::b", 500);
    at(host::clock_now() + 60);
    EXPECT_EQ(device_row(period(), kMacB).down_bytes, 500u);
    EXPECT_EQ(device_row(period(), kMacB).up6_bytes, 100u);
}

// ipv6 and ipv6_lan changed by a reload reach the module; turned off, the
// module stops counting IPv6 and keeps its records.
TEST_F(Devices, AReloadTurnsIpv6CountingOnAndOff) {
    auto ipv6_lan = [] { return manager::session(manager::open_host_netlink()).state().ipv6_lan; };
    bwd::daemon& d = start(config(rules()));
    EXPECT_EQ(ipv6_lan(), 0u);
    d.reload(dual_stack());
    EXPECT_EQ(ipv6_lan(), lan);
    EXPECT_TRUE(logged("configuration reloaded: ipv6 changed")) << log.text();
    up6("2001:db8:1::b", kMacB, 300);
    at(host::clock_now() + 60);
    EXPECT_EQ(device_row(period(), kMacB).up_bytes, 300u);
    d.reload(config(rules()));
    EXPECT_EQ(ipv6_lan(), 0u);
    up6("2001:db8:1::b", kMacB, 300);
    at(host::clock_now() + 60);
    EXPECT_EQ(device_row(period(), kMacB).up_bytes, 300u) << "no longer counted";
    EXPECT_TRUE(module_device(kMacB)) << "the record stays";
    // A subnet changed too: the set-up from scratch leaves IPv6 off.
    d.reload(dual_stack());
    ASSERT_EQ(ipv6_lan(), lan);
    d.reload(bwd::parse_config("lan = \"192.168.1.0/25\"\ninterval = 60\n" + rules(), "test.toml"));
    EXPECT_EQ(ipv6_lan(), 0u) << log.text();
}

// A held device is held by its MAC: what it sends, and the IPv6 addresses
// the chain learns from it; never by the address 0.0.0.0.
struct HeldDevices : Devices {
    std::unique_ptr<bwd::services> extras;
    void SetUp() override {
        Devices::SetUp();
        if (std::string why = nft_sets::own_namespace(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        extras.reset();
        Devices::TearDown();
    }
};

// Each action by the sets it fills: block by the MAC set; a throttle also
// by its per-device limits, keyed by the MAC, with a download bucket for the
// addresses the chain learns.  A restarted daemon lays the table out from
// the module's marks; the release empties it.
TEST_F(HeldDevices, AHeldDeviceIsInTheMacSetsUntilItsRelease) {
    using S = std::set<std::string>;
    for (const std::string prefix : {"block", "throttle0"}) {
        SCOPED_TRACE(prefix);
        const bwd::config c = dual_stack(rules(prefix == "block" ? "block" : "throttle 1 Mbit/s"));
        auto run = [&] {
            extras.reset();
            daemon.reset();
            daemon = std::make_unique<bwd::daemon>(c, environment());
            extras = std::make_unique<bwd::services>(*daemon, log, bwd::enforce::open_libnftables());
            daemon->start();
            extras->begin();
        };
        run();
        up6("2001:db8:1::b", kMacB, 300);
        down6("2001:db8:1::b", 10 * 1024 + 1);
        daemon->handle_events();
        EXPECT_EQ(nft_sets::elements("bandwidth", prefix + "_mac"), S{kMacB}) << log.text();
        EXPECT_EQ(nft_sets::elements("bandwidth", prefix + "_ip"), S{});
        if (prefix != "block") {
            auto map = [](const std::string& name) {
                return bwd::enforce::open_libnftables()->run("list map inet bandwidth " + name).output;
            };
            EXPECT_NE(map("throttle0_up_mac").find(std::string(kMacB) + " : \"throttle0_m02000000000b_up\""),
                      std::string::npos)
                << map("throttle0_up_mac");
            const std::string down = map("throttle0_down_ip");
            EXPECT_NE(down.find("map throttle0_down_ip"), std::string::npos) << down;
            EXPECT_EQ(down.find("elements"), std::string::npos) << "no address to limit: " << down;
            auto bucket = bwd::enforce::open_libnftables()->run("list limit inet bandwidth throttle0_m02000000000b_down");
            EXPECT_NE(bucket.output.find("rate over 125000 bytes/second"), std::string::npos) << bucket.output;
        }
        run();
        EXPECT_EQ(nft_sets::elements("bandwidth", prefix + "_mac"), S{kMacB}) << log.text();

        at(host::clock_now() + 1300);
        upload("192.168.1.7", "02:00:00:00:00:07", 100);  // runs the sweep
        daemon->handle_events();
        EXPECT_EQ(nft_sets::elements("bandwidth", prefix + "_mac"), S{}) << log.text();
        EXPECT_FALSE(logged("error")) << log.text();
        // The next action starts from a new module.
        extras.reset();
        daemon.reset();
        host::module_unload();
        ASSERT_EQ(host::module_load(), 0);
    }
}

}  // namespace
