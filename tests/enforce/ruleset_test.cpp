// The table's scripts: what each set holds for the clients over quota, and
// the element changes between two states.  That nft takes the scripts is
// tested against the real nftables (nft_table_test.cpp).
#include <gtest/gtest.h>

#include "tools/bwd/enforce/ruleset.h"

namespace {

using namespace bwd::enforce;

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }
manager::mac_address mac(const char* t) { return *manager::parse_mac(t); }

const action kBlock{action_kind::block, 0};
const action kSlow{action_kind::throttle, 125000};
const action kSlower{action_kind::throttle, 12500};
const action kNotify{action_kind::notify, 0};

TEST(Ruleset, ContentsByAction) {
    table_layout layout{"bandwidth", {125000, 12500}};
    std::vector<held_client> clients{
        {ip("10.0.0.5"), mac("02:00:00:00:00:05"), kBlock},
        {ip("10.0.0.6"), std::nullopt, kBlock},  // no MAC known: by address only
        {ip("10.0.0.7"), mac("02:00:00:00:00:07"), kSlow},
        {ip("10.0.0.8"), mac("02:00:00:00:00:08"), kSlower},
        {ip("10.0.0.9"), mac("02:00:00:00:00:09"), kNotify},
        {ip("10.0.0.10"), mac("02:00:00:00:00:0a"), {action_kind::throttle, 1}},  // a rate not laid out
    };
    set_contents expected{
        {"block_ip", {"10.0.0.5", "10.0.0.6"}},
        {"block_mac", {"02:00:00:00:00:05"}},
        {"throttle0_ip", {"10.0.0.7"}},
        {"throttle0_mac", {"02:00:00:00:00:07"}},
        {"throttle0_up_mac", {"02:00:00:00:00:07 : \"throttle0_m020000000007_up\""}},
        {"throttle0_up_ip", {"10.0.0.7 : \"throttle0_m020000000007_up\""}},
        {"throttle0_down_ip", {"10.0.0.7 : \"throttle0_m020000000007_down\""}},
        {"throttle1_ip", {"10.0.0.8"}},
        {"throttle1_mac", {"02:00:00:00:00:08"}},
        {"throttle1_up_mac", {"02:00:00:00:00:08 : \"throttle1_m020000000008_up\""}},
        {"throttle1_up_ip", {"10.0.0.8 : \"throttle1_m020000000008_up\""}},
        {"throttle1_down_ip", {"10.0.0.8 : \"throttle1_m020000000008_down\""}},
    };
    EXPECT_EQ(contents_for(layout, clients), expected);
    // Every set is named, empty or not.
    set_contents empty{{"block_ip", {}}, {"block_mac", {}}};
    EXPECT_EQ(contents_for(table_layout{}, {}), empty);
}

// A device's addresses share its buckets: the IPv4 addresses of one MAC
// map to the same limits, and an address with no MAC known is a device of
// its own.
TEST(Ruleset, ThrottledDevicesShareTheirBuckets) {
    table_layout layout{"bandwidth", {125000}};
    std::vector<held_client> clients{
        {ip("10.0.0.7"), mac("02:00:00:00:00:07"), kSlow},
        {ip("10.0.0.17"), mac("02:00:00:00:00:07"), kSlow},  // a second address of the same device
        {ip("10.0.0.8"), std::nullopt, kSlow},
    };
    set_contents c = contents_for(layout, clients);
    EXPECT_EQ(c["throttle0_up_mac"], (std::set<std::string>{"02:00:00:00:00:07 : \"throttle0_m020000000007_up\""}));
    EXPECT_EQ(c["throttle0_up_ip"], (std::set<std::string>{"10.0.0.17 : \"throttle0_m020000000007_up\"",
                                                            "10.0.0.7 : \"throttle0_m020000000007_up\"",
                                                            "10.0.0.8 : \"throttle0_a0a000008_up\""}));
    EXPECT_EQ(c["throttle0_down_ip"], (std::set<std::string>{"10.0.0.17 : \"throttle0_m020000000007_down\"",
                                                              "10.0.0.7 : \"throttle0_m020000000007_down\"",
                                                              "10.0.0.8 : \"throttle0_a0a000008_down\""}));
    std::string table = replace_script(layout, c);
    for (const char* part :
         {"limit throttle0_m020000000007_up { rate over 125000 bytes/second burst 3000 bytes }\n",
          "limit throttle0_m020000000007_down { rate over 125000 bytes/second burst 3000 bytes }\n",
          "limit throttle0_a0a000008_up { rate over 125000 bytes/second burst 3000 bytes }\n",
          "limit throttle0_a0a000008_down { rate over 125000 bytes/second burst 3000 bytes }\n",
          "set throttle0_m020000000007_ip6 { type ipv6_addr; size 4096; flags dynamic,timeout; timeout 20m; }\n",
          "  chain throttle0_learn6 {\n"
          "    ether saddr 02:00:00:00:00:07 update @throttle0_m020000000007_ip6 { ip6 saddr }\n  }\n",
          "  chain throttle0_down6 {\n"
          "    ip6 daddr @throttle0_m020000000007_ip6 limit name \"throttle0_m020000000007_down\" drop\n  }\n"})
        EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << table;
    // IPv6 is by MAC: no address set for a device known by address only.
    EXPECT_EQ(table.find("throttle0_a0a000008_ip6"), std::string::npos) << table;
    EXPECT_EQ(table.find("limit throttle0_m020000000007_up", table.find("limit throttle0_m020000000007_up") + 1),
              std::string::npos)
        << "one pair of buckets per device\n"
        << table;
}

// Devices coming and going: buckets and address sets made before anything
// refers to them and taken away after nothing does; the device chains
// written again only when their devices change.
TEST(Ruleset, DevicesComeAndGo) {
    table_layout layout{"bw_test", {12500}};
    std::vector<held_client> one{{ip("10.0.0.7"), mac("02:00:00:00:00:07"), kSlower}};
    std::vector<held_client> two = one;
    two.push_back({ip("10.0.0.8"), std::nullopt, kSlower});
    set_contents a = contents_for(layout, one), b = contents_for(layout, two);
    EXPECT_EQ(update_script(layout, a, b),
              "add limit inet bw_test throttle0_a0a000008_up { rate over 12500 bytes/second burst 3000 bytes }\n"
              "add limit inet bw_test throttle0_a0a000008_down { rate over 12500 bytes/second burst 3000 bytes }\n"
              "add element inet bw_test throttle0_ip { 10.0.0.8 }\n"
              "add element inet bw_test throttle0_up_ip { 10.0.0.8 : \"throttle0_a0a000008_up\" }\n"
              "add element inet bw_test throttle0_down_ip { 10.0.0.8 : \"throttle0_a0a000008_down\" }\n");
    std::string release = update_script(layout, b, contents_for(layout, {}));
    EXPECT_EQ(release,
              "delete element inet bw_test throttle0_ip { 10.0.0.7, 10.0.0.8 }\n"
              "delete element inet bw_test throttle0_mac { 02:00:00:00:00:07 }\n"
              "flush set inet bw_test throttle0_ip6\n"
              "delete element inet bw_test throttle0_up_mac { 02:00:00:00:00:07 : \"throttle0_m020000000007_up\" }\n"
              "delete element inet bw_test throttle0_up_ip { 10.0.0.7 : \"throttle0_m020000000007_up\", 10.0.0.8 : "
              "\"throttle0_a0a000008_up\" }\n"
              "delete element inet bw_test throttle0_down_ip { 10.0.0.7 : \"throttle0_m020000000007_down\", 10.0.0.8 : "
              "\"throttle0_a0a000008_down\" }\n"
              "flush chain inet bw_test throttle0_learn6\n"
              "flush chain inet bw_test throttle0_down6\n"
              "delete limit inet bw_test throttle0_a0a000008_up\n"
              "delete limit inet bw_test throttle0_a0a000008_down\n"
              "delete set inet bw_test throttle0_m020000000007_ip6\n"
              "delete limit inet bw_test throttle0_m020000000007_up\n"
              "delete limit inet bw_test throttle0_m020000000007_down\n");
    // A MAC learned for a held address moves it to that device.
    std::vector<held_client> known{{ip("10.0.0.8"), mac("02:00:00:00:00:08"), kSlower}};
    std::vector<held_client> unknown{{ip("10.0.0.8"), std::nullopt, kSlower}};
    std::string moved = update_script(layout, contents_for(layout, unknown), contents_for(layout, known));
    for (const char* part : {"add set inet bw_test throttle0_m020000000008_ip6 {",
                             "delete element inet bw_test throttle0_up_ip { 10.0.0.8 : \"throttle0_a0a000008_up\" }\n"
                             "add element inet bw_test throttle0_up_ip { 10.0.0.8 : \"throttle0_m020000000008_up\" }\n",
                             "add rule inet bw_test throttle0_learn6 ether saddr 02:00:00:00:00:08 update "
                             "@throttle0_m020000000008_ip6 { ip6 saddr }\n",
                             "delete limit inet bw_test throttle0_a0a000008_down\n"})
        EXPECT_NE(moved.find(part), std::string::npos) << part << "\n" << moved;
    EXPECT_LT(moved.find("add limit"), moved.find("add element"));
    EXPECT_LT(moved.find("add rule"), moved.find("delete limit"));
}

TEST(Ruleset, UpdatesAreTheDifference) {
    table_layout layout{"bw_test", {125000}};
    set_contents from{{"block_ip", {"10.0.0.5", "10.0.0.6"}},
                      {"block_mac", {"02:00:00:00:00:05"}},
                      {"throttle0_ip", {}},
                      {"throttle0_mac", {}}};
    set_contents to{{"block_ip", {"10.0.0.6"}},
                    {"block_mac", {}},
                    {"throttle0_ip", {"10.0.0.5", "10.0.0.7"}},
                    {"throttle0_mac", {"02:00:00:00:00:05"}}};
    EXPECT_EQ(update_script(layout, from, to),
              "delete element inet bw_test block_ip { 10.0.0.5 }\n"
              "delete element inet bw_test block_mac { 02:00:00:00:00:05 }\n"
              "flush set inet bw_test block_ip6\n"
              "add element inet bw_test throttle0_ip { 10.0.0.5, 10.0.0.7 }\n"
              "add element inet bw_test throttle0_mac { 02:00:00:00:00:05 }\n");
    EXPECT_EQ(update_script(layout, to, to), "");
}

TEST(Ruleset, TableNames) {
    for (const char* ok : {"bandwidth", "bw_1", "B"}) EXPECT_TRUE(valid_table_name(ok)) << ok;
    for (const char* bad : {"", "1bw", "bw-x", "bw x", "bw;flush ruleset", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(valid_table_name(bad)) << bad;
}

}  // namespace
