// Which rule covers a client, as the module decides it.
#include <gtest/gtest.h>

#include "tools/text/arguments.h"
#include "tools/manager/rule_match.h"

namespace {

manager::rule rule(std::vector<std::string> words) { return bwctl::parse_rule(words); }

TEST(RuleMatch, MacThenAddressThenRangeAndTheNewestOfAKind) {
    const std::vector<manager::rule> rules{
        rule({"range", "10.0.0.2-10.0.0.100"}),     // 0
        rule({"ip", "10.0.0.5"}),                   // 1
        rule({"range", "10.0.0.50-10.0.0.60"}),     // 2: newer than 0
        rule({"mac", "02:00:00:00:00:07"}),         // 3
        rule({"ip", "10.0.0.5", "up", "1M"}),       // 4: newer than 1
        rule({"mac", "02:00:00:00:00:07", "up", "1M"}),  // 5: newer than 3
    };
    struct scenario {
        const char* ip;
        std::optional<const char*> mac;
        std::optional<size_t> expected;
    };
    const scenario cases[] = {
        {"10.0.0.5", "02:00:00:00:00:01", 4},   // the newer address rule
        {"10.0.0.5", "02:00:00:00:00:07", 5},   // the MAC wins over the address
        {"10.0.0.200", "02:00:00:00:00:07", 5}, // a MAC rule covers any address
        {"10.0.0.55", std::nullopt, 2},         // the newer of two ranges
        {"10.0.0.2", std::nullopt, 0},          // a range holds its ends
        {"10.0.0.100", std::nullopt, 0},
        {"10.0.0.101", std::nullopt, std::nullopt},
        // The module weighs the last octet most: an address of another /24
        // whose last octet lies between the range's is covered too.
        {"10.0.1.5", "02:00:00:00:00:01", 0},
        {"10.0.1.150", "02:00:00:00:00:01", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<manager::mac_address> mac;
        if (c.mac) mac = manager::parse_mac(*c.mac);
        EXPECT_EQ(manager::covering_rule(rules, *manager::parse_ipv4(c.ip), mac), c.expected) << c.ip;
    }
    EXPECT_EQ(manager::covering_rule({}, *manager::parse_ipv4("10.0.0.5"), std::nullopt), std::nullopt);
}

// Subnet rules come after every range, in ordinary network order.
TEST(RuleMatch, SubnetRulesLast) {
    const std::vector<manager::rule> rules{
        rule({"subnet", "10.0.0.0/16"}),          // 0
        rule({"range", "10.0.2.1-10.0.2.9"}),     // 1
        rule({"subnet", "10.0.2.0/24"}),          // 2: newer than 0
        rule({"ip", "10.0.2.200"}),               // 3
    };
    struct scenario {
        const char* ip;
        std::optional<size_t> expected;
    };
    const scenario cases[] = {
        {"10.0.2.5", 1},          // the range, over both subnets
        {"10.0.2.100", 2},        // the newer of two subnets
        {"10.0.2.200", 3},        // the address rule
        {"10.0.3.100", 0},        // only the /16
        {"10.0.1.3", 1},          // the range's last-octet order, before any subnet
        {"10.1.0.1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager::covering_rule(rules, *manager::parse_ipv4(c.ip), std::nullopt), c.expected) << c.ip;
}

}  // namespace
