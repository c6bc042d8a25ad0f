// The manager against the module itself, on the user-space kernel: the
// session's commands, the events it hears and the status file it reads,
// and bwctl's command line on the same transports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <net/if.h>

#include <filesystem>
#include <sstream>

#include "module/host/host.h"
#include "tools/bwctl/cli.h"
#include "tools/manager/error.h"
#include "tools/manager/host/host_transport.h"
#include "tools/manager/reset_requests.h"
#include "tools/manager/session.h"
#include "tools/manager/status.h"
#include "tools/store/store.h"

namespace {

using manager::ipv4;

struct OnModule : testing::Test {
    void SetUp() override {
        host::reset();
        ASSERT_EQ(host::module_load(), 0);
        events = std::make_unique<manager::session>(manager::open_host_netlink());
        events->subscribe();
    }
    void TearDown() override {
        events.reset();
        host::module_unload();
        EXPECT_EQ(host::slab_live(), 0u);
        host::reset();
    }

    std::vector<manager::event> drain() {
        std::vector<manager::event> out;
        while (auto ev = events->next_event()) out.push_back(*ev);
        return out;
    }

    // bwctl's command line on the platform's transports.
    int bwctl(std::vector<std::string> args) {
        out.str("");
        err.str("");
        bwctl::environment env;
        env.open_netlink = [] { return manager::open_host_netlink(); };
        env.open_status = [](const std::string& p) { return manager::open_host_status(p); };
        env.status_path = manager::kHostStatusName;
        env.usage_database = usage_database;
        env.now = [] { return host::clock_now(); };
        env.in = &in;
        env.out = &out;
        env.err = &err;
        if (flowtables) env.read_flowtables = [this] { return *flowtables; };
        return bwctl::run(args, env);
    }

    std::unique_ptr<manager::session> events;
    std::string usage_database = "/nonexistent/usage.db";  // none: no period to tell a pace by
    // What the ruleset's flowtables read as; none: no nftables here.
    std::optional<offload::flowtable_listing> flowtables;
    std::istringstream in;
    std::ostringstream out, err;
};

TEST_F(OnModule, OverQuotaAndResetReleaseAsTheManagerSeesThem) {
    manager::session s(manager::open_host_netlink());
    s.set_gateway({{192, 168, 1, 0}}, {{255, 255, 255, 0}});
    manager::rule r;
    r.kind = manager::match_kind::range;
    r.first = {{192, 168, 1, 100}};
    r.last = {{192, 168, 1, 150}};
    r.up_kib = 1;
    s.add_rules({&r, 1});
    s.start();

    host::forward(host::ipv4_frame("192.168.1.120", "8.8.8.8", 1000, "02:00:00:00:00:78"));
    EXPECT_TRUE(drain().empty());
    host::forward(host::ipv4_frame("192.168.1.120", "8.8.8.8", 100, "02:00:00:00:00:78"));
    auto evs = drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, manager::event_kind::over_quota);
    EXPECT_EQ(evs[0].ip, (ipv4{{192, 168, 1, 120}}));
    EXPECT_EQ(evs[0].id, 10u);
    EXPECT_EQ(evs[0].mac, "02:00:00:00:00:78");

    host::forward(host::ipv4_frame("8.8.8.8", "192.168.1.120", 300));
    auto table = manager::parse_status(manager::open_host_status()->read());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].ip, (ipv4{{192, 168, 1, 120}}));
    EXPECT_EQ(table[0].down_bytes, 300u);
    EXPECT_EQ(table[0].up_bytes, 1100u);
    EXPECT_TRUE(table[0].over_quota());

    manager::reset_target t{table[0].mac, table[0].ip};
    auto writes = manager::reset_writes({&t, 1});
    manager::open_host_status()->write(writes);
    evs = drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, manager::event_kind::release);
    EXPECT_EQ(evs[0].id, 10u);
    // Reset slot clients leave the report until traffic to them is counted.
    EXPECT_EQ(manager::open_host_status()->read(), "");
}

TEST_F(OnModule, RefusalsReachTheUserInWords) {
    host::set_credentials({.net_admin = false, .dac_override = false});
    manager::session s(manager::open_host_netlink());
    try {
        s.start();
        ADD_FAILURE() << "start without CAP_NET_ADMIN succeeded";
    } catch (const manager::error& e) {
        EXPECT_STREQ(e.what(), "permission denied: needs CAP_NET_ADMIN");
    }
    EXPECT_EQ(bwctl({"reset", "02:00:00:00:00:05", "10.0.0.5"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl reset: bandwidth: permission denied: writing needs root\n");
    host::set_credentials({});
}

TEST_F(OnModule, ModuleNotLoaded) {
    events.reset();
    host::module_unload();
    EXPECT_EQ(bwctl({"start"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl start: module not loaded (no generic netlink family \"bandwidth\")\n");
    EXPECT_EQ(bwctl({"show"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl show: bandwidth: no such file: the bandwidth module is not loaded\n");
    ASSERT_EQ(host::module_load(), 0);
    events = std::make_unique<manager::session>(manager::open_host_netlink());
}

TEST_F(OnModule, RulesOfEveryMessageOfALoadTakeEffect) {
    // 600 address rules with an upload quota of 1 KiB: five client commands.
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "ip 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " up 1K\n";
    in.str(text);
    ASSERT_EQ(bwctl({"gateway", "10.0.0.0/8"}), 0) << err.str();
    ASSERT_EQ(bwctl({"rule", "load", "-"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    // The first rule, one from the middle and the last, for clients that
    // each get a slot of their own: over quota with their first packet.
    for (const char* client : {"10.0.0.1", "10.0.1.51", "10.0.2.100"})
        host::forward(host::ipv4_frame(client, "8.8.8.8", 1500, "02:00:00:00:00:01"));
    auto evs = drain();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(manager::format_ipv4(*evs[2].ip), "10.0.2.100");
}

TEST_F(OnModule, ShowAfterTraffic) {
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.1.7", 1500));
    ASSERT_EQ(bwctl({"-j", "show"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "[{\"ip\":\"192.168.1.7\",\"mac\":\"02:00:00:00:00:07\",\"host\":\"\",\"down_bytes\":1500,\"up_bytes\":100,"
              "\"over_quota\":false}]\n");
}

// The quotas the module holds beside the counts; the run-out time only
// with bwd's period to tell the pace by.
TEST_F(OnModule, ShowWithQuotas) {
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"rule", "add", "ip", "192.168.1.7", "up", "1K", "down", "4K"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    host::clock_set(1'700'000'100);
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.1.7", 1500));
    host::forward(host::ipv4_frame("192.168.1.8", "8.8.8.8", 60, "02:00:00:00:00:08"));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.1.8", 40));
    ASSERT_EQ(bwctl({"-n", "show"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "ADDRESS      MAC                DOWNLOAD  UPLOAD  DOWN QUOTA  DOWN LEFT  UP QUOTA  UP LEFT   USED  RUNS OUT  STATE\n"
              "192.168.1.7  02:00:00:00:00:07   1.5 KiB   100 B     4.0 KiB    2.5 KiB   1.0 KiB    924 B  36.6%  -         ok\n"
              "192.168.1.8  02:00:00:00:00:08      40 B    60 B           -          -         -        -      -  -         ok\n");

    char dir[] = "/tmp/bwctl-show-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    usage_database = std::string(dir) + "/usage.db";
    {
        bwd::store db(usage_database, bwd::store::mode::read_write);
        bwd::store::transaction t(db);
        db.add_period(1'700'000'000, 1'700'100'000);
        t.commit();
    }
    // 1500 B down in 100 s: the 2596 B left last 174 s; up lasts longer.
    ASSERT_EQ(bwctl({"-n", "-j", "show"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "[{\"ip\":\"192.168.1.7\",\"mac\":\"02:00:00:00:00:07\",\"host\":\"\",\"down_bytes\":1500,\"up_bytes\":100,"
              "\"over_quota\":false,\"down_quota\":4096,\"down_left\":2596,\"down_percent\":36.6,"
              "\"up_quota\":1024,\"up_left\":924,\"up_percent\":9.8,\"runs_out\":1700000274},"
              "{\"ip\":\"192.168.1.8\",\"mac\":\"02:00:00:00:00:08\",\"host\":\"\",\"down_bytes\":40,\"up_bytes\":60,"
              "\"over_quota\":false}]\n");
    std::filesystem::remove_all(dir);
}

// A guest network beside the LAN by hand: net add, a subnet rule, show and
// net list naming the networks as bwd's configuration does.
TEST_F(OnModule, AGuestNetworkByHand) {
    char dir[] = "/tmp/bw-net-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/bwd.toml";
    std::ofstream(conf) << "[[network]]\nname = \"home\"\ncidr = \"192.168.1.0/24\"\n"
                           "[[network]]\nname = \"guest\"\ncidr = \"192.168.2.0/24\"\n";
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"net", "add", "192.168.2.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"rule", "add", "subnet", "192.168.2.0/24", "up", "none", "down", "2K"}), 0) << err.str();
    EXPECT_EQ(err.str(), "") << "a rule inside the second network is no mistake";
    ASSERT_EQ(bwctl({"rule", "add", "subnet", "10.0.0.0/8", "up", "none", "down", "none"}), 0) << err.str();
    EXPECT_EQ(err.str(), "bwctl rule add: warning: 10.0.0.0/8 lies outside the networks 192.168.1.0/24, 192.168.2.0/24: "
                         "the rule matches no client, since the module counts none outside them\n");
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.1.7", 1500));
    host::forward(host::ipv4_frame("192.168.2.7", "8.8.8.8", 200, "02:00:00:00:01:07"));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.2.7", 1400));
    host::forward(host::ipv4_frame("8.8.8.8", "192.168.2.7", 1400));  // past 2 KiB
    auto evs = drain();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(manager::format_ipv4(*evs[0].ip), "192.168.2.7");

    ASSERT_EQ(bwctl({"-n", "-c", conf, "show"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "NETWORK  ADDRESS      MAC                DOWNLOAD  UPLOAD  DOWN QUOTA  DOWN LEFT  UP QUOTA  UP LEFT    USED  "
              "RUNS OUT  STATE\n"
              "home     192.168.1.7  02:00:00:00:00:07   1.5 KiB   100 B           -          -         -        -       -  "
              "-         ok\n"
              "guest    192.168.2.7  02:00:00:00:01:07   2.7 KiB   200 B     2.0 KiB        0 B         -        -  136.7%  "
              "-         over-quota\n");
    ASSERT_EQ(bwctl({"-n", "-c", conf, "-j", "show", "--network", "guest"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "[{\"ip\":\"192.168.2.7\",\"mac\":\"02:00:00:00:01:07\",\"network\":\"guest\",\"host\":\"\",\"down_bytes\":2800,"
              "\"up_bytes\":200,\"over_quota\":true,\"down_quota\":2048,\"down_left\":0,\"down_percent\":136.7}]\n");
    ASSERT_EQ(bwctl({"-n", "show", "--network", "192.168.1.0/24"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "NETWORK         ADDRESS      MAC                DOWNLOAD  UPLOAD  STATE\n"
              "192.168.1.0/24  192.168.1.7  02:00:00:00:00:07   1.5 KiB   100 B  ok\n");
    EXPECT_EQ(bwctl({"-n", "show", "--network", "guest"}), bwctl::exit_usage) << "no configuration names it";
    EXPECT_EQ(err.str(), "bwctl show: no network \"guest\"\nTry 'bwctl show --help'.\n");

    ASSERT_EQ(bwctl({"-c", conf, "net", "list"}), 0) << err.str();
    EXPECT_EQ(out.str(), "NETWORK  CIDR\nhome     192.168.1.0/24\nguest    192.168.2.0/24\n");
    EXPECT_EQ(bwctl({"net", "add", "192.168.2.128/25"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl net add: 192.168.2.128/25 overlaps a network the module counts\n");
    EXPECT_EQ(bwctl({"net", "del", "192.168.3.0/24"}), bwctl::exit_failure);
    EXPECT_EQ(err.str(), "bwctl net del: the module counts no network 192.168.3.0/24\n");
    EXPECT_EQ(bwctl({"net", "add", "192.168.3.1/24"}), bwctl::exit_usage);

    ASSERT_EQ(bwctl({"net", "del", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"-j", "net", "list"}), 0) << err.str();
    EXPECT_EQ(out.str(), "[{\"cidr\":\"192.168.2.0/24\",\"name\":\"192.168.2.0/24\"}]\n");
    std::filesystem::remove_all(dir);
}

TEST_F(OnModule, RecordsTakeCreditReapplyAndModuleByHand) {
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"rule", "add", "ip", "192.168.1.7", "up", "1K", "down", "none"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    host::clock_set(1'700'000'100);
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    ASSERT_EQ(bwctl({"records"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "ADDRESS      MAC                DOWN   UP  DOWN_QUOTA  UP_QUOTA  ID  STATE  STORE   LAST_SEEN\n"
              "192.168.1.7  02:00:00:00:00:07     0  100           0      1024  10  ok     slot   1700000100\n");
    ASSERT_EQ(bwctl({"credit", "02:00:00:00:00:07", "192.168.1.7", "5", "2000"}), 0) << err.str();
    ASSERT_EQ(bwctl({"-j", "take"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "[{\"ip\":\"192.168.1.7\",\"mac\":\"02:00:00:00:00:07\",\"down_bytes\":5,\"up_bytes\":2100,"
              "\"down_quota\":0,\"up_quota\":1024,\"id\":10,\"over_quota\":true,\"store\":\"slot\","
              "\"last_seen\":1700000100}]\n");
    auto evs = drain();
    ASSERT_EQ(evs.size(), 2u) << "over quota by the credit, released by the take";
    EXPECT_EQ(evs[0].kind, manager::event_kind::over_quota);
    EXPECT_EQ(evs[1].kind, manager::event_kind::release);
    ASSERT_EQ(bwctl({"reapply"}), 0) << err.str();
    ASSERT_EQ(bwctl({"module"}), 0) << err.str();
    EXPECT_TRUE(out.str().starts_with("subnet 192.168.1.0/24\nstarted yes\nrules 1\ninstance ")) << out.str();
    const size_t at = out.str().find("\ninstance ") + 10;
    const std::string instance = out.str().substr(at, out.str().find('\n', at) - at);
    // JSON readers hold numbers past 2^53 inexactly: the instance is a string.
    ASSERT_EQ(bwctl({"module", "-j"}), 0) << err.str();
    EXPECT_TRUE(out.str().starts_with("{\"subnet\":\"192.168.1.0/24\",\"started\":true,\"rules\":1,\"instance\":\"" +
                                      instance + "\","))
        << out.str();
    EXPECT_EQ(bwctl({"credit", "02:00:00:00:00:07", "192.168.1.7", "5"}), bwctl::exit_usage);
    EXPECT_EQ(bwctl({"credit", "02:00:00:00:00:07", "192.168.1.7", "5", "x"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl credit: UP must be a whole number of bytes, not \"x\"\nTry 'bwctl credit --help'.\n");
    EXPECT_EQ(bwctl({"credit", "02:00:00:00:00:08", "10.0.0.8", "5", "5"}), bwctl::exit_failure);
}

TEST_F(OnModule, BwctlLengthPrintsAndSetsHowAggregatesAreCounted) {
    ASSERT_EQ(bwctl({"length"}), 0) << err.str();
    EXPECT_EQ(out.str(), "packet\n");
    ASSERT_EQ(bwctl({"length", "wire"}), 0) << err.str();
    ASSERT_EQ(bwctl({"length"}), 0) << err.str();
    EXPECT_EQ(out.str(), "wire\n");
    ASSERT_EQ(bwctl({"-j", "length"}), 0) << err.str();
    EXPECT_EQ(out.str(), "{\"length\":\"wire\"}\n");
    ASSERT_EQ(bwctl({"module"}), 0) << err.str();
    EXPECT_TRUE(out.str().ends_with("\nlength wire\n")) << out.str();
    ASSERT_EQ(bwctl({"length", "packet"}), 0) << err.str();
    ASSERT_EQ(bwctl({"-j", "module"}), 0) << err.str();
    EXPECT_TRUE(out.str().ends_with(",\"length\":\"packet\"}\n")) << out.str();

    EXPECT_EQ(bwctl({"length", "bytes"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl length: \"bytes\" is not a length mode: wire or packet\nTry 'bwctl length --help'.\n");
    EXPECT_EQ(bwctl({"length", "wire", "packet"}), bwctl::exit_usage);
}

TEST_F(OnModule, BwctlIpv6TurnsItOnByInterfaceAndRecordsShowTheIpv6Parts) {
    const int lo = int(if_nametoindex("lo"));
    ASSERT_NE(lo, 0);
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    ASSERT_EQ(bwctl({"records"}), 0) << err.str();
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    ASSERT_EQ(bwctl({"records"}), 0) << err.str();
    EXPECT_EQ(out.str().find("UP6"), std::string::npos) << "no IPv6 columns while IPv6 is not counted";

    ASSERT_EQ(bwctl({"ipv6", "lo"}), 0) << err.str();
    host::forward(host::ipv6_frame("2001:db8::7", "2001:db8:ff::1", 1000, "02:00:00:00:00:07", lo, 9));
    host::forward(host::ipv6_frame("2001:db8::b", "2001:db8:ff::1", 500, "02:00:00:00:00:0b", lo, 9));
    ASSERT_EQ(bwctl({"records"}), 0) << err.str();
    std::istringstream lines(out.str());
    std::string header, v4, device;
    std::getline(lines, header);
    std::getline(lines, v4);
    std::getline(lines, device);
    EXPECT_TRUE(header.ends_with("LAST_SEEN  DOWN6   UP6")) << header;
    EXPECT_TRUE(v4.starts_with("192.168.1.7 ") && v4.ends_with(" 0  1000")) << v4;
    EXPECT_TRUE(device.starts_with("0.0.0.0 ") && device.find(" device ") != std::string::npos) << device;
    ASSERT_EQ(bwctl({"-j", "records"}), 0) << err.str();
    EXPECT_NE(out.str().find("\"store\":\"device\",\"last_seen\":"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"down6_bytes\":0,\"up6_bytes\":500"), std::string::npos) << out.str();
    ASSERT_EQ(bwctl({"module"}), 0) << err.str();
    EXPECT_NE(out.str().find("\nipv6 lan " + std::to_string(lo) + "\nipv6 devices 2\nipv6 unattributed 0 down 0 up\n"),
              std::string::npos)
        << out.str();

    ASSERT_EQ(bwctl({"ipv6", "off"}), 0) << err.str();
    ASSERT_EQ(bwctl({"module"}), 0) << err.str();
    EXPECT_EQ(out.str().find("ipv6"), std::string::npos) << out.str();
    EXPECT_EQ(bwctl({"ipv6", "no-such-if0"}), bwctl::exit_usage);
    EXPECT_EQ(err.str(), "bwctl ipv6: \"no-such-if0\" is not a network interface here\nTry 'bwctl ipv6 --help'.\n");
    EXPECT_EQ(bwctl({"ipv6"}), bwctl::exit_usage);
}

TEST_F(OnModule, BwctlAddrs6ListsTheLearnedAddressesByDevice) {
    const int lo = int(if_nametoindex("lo"));
    ASSERT_NE(lo, 0);
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    ASSERT_EQ(bwctl({"start"}), 0) << err.str();
    host::forward(host::ipv6_frame("2001:db8::7", "2001:db8:ff::1", 100, "02:00:00:00:00:07", lo, 9));
    ASSERT_EQ(bwctl({"addrs6"}), 0) << err.str();
    EXPECT_EQ(out.str(), "ADDRESS6  MAC  RECORD  STORE  IDLE\n") << "nothing while IPv6 is not counted";
    ASSERT_EQ(bwctl({"-j", "addrs6"}), 0) << err.str();
    EXPECT_EQ(out.str(), "[]\n");

    ASSERT_EQ(bwctl({"ipv6", "lo"}), 0) << err.str();
    host::forward(host::ipv4_frame("192.168.1.7", "8.8.8.8", 100, "02:00:00:00:00:07"));
    host::forward(host::ipv6_frame("2001:db8::b", "2001:db8:ff::1", 500, "02:00:00:00:00:0b", lo, 9));
    host::forward(host::ipv6_frame("fe80::7", "2001:db8:ff::1", 100, "02:00:00:00:00:07", lo, 9));
    host::forward(host::ipv6_frame("2001:db8::7", "2001:db8:ff::1", 100, "02:00:00:00:00:07", lo, 9));
    host::clock_step(30);
    host::forward(host::ipv6_frame("2001:db8::7", "2001:db8:ff::1", 100, "02:00:00:00:00:07", lo, 9));
    ASSERT_EQ(bwctl({"addrs6"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "ADDRESS6     MAC                RECORD       STORE   IDLE\n"
              "2001:db8::7  02:00:00:00:00:07  192.168.1.7  slot       0\n"
              "fe80::7      02:00:00:00:00:07  192.168.1.7  slot      30\n"
              "2001:db8::b  02:00:00:00:00:0b  0.0.0.0      device    30\n");
    ASSERT_EQ(bwctl({"-j", "addrs6"}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "[{\"address\":\"2001:db8::7\",\"mac\":\"02:00:00:00:00:07\",\"ip\":\"192.168.1.7\",\"store\":\"slot\","
              "\"idle\":0},"
              "{\"address\":\"fe80::7\",\"mac\":\"02:00:00:00:00:07\",\"ip\":\"192.168.1.7\",\"store\":\"slot\","
              "\"idle\":30},"
              "{\"address\":\"2001:db8::b\",\"mac\":\"02:00:00:00:00:0b\",\"ip\":\"0.0.0.0\",\"store\":\"device\","
              "\"idle\":30}]\n");
    EXPECT_EQ(bwctl({"addrs6", "extra"}), bwctl::exit_usage);
}

TEST_F(OnModule, BwctlAdvisesFromTheModulesOwnState) {
    // Started with no subnet: nothing will be counted.
    EXPECT_EQ(bwctl({"start"}), 0);
    EXPECT_NE(err.str().find("no LAN subnet is set"), std::string::npos) << err.str();
    EXPECT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0);
    EXPECT_EQ(bwctl({"start"}), 0);
    EXPECT_EQ(err.str(), "");

    // Rules are checked against the subnet the module counts.
    EXPECT_EQ(bwctl({"rule", "add", "ip", "10.0.0.5", "up", "1M", "down", "1M"}), 0);
    EXPECT_NE(err.str().find("10.0.0.5"), std::string::npos) << err.str();
    EXPECT_EQ(bwctl({"rule", "add", "ip", "192.168.1.5", "up", "1M", "down", "1M"}), 0);
    EXPECT_EQ(err.str(), "");
}

TEST_F(OnModule, ModuleTellsOfTheFlowtablesItsHookDoesNotSee) {
    ASSERT_EQ(bwctl({"gateway", "192.168.1.0/24"}), 0) << err.str();
    flowtables = offload::flowtable_listing{{{"inet", "filter", "ft", {"lan", "wan"}, false, true},
                                             {"ip", "hw", "nic", {"eth1"}, true, false}},
                                            ""};
    ASSERT_EQ(bwctl({"module"}), 0) << err.str();
    std::string text = out.str();
    EXPECT_NE(text.find("\nflowtable inet filter ft (devices lan, wan; counter): offloaded flows skip the forward "
                        "hook: bwd counts their bytes from conntrack accounting"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nflowtable ip hw nic (devices eth1; hardware offload): flows offloaded to the hardware "
                        "never reach the CPU"),
              std::string::npos)
        << text;
    ASSERT_EQ(bwctl({"-j", "module"}), 0) << err.str();
    EXPECT_NE(out.str().find(",\"flowtables\":[{\"family\":\"inet\",\"table\":\"filter\",\"name\":\"ft\","
                             "\"devices\":[\"lan\",\"wan\"],\"offload\":\"software\",\"counter\":true,\"meaning\":"),
              std::string::npos)
        << out.str();

    flowtables = offload::flowtable_listing{{}, "Error: Operation not permitted"};
    ASSERT_EQ(bwctl({"module"}), 0);
    EXPECT_EQ(out.str().find("flowtable"), std::string::npos) << out.str();
    EXPECT_EQ(err.str(), "module: warning: cannot list the flowtables: Error: Operation not permitted\n");
    ASSERT_EQ(bwctl({"-j", "module"}), 0);
    EXPECT_EQ(out.str().find("flowtables"), std::string::npos) << out.str();
}

}  // namespace
