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
        {"throttle1_ip", {"10.0.0.8"}},
        {"throttle1_mac", {"02:00:00:00:00:08"}},
    };
    EXPECT_EQ(contents_for(layout, clients), expected);
    // Every set is named, empty or not.
    set_contents empty{{"block_ip", {}}, {"block_mac", {}}};
    EXPECT_EQ(contents_for(table_layout{}, {}), empty);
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
