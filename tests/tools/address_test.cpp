// Text forms of IPv4 and link-layer addresses.
#include <gtest/gtest.h>

#include "tools/manager/address.h"

namespace {

TEST(Ipv4, ParsesDottedQuads) {
    struct scenario {
        const char* text;
        std::optional<manager::ipv4> expected;
    };
    const scenario cases[] = {
        {"192.168.1.100", manager::ipv4{{192, 168, 1, 100}}},
        {"0.0.0.0", manager::ipv4{{0, 0, 0, 0}}},
        {"255.255.255.255", manager::ipv4{{255, 255, 255, 255}}},
        {"256.1.1.1", std::nullopt},
        {"1.1.1", std::nullopt},
        {"1.1.1.1.1", std::nullopt},
        {"1.1.1.01", std::nullopt},  // inet_aton would read octal
        {"1..1.1", std::nullopt},
        {" 1.1.1.1", std::nullopt},
        {"1.1.1.1 ", std::nullopt},
        {"1.1.1.-1", std::nullopt},
        {"1.1.1.1000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manager::parse_ipv4(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Ipv4, ValueIsBigEndianArithmetic) {
    manager::ipv4 a{{192, 168, 1, 2}};
    EXPECT_EQ(a.value(), 0xc0a80102u);
    EXPECT_EQ(manager::ipv4::from_value(0xc0a80102u), a);
    EXPECT_EQ(manager::format_ipv4(a), "192.168.1.2");
}

TEST(Mac, ParsesSixHexBytes) {
    struct scenario {
        const char* text;
        bool ok;
    };
    const scenario cases[] = {
        {"02:00:00:00:00:05", true}, {"AA:bb:CC:dd:EE:ff", true}, {"02:00:00:00:00", false},
        {"02:00:00:00:00:05:06", false}, {"2:00:00:00:00:05", false}, {"02-00-00-00-00-05", false},
        {"02:00:00:00:00:0g", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(manager::parse_mac(c.text).has_value(), c.ok) << c.text;
}

TEST(Mac, FormatsLowerCaseWithLeadingZeros) {
    auto m = manager::parse_mac("0A:0B:0C:0D:0E:0F");
    ASSERT_TRUE(m);
    EXPECT_EQ(manager::format_mac(*m), "0a:0b:0c:0d:0e:0f");
}

TEST(Ipv6, ParsesAnyFormAndFormatsTheShortest) {
    struct scenario {
        const char* text;
        const char* formatted;  // nullptr: refused
    };
    const scenario cases[] = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
        {"2001:db8:1:0:1234:5678:9abc:def0", "2001:db8:1:0:1234:5678:9abc:def0"},
        {"fe80::a", "fe80::a"},
        {"::", "::"},
        {"::ffff:10.0.0.5", "::ffff:10.0.0.5"},
        {"2001:db8::5::1", nullptr},
        {"2001:db8::g", nullptr},
        {"10.0.0.5", nullptr},
        {"", nullptr},
        {"2001:0db8:0000:0000:0000:0000:0000:0000:0005", nullptr},
    };
    for (const auto& c : cases) {
        auto a = manager::parse_ipv6(c.text);
        ASSERT_EQ(a.has_value(), c.formatted != nullptr) << c.text;
        if (a) EXPECT_EQ(manager::format_ipv6(*a), c.formatted) << c.text;
    }
}

}  // namespace
