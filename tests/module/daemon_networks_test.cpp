// Several LAN networks at once (commands 13 to 15) and subnet rules.
#include <cerrno>
#include <map>

#include "daemon_fixture.h"
#include "tools/manager/error.h"

namespace bwtest {
namespace {

using ::manager::record_store;

struct cidr {
    ::manager::ipv4 network, mask;
};

cidr net(const std::string& text)
{
    auto slash = text.find('/');
    int prefix = std::stoi(text.substr(slash + 1));
    uint32_t m = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return {ip(text.substr(0, slash)), ::manager::ipv4::from_value(m)};
}

class NetworksTest : public daemon_test {
protected:
    void add(const std::string& text)
    {
        cidr c = net(text);
        daemon->add_network(c.network, c.mask);
    }
    void remove(const std::string& text)
    {
        cidr c = net(text);
        daemon->remove_network(c.network, c.mask);
    }
    // The errno a refused command gave, 0 when it was done.
    template <typename Call>
    int refusal(Call call)
    {
        try {
            call();
        } catch (const ::manager::error& e) {
            return e.code();
        }
        return 0;
    }
    std::vector<std::string> listed()
    {
        std::vector<std::string> out;
        for (const auto& s : daemon->networks())
            out.push_back(::manager::format_subnet({s.network, s.mask}));
        return out;
    }
    // Each client's down and up bytes as the records command gives them.
    std::map<std::string, std::pair<uint64_t, uint64_t>> counts()
    {
        std::map<std::string, std::pair<uint64_t, uint64_t>> out;
        for (const auto& r : daemon->records())
            out[::manager::format_ipv4(r.ip)] = {r.down_bytes, r.up_bytes};
        return out;
    }
};

TEST_F(NetworksTest, EveryNetworkCountsAndTheListKeepsTheirOrder)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    add("10.20.0.0/16");
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.0/24", "192.168.2.0/24", "10.20.0.0/16"}));
    EXPECT_EQ(daemon->state().lan->network, ip("192.168.1.0")) << "the first network is the module's subnet";

    send("192.168.1.5", "8.8.8.8", 100, "02:00:00:00:00:05");
    send("192.168.2.6", "8.8.8.8", 200, "02:00:00:00:01:06");
    send("10.20.3.4", "8.8.8.8", 300, "02:00:00:00:02:04");
    send("8.8.8.8", "192.168.1.5", 1000);
    send("8.8.8.8", "192.168.2.6", 2000);
    send("8.8.8.8", "10.20.3.4", 3000);
    send("192.168.3.1", "8.8.8.8", 400, "02:00:00:00:03:01");  // in none of them
    send("8.8.8.8", "10.21.0.1", 500);
    using counted = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(counts(), (counted{{"10.20.3.4", {3000, 300}}, {"192.168.1.5", {1000, 100}},
                                 {"192.168.2.6", {2000, 200}}}));
}

// 0.0.0.0 is never a client, in a further network as in the first.
TEST_F(NetworksTest, NoClientAtZeroInAFurtherNetwork)
{
    run("192.168.1.0/24");
    add("0.0.0.0/8");
    send("0.0.0.0", "8.8.8.8", 100, "02:00:00:00:00:01");
    send("8.8.8.8", "0.0.0.0", 200);
    send("0.0.0.1", "8.8.8.8", 300, "02:00:00:00:00:02");
    using counted = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(counts(), (counted{{"0.0.0.1", {0, 300}}}));
}

// With every entry of the list a network the walk has no sentinel to end
// at: each network still counts, the last as the first, and an address in
// none of them, 0.0.0.0 in the last, and a packet between the first and the
// last are what they are with fewer networks.
TEST_F(NetworksTest, AFullListCountsEachNetworkAndNothingElse)
{
    run("10.0.1.0/24");
    for (int i = 2; i <= BW_NET_MAX - 1; i++)
        add("10.0." + std::to_string(i) + ".0/24");
    add("0.0.0.0/8");
    ASSERT_EQ(listed().size(), size_t(BW_NET_MAX));
    const std::string last_client = "0.0.0.9";
    const std::string middle_client = "10.0." + std::to_string(BW_NET_MAX / 2) + ".9";
    struct {
        std::string src, dst;
        uint16_t len;
    } packets[] = {
        {"10.0.1.9", "8.8.8.8", 100},
        {"8.8.8.8", "10.0.1.9", 1000},
        {middle_client, "8.8.8.8", 200},
        {"8.8.8.8", middle_client, 2000},
        {last_client, "8.8.8.8", 300},
        {"8.8.8.8", last_client, 3000},
        {"10.0.1.9", last_client, 40},   // between networks: the source's upload
        {last_client, "10.0.1.9", 50},
        {"0.0.0.0", "8.8.8.8", 600},     // never a client
        {"8.8.8.8", "0.0.0.0", 700},
        {"10.0.99.9", "8.8.8.8", 800},   // in none of them
        {"8.8.8.8", "10.0.99.9", 900},
        {"10.0.99.9", "8.8.4.4", 1100},
    };
    for (const auto& p : packets)
        send(p.src, p.dst, p.len, "02:00:00:00:00:09");
    using counted = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(counts(), (counted{{"10.0.1.9", {1000, 140}}, {middle_client, {2000, 200}}, {last_client, {3000, 350}}}));
}

// A packet from one network to another is its source's upload alone,
// whichever network comes first in the list.
TEST_F(NetworksTest, APacketBetweenTwoNetworksIsChargedOnceAsUpload)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    send("192.168.2.6", "192.168.1.5", 700, "02:00:00:00:01:06");
    send("192.168.1.5", "192.168.2.6", 800, "02:00:00:00:00:05");
    send("192.168.2.6", "192.168.1.5", 900, "02:00:00:00:01:06");
    using counted = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(counts(), (counted{{"192.168.1.5", {0, 800}}, {"192.168.2.6", {0, 1600}}}));
}

// 192.168.1.7, 192.168.2.7 and 10.0.0.7 share slot 7: the first to send
// owns it, the others live in the tree, and every byte lands where it
// belongs.
TEST_F(NetworksTest, SlotCollisionsAcrossNetworksStayExact)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    add("10.0.0.0/24");
    const std::vector<std::string> clients = {"192.168.2.7", "192.168.1.7", "10.0.0.7"};
    std::map<std::string, std::pair<uint64_t, uint64_t>> expected;
    for (int round = 0; round < 50; round++)
        for (size_t i = 0; i < clients.size(); i++) {
            uint16_t up = uint16_t(40 + round + i), down = uint16_t(600 + 3 * round + i);
            send(clients[i], "8.8.8.8", up, "02:00:00:00:0" + std::to_string(i) + ":07");
            send("8.8.4.4", clients[i], down);
            expected[clients[i]].first += down;
            expected[clients[i]].second += up;
        }
    EXPECT_EQ(counts(), expected);
    std::map<std::string, record_store> where;
    for (const auto& r : daemon->records())
        where[::manager::format_ipv4(r.ip)] = r.store;
    EXPECT_EQ(where, (std::map<std::string, record_store>{{"10.0.0.7", record_store::tree},
                                                           {"192.168.1.7", record_store::tree},
                                                           {"192.168.2.7", record_store::slot}}));
}

// Removing a network stops its counting and nothing else: the other
// network's records and counting go on, and the removed network's records
// stay with their bytes until it comes back.
TEST_F(NetworksTest, RemovingANetworkKeepsEveryRecord)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    send("192.168.1.5", "8.8.8.8", 100, "02:00:00:00:00:05");
    send("192.168.2.5", "8.8.8.8", 200, "02:00:00:00:01:05");
    remove("192.168.1.0/24");
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.2.0/24"}));
    send("192.168.1.5", "8.8.8.8", 1000, "02:00:00:00:00:05");
    send("8.8.8.8", "192.168.1.5", 1000);
    send("192.168.2.5", "8.8.8.8", 20, "02:00:00:00:01:05");
    send("8.8.8.8", "192.168.2.5", 30);
    using counted = std::map<std::string, std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(counts(), (counted{{"192.168.1.5", {0, 100}}, {"192.168.2.5", {30, 220}}}));
    EXPECT_EQ(daemon->state().lan->network, ip("192.168.2.0"));

    add("192.168.1.0/24");
    send("8.8.8.8", "192.168.1.5", 25);
    EXPECT_EQ(counts()["192.168.1.5"], (std::pair<uint64_t, uint64_t>{25, 100}));

    remove("192.168.1.0/24");
    remove("192.168.2.0/24");
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(daemon->state().lan);
    send("192.168.2.5", "8.8.8.8", 20, "02:00:00:00:01:05");
    EXPECT_EQ(counts().size(), 2u);
    EXPECT_EQ(counts()["192.168.2.5"], (std::pair<uint64_t, uint64_t>{30, 220})) << "no network, no counting";
}

TEST_F(NetworksTest, TheGatewayCommandClearsEveryNetworkAndLeavesOne)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    send("192.168.2.5", "8.8.8.8", 200, "02:00:00:00:01:05");
    ASSERT_EQ(mgr->gateway("10.0.0.0/8"), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"10.0.0.0/8"}));
    EXPECT_TRUE(daemon->records().empty());
    // The gateway command still takes any entry, even one nothing matches,
    // and a network can be added beside it.
    ASSERT_EQ(mgr->gateway("192.168.1.1/24"), 0);
    add("192.168.2.0/24");
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.1/24", "192.168.2.0/24"}));
}

TEST_F(NetworksTest, NetworksThatCannotBeAddedOrRemovedAreRefused)
{
    run("192.168.1.0/24");
    struct {
        const char* what;
        std::string network, mask;
        int add_error;
    } cases[] = {
        {"the same network", "192.168.1.0", "255.255.255.0", EEXIST},
        {"inside it", "192.168.1.128", "255.255.255.128", EEXIST},
        {"around it", "192.168.0.0", "255.255.0.0", EEXIST},
        {"every address", "0.0.0.0", "0.0.0.0", EEXIST},
        {"an address bit outside the mask", "192.168.2.1", "255.255.255.0", EINVAL},
        {"a mask with a hole", "192.168.2.0", "255.0.255.0", EINVAL},
        {"a mask of trailing ones", "0.0.0.255", "0.0.0.255", EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { daemon->add_network(ip(c.network), ip(c.mask)); }), c.add_error) << c.what;
    EXPECT_EQ(refusal([&] { remove("192.168.2.0/24"); }), ENOENT);
    EXPECT_EQ(refusal([&] { remove("192.168.1.0/25"); }), ENOENT) << "removal names a network exactly";
    EXPECT_EQ(mgr->command(BW_NL_CMD_NET_ADD), -KS_EINVAL);
    EXPECT_EQ(mgr->command(BW_NL_CMD_NET_DEL), -KS_EINVAL);

    for (int i = 2; i <= BW_NET_MAX; i++)
        add("10.0." + std::to_string(i) + ".0/24");
    EXPECT_EQ(listed().size(), size_t(BW_NET_MAX));
    EXPECT_EQ(refusal([&] { add("10.1.0.0/24"); }), ENOSPC);
    remove("10.0.5.0/24");
    add("10.1.0.0/24");
    EXPECT_EQ(listed().back(), "10.1.0.0/24");

    host::set_credentials({.net_admin = false});
    manager outsider;
    EXPECT_EQ(outsider.command(BW_NL_CMD_NET_LIST), -KS_EPERM);
    host::set_credentials({});
}

// A guest network covered by a subnet rule: ranked after MAC, address and
// range rules, the newest subnet rule first.
TEST_F(NetworksTest, SubnetRulesRankAfterRangesAndTheNewestWins)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    ASSERT_EQ(mgr->rules({
                  {BW_MATCH_SUBNET, "192.168.2.0", "255.255.255.0", "", 1, 1},
                  {BW_MATCH_SUBNET, "192.168.2.0", "255.255.255.128", "", 2, 2},  // newer, inside it
                  {BW_MATCH_RANGE, "192.168.2.10", "192.168.2.20", "", 3, 3},
                  {BW_MATCH_IP, "192.168.2.15", "", "", 4, 4},
                  {BW_MATCH_MAC, "", "", "02:00:00:00:09:99", 5, 5},
                  {BW_MATCH_SUBNET, "192.168.2.0", "255.255.255.0", "", 6, 6},  // newest subnet rule
                  {BW_MATCH_SUBNET, "192.168.1.0", "255.255.255.192", "", 7, 7},
              }),
              0);
    struct {
        const char* client;
        const char* mac;
        uint64_t quota_kib;  // 0: no rule
    } cases[] = {
        {"192.168.2.200", "02:00:00:00:02:c8", 6},  // the newest subnet rule, over the older one
        {"192.168.2.100", "02:00:00:00:02:64", 6},  // both /24 and /25 cover it: newest wins
        {"192.168.2.12", "02:00:00:00:02:0c", 3},   // the range, over every subnet rule
        {"192.168.2.15", "02:00:00:00:02:0f", 4},   // the address rule, over the range
        {"192.168.2.99", "02:00:00:00:09:99", 5},   // the MAC rule, over all
        {"192.168.1.60", "02:00:00:00:01:3c", 7},   // network order: 60 lies in /26
        {"192.168.1.65", "02:00:00:00:01:41", 0},   // and 65 does not
    };
    for (const auto& c : cases)
        send(c.client, "8.8.8.8", 40, c.mac);
    std::map<std::string, uint64_t> limits;
    for (const auto& r : daemon->records())
        limits[::manager::format_ipv4(r.ip)] = r.up_limit;
    for (const auto& c : cases)
        EXPECT_EQ(limits[c.client], c.quota_kib * 1024) << c.client;
}

TEST_F(NetworksTest, SubnetRulesThatAreNoNetworkAreRefused)
{
    run("192.168.1.0/24");
    struct {
        const char* what;
        rule r;
    } cases[] = {
        {"no network", {BW_MATCH_SUBNET, "", "255.255.255.0", "", 1, 1}},
        {"no mask", {BW_MATCH_SUBNET, "192.168.2.0", "", "", 1, 1}},
        {"an address bit outside the mask", {BW_MATCH_SUBNET, "192.168.2.1", "255.255.255.0", "", 1, 1}},
        {"a mask with a hole", {BW_MATCH_SUBNET, "192.168.0.0", "255.0.255.0", "", 1, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr->rules({c.r}), -KS_EINVAL) << c.what;
    EXPECT_EQ(daemon->state().rules, 0u);
    ASSERT_EQ(mgr->rules({{BW_MATCH_SUBNET, "0.0.0.0", "0.0.0.0", "", 1, 1}}), 0) << "every address";
    send("192.168.1.9", "8.8.8.8", 40, "02:00:00:00:00:09");
    EXPECT_EQ(daemon->records().at(0).up_limit, 1024u);
}

// Restore, take and reapply reach the clients of every network.
TEST_F(NetworksTest, DaemonCommandsReachEveryNetwork)
{
    run("192.168.1.0/24");
    add("192.168.2.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_SUBNET, "192.168.2.0", "255.255.255.0", "", 0, 1}}), 0);
    daemon->restore({ip("192.168.2.7"), mac("02:00:00:00:01:07"), 5000, 0});
    daemon->restore({ip("192.168.1.7"), mac("02:00:00:00:00:07"), 0, 0});
    std::vector<event> got = events->take();
    ASSERT_EQ(got.size(), 1u) << "the guest restored past its quota";
    EXPECT_EQ(got[0].ip, "192.168.2.7");
    EXPECT_EQ(refusal([&] { daemon->restore({ip("192.168.3.7"), mac("02:00:00:00:02:07"), 0, 0}); }), EINVAL);

    auto taken = daemon->take_counters();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].store, record_store::slot);
    EXPECT_EQ(taken[1].store, record_store::tree);
    ASSERT_EQ(mgr->rules({{BW_MATCH_SUBNET, "192.168.1.0", "255.255.255.0", "", 8, 8}}), 0);
    daemon->reapply_rules();
    std::map<std::string, uint64_t> limits;
    for (const auto& r : daemon->records())
        limits[::manager::format_ipv4(r.ip)] = r.down_limit;
    EXPECT_EQ(limits, (std::map<std::string, uint64_t>{{"192.168.1.7", 8192}, {"192.168.2.7", 1024}}));
}

}  // namespace
}  // namespace bwtest
