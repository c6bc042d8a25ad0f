// The enforcer on the real nftables, in a network namespace of this test's
// own (unshare), so that the machine's ruleset is never touched.  Skipped
// where the kernel refuses a namespace or nf_tables.
#include <gtest/gtest.h>

#include "nft_sets.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tools/bwd/enforce/enforcer.h"
#include "tools/bwd/enforce/offload_counter.h"

namespace {

using namespace bwd::enforce;

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }
manager::mac_address mac(const char* t) { return *manager::parse_mac(t); }

struct NftTable : testing::Test {
    std::unique_ptr<nft_runner> nft = open_libnftables();
    std::vector<std::string> logged;
    table_layout layout{"bandwidth", {125000, 25000}};
    held_client blocked{ip("10.0.0.5"), mac("02:00:00:00:00:05"), {action_kind::block, 0}};
    held_client throttled{ip("10.0.0.6"), mac("02:00:00:00:00:06"), {action_kind::throttle, 25000}};

    void SetUp() override {
        if (std::string why = nft_sets::own_namespace(); !why.empty()) GTEST_SKIP() << why;
        // Someone else's table, which must outlive everything we do.
        nft_result other = nft->run("table ip other { set keep { type ipv4_addr; elements = { 192.0.2.9 }; }; }");
        ASSERT_TRUE(other.ok) << other.error;
    }

    std::unique_ptr<enforcer> make() {
        return std::make_unique<enforcer>(open_libnftables(),
                                          [this](log_level, const std::string& m) { logged.push_back(m); });
    }

    std::set<std::string> elements(const std::string& set) { return nft_sets::elements("bandwidth", set); }
    bool table_exists(const std::string& ref) { return nft_sets::table_exists(ref); }

    using S = std::set<std::string>;
};

TEST_F(NftTable, LaidOutWithTheHeldClients) {
    auto e = make();
    e->reset(layout, {blocked, throttled});
    ASSERT_TRUE(e->in_step()) << (logged.empty() ? "" : logged[0]);
    EXPECT_EQ(elements("block_ip"), S{"10.0.0.5"});
    EXPECT_EQ(elements("block_mac"), S{"02:00:00:00:00:05"});
    EXPECT_EQ(elements("throttle0_ip"), S{});
    EXPECT_EQ(elements("throttle1_ip"), S{"10.0.0.6"});
    EXPECT_EQ(elements("throttle1_mac"), S{"02:00:00:00:00:06"});

    nft_result chain = nft->run("list chain inet bandwidth forward");
    ASSERT_TRUE(chain.ok) << chain.error;
    EXPECT_NE(chain.output.find("type filter hook forward priority filter; policy accept;"), std::string::npos)
        << chain.output;
    EXPECT_NE(chain.output.find("limit name ip daddr map @throttle1_down_ip drop"), std::string::npos) << chain.output;
    nft_result bucket = nft->run("list limit inet bandwidth throttle1_m020000000006_down");
    ASSERT_TRUE(bucket.ok) << bucket.error;
    EXPECT_NE(bucket.output.find("rate over 25000 bytes/second burst 3000 bytes"), std::string::npos) << bucket.output;
    EXPECT_TRUE(table_exists("ip other"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(NftTable, EventsMoveClientsInAndOut) {
    auto e = make();
    e->reset(layout, {});
    e->hold(blocked);
    EXPECT_EQ(elements("block_ip"), S{"10.0.0.5"});
    e->hold(throttled);
    EXPECT_EQ(elements("throttle1_ip"), S{"10.0.0.6"});
    e->hold({blocked.ip, blocked.mac, throttled.act});  // a new action after a reload
    EXPECT_EQ(elements("block_ip"), S{});
    EXPECT_EQ(elements("throttle1_ip"), (S{"10.0.0.5", "10.0.0.6"}));
    e->release(ip("10.0.0.6"));
    EXPECT_EQ(elements("throttle1_ip"), S{"10.0.0.5"});
    EXPECT_EQ(elements("throttle1_mac"), S{"02:00:00:00:00:05"});
    e->release_all();
    EXPECT_EQ(elements("throttle1_ip"), S{});
    EXPECT_EQ(elements("throttle1_mac"), S{});
    // No device's buckets or address set outlive it.
    nft_result left = nft->run("list table inet bandwidth");
    ASSERT_TRUE(left.ok) << left.error;
    EXPECT_EQ(left.output.find("_m0200"), std::string::npos) << left.output;
    EXPECT_TRUE(logged.empty()) << logged[0];
}

TEST_F(NftTable, AHeldMacsIpv6AddressesAreLearnedHeldBothWaysAndForgottenAtItsRelease) {
    auto e = make();
    e->reset(layout, {blocked, throttled});
    nft_result chain = nft->run("list chain inet bandwidth forward");
    ASSERT_TRUE(chain.ok) << chain.error;
    // As nft lists them: the IPv6 test is implied by ip6 saddr.
    for (const char* rule : {"ether saddr @block_mac update @block_ip6 { ip6 saddr }",
                             "ip6 daddr @block_ip6 drop",
                             "ether saddr @throttle1_mac update @throttle1_ip6 { ip6 saddr } jump throttle1_learn6",
                             "ip6 daddr @throttle1_ip6 jump throttle1_down6"})
        EXPECT_NE(chain.output.find(rule), std::string::npos) << rule << "\n" << chain.output;
    // Every address of the device to its one download bucket.
    for (auto [name, rule] : {std::pair{"throttle1_learn6", "ether saddr 02:00:00:00:00:06 update "
                                                            "@throttle1_m020000000006_ip6 { ip6 saddr }"},
                              std::pair{"throttle1_down6", "ip6 daddr @throttle1_m020000000006_ip6 limit name "
                                                           "\"throttle1_m020000000006_down\" drop"}}) {
        nft_result device = nft->run(std::string("list chain inet bandwidth ") + name);
        ASSERT_TRUE(device.ok) << device.error;
        EXPECT_NE(device.output.find(rule), std::string::npos) << rule << "\n" << device.output;
    }
    // What the forward chain would learn from the held MACs' sends.
    ASSERT_TRUE(nft->run("add element inet bandwidth block_ip6 { 2001:db8::5 }\n"
                         "add element inet bandwidth throttle1_ip6 { 2001:db8::6 }")
                    .ok);
    e->release(ip("10.0.0.5"));
    EXPECT_EQ(elements("block_ip6"), S{});
    EXPECT_EQ(elements("throttle1_ip6").count("2001:db8::6"), 1u) << "a MAC still held keeps its addresses";
    EXPECT_TRUE(logged.empty()) << logged[0];
}

TEST_F(NftTable, ARestartedDaemonLaysTheSameTable) {
    auto first = make();
    first->reset(layout, {blocked});
    first->shutdown(false);
    first.reset();
    EXPECT_EQ(elements("block_ip"), S{"10.0.0.5"});  // held while no daemon runs

    auto second = make();
    second->reset(layout, {blocked});  // from the module's marks
    EXPECT_EQ(elements("block_ip"), S{"10.0.0.5"});
    second->shutdown(true);
    EXPECT_FALSE(table_exists("inet bandwidth"));
    EXPECT_TRUE(table_exists("ip other"));
}

TEST_F(NftTable, ATableDeletedUnderUsIsLaidAgain) {
    auto e = make();
    e->reset(layout, {blocked});
    ASSERT_TRUE(nft->run("delete table inet bandwidth").ok);
    e->hold(throttled);
    EXPECT_TRUE(e->in_step());
    EXPECT_EQ(elements("block_ip"), S{"10.0.0.5"});
    EXPECT_EQ(elements("throttle1_ip"), S{"10.0.0.6"});
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("cannot update the sets of table inet bandwidth: Error:"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[1], "nftables: table inet bandwidth is in place again");
}

TEST_F(NftTable, WhileFlowtablesOffloadTheChainRunsFirstAndTheSlowPathIsCounted) {
    auto e = make();
    table_layout offloading = layout;
    // A kernel without flowtables (the VM test's has them) lays out the
    // slow path's set alone.
    offloading.offloading = nft->run("table inet probe { flowtable f { hook ingress priority 0; }; }\n"
                                     "delete table inet probe\n")
                                .ok;
    e->reset(offloading, {blocked, throttled});
    ASSERT_TRUE(e->in_step()) << (logged.empty() ? "" : logged[0]);
    nft_result chain = nft->run("list chain inet bandwidth forward");
    if (offloading.offloading) {
        EXPECT_NE(chain.output.find("type filter hook forward priority filter - 1; policy accept;"), std::string::npos)
            << chain.output;
        EXPECT_NE(chain.output.find("ip daddr @throttle1_ip flow add @held"), std::string::npos) << chain.output;
    }

    // Datagrams on loopback pass conntrack and the set alike: the slow
    // path carried all of them, the counter credits nothing.
    std::ofstream("/proc/sys/net/netfilter/nf_conntrack_acct") << "1\n";
    ASSERT_EQ(system("ip link set lo up"), 0);
    offload_counter counter(open_libnftables, offload::open_conntrack,
                            [] () -> std::unique_ptr<manager::netlink_transport> {
                                ADD_FAILURE() << "nothing to add to the records";
                                return nullptr;
                            },
                            [this](log_level, const std::string& m) { logged.push_back(m); });
    ASSERT_TRUE(counter.start("bandwidth", {{ip("127.0.0.0"), ip("255.0.0.0")}}, offloading.offloading)) << logged[0];
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; ++i) sendto(fd, "payload", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    EXPECT_TRUE(counter.step());
    slow_path_counts slow = parse_slow_path_set(nft->run("list set inet bandwidth_offload slow").output);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow.begin()->second, 3u * (20 + 8 + 7));
    // The daemon's table laid out again leaves the counts alone.
    e->reset(offloading, {blocked});
    EXPECT_EQ(parse_slow_path_set(nft->run("list set inet bandwidth_offload slow").output), slow);
    counter.stop();
    EXPECT_FALSE(table_exists("inet bandwidth_offload"));
    EXPECT_EQ(counter.credited(), 0u);
    EXPECT_TRUE(logged.empty()) << logged[0];
}

}  // namespace
