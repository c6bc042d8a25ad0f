// bwctl's argument parsers: what they accept and the messages they refuse with.
#include <gtest/gtest.h>

#include "tools/text/arguments.h"

namespace {

using bwctl::usage_error;

std::string error_of(auto&& f) {
    try {
        f();
    } catch (const usage_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ParseQuota, UnitsToKib) {
    struct scenario {
        const char* text;
        uint64_t kib;
    };
    const scenario cases[] = {
        {"none", 0},
        {"0", 0},
        {"0G", 0},
        {"1024", 1},
        {"2048B", 2},
        {"1K", 1},
        {"512KiB", 512},
        {"1M", 1024},
        {"3MiB", 3072},
        {"1G", 1u << 20},
        {"2GiB", 2u << 20},
        {"1T", 1u << 30},
        {"1TiB", 1u << 30},
        {"1024kB", 1000},
        {"128MB", 125000},
        {"1TB", 976562500},
        {"2GB", 1953125},
        {"16777215T", 16777215ull << 30},
        {"18014398509481983K", (1ull << 54) - 1},
        // Any case; Ki, Mi, Gi, Ti as well.
        {"1g", 1u << 20},
        {"500m", 500u << 10},
        {"2gib", 2u << 20},
        {"1Gi", 1u << 20},
        {"3ti", 3ull << 30},
        {"7b", 1},
        {"2KB", 2},  // 2000 bytes, rounded up to 2048
        {"2kb", 2},
        // Not a whole KiB: rounded up to the next.
        {"1GB", 976563},
        {"1000MB", 976563},
        {"1MB", 977},
        {"1kB", 1},
        {"1", 1},
        {"1500B", 2},
        {"1025", 2},
        {"18446744073709550592", (1ull << 54) - 1},  // 2^64 - 1024 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(bwctl::parse_quota(c.text), c.kib) << c.text;
}

TEST(ParseQuota, TellsWhatWasAskedFor) {
    bwctl::quota_amount gb = bwctl::parse_quota_amount("1GB");
    EXPECT_EQ(gb.bytes, 1000000000u);
    EXPECT_TRUE(gb.rounded());
    bwctl::quota_amount gib = bwctl::parse_quota_amount("1G");
    EXPECT_EQ(gib.bytes, 1u << 30);
    EXPECT_FALSE(gib.rounded());
    EXPECT_FALSE(bwctl::parse_quota_amount("none").rounded());
}

TEST(ParseQuota, RefusalsNameTheValue) {
    struct scenario {
        std::string text;
        std::string message;
    };
    const std::string units =
        "units are B, K/KiB, M/MiB, G/GiB, T/TiB (powers of 1024) and KB, MB, GB, TB (powers of 1000), in any case";
    const std::string whole = ": expected a whole number with an optional unit, or none";
    const std::string most = " is too large: the most is 18014398509481983 KiB";
    const scenario cases[] = {
        {"16777216T", "quota \"16777216T\"" + most},
        {"18014398509481984K", "quota \"18014398509481984K\"" + most},
        {"18446744073709550593", "quota \"18446744073709550593\"" + most},  // rounds up to 2^54 KiB
        {"99999999999999999999999", "quota \"99999999999999999999999\"" + most},
        {"5X", "invalid quota \"5X\": unknown unit \"X\"; " + units},
        {"5Kibi", "invalid quota \"5Kibi\": unknown unit \"Kibi\"; " + units},
        {"5 M", "invalid quota \"5 M\": unknown unit \" M\"; " + units},
        {"1.5M", "invalid quota \"1.5M\"" + whole},
        {"-1K", "invalid quota \"-1K\"" + whole},
        {"", "invalid quota \"\"" + whole},
        {"M", "invalid quota \"M\"" + whole},
        // Bytes a terminal would act on are shown escaped.
        {"5\x1b[2J", "invalid quota \"5\\x1b[2J\": unknown unit \"\\x1b[2J\"; " + units},
        // A long token is cut.
        {std::string(100, '9'), "quota \"" + std::string(80, '9') + "\"..." + most},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { bwctl::parse_quota(c.text); }), c.message);
}

TEST(ParseCidr, NetworkAndMask) {
    struct scenario {
        const char* text;
        manager::ipv4 network, mask;
    };
    const scenario cases[] = {
        {"192.168.1.0/24", {{192, 168, 1, 0}}, {{255, 255, 255, 0}}},
        {"10.0.0.0/8", {{10, 0, 0, 0}}, {{255, 0, 0, 0}}},
        {"192.168.1.7/32", {{192, 168, 1, 7}}, {{255, 255, 255, 255}}},
        {"0.0.0.0/0", {{0, 0, 0, 0}}, {{0, 0, 0, 0}}},
        {"172.16.0.0/12", {{172, 16, 0, 0}}, {{255, 240, 0, 0}}},
    };
    for (const auto& c : cases) {
        auto s = bwctl::parse_cidr(c.text);
        EXPECT_EQ(s.network, c.network) << c.text;
        EXPECT_EQ(s.mask, c.mask) << c.text;
    }
}

TEST(ParseCidr, Refusals) {
    struct scenario {
        const char* text;
        const char* message;
    };
    const scenario cases[] = {
        {"192.168.1.1/24", "192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?"},
        {"10.1.2.3/8", "10.1.2.3/8 has host bits set; did you mean 10.0.0.0/8?"},
        {"192.168.1.0/33", "invalid prefix length \"33\" in \"192.168.1.0/33\": expected 0 to 32"},
        {"192.168.1.0/", "invalid prefix length \"\" in \"192.168.1.0/\": expected 0 to 32"},
        {"192.168.1.0/-1", "invalid prefix length \"-1\" in \"192.168.1.0/-1\": expected 0 to 32"},
        {"192.168.1.0/2x", "invalid prefix length \"2x\" in \"192.168.1.0/2x\": expected 0 to 32"},
        {"300.168.1.0/24", "invalid address \"300.168.1.0\" in \"300.168.1.0/24\""},
        {"192.168.1/24", "invalid address \"192.168.1\" in \"192.168.1/24\""},
        {"192.168.1.0", "\"192.168.1.0\" has no prefix length: write NETWORK/PREFIX, such as 192.168.1.0/24"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { bwctl::parse_cidr(c.text); }), c.message);
}

std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

TEST(ParseRule, Kinds) {
    auto mac = bwctl::parse_rule(words({"mac", "02:00:00:00:00:05", "down", "none"}));
    EXPECT_EQ(mac.kind, manager::match_kind::mac);
    EXPECT_EQ(manager::format_mac(mac.mac), "02:00:00:00:00:05");
    EXPECT_FALSE(mac.up_kib);
    EXPECT_EQ(mac.down_kib, 0u);

    auto ip = bwctl::parse_rule(words({"ip", "192.168.1.5", "up", "1G", "down", "10G"}));
    EXPECT_EQ(ip.kind, manager::match_kind::ip);
    EXPECT_EQ(ip.first, (manager::ipv4{{192, 168, 1, 5}}));
    EXPECT_EQ(ip.up_kib, 1u << 20);
    EXPECT_EQ(ip.down_kib, 10u << 20);

    auto range = bwctl::parse_rule(words({"range", "192.168.1.100-192.168.1.150", "down", "1M", "up", "512K"}));
    EXPECT_EQ(range.kind, manager::match_kind::range);
    EXPECT_EQ(range.first, (manager::ipv4{{192, 168, 1, 100}}));
    EXPECT_EQ(range.last, (manager::ipv4{{192, 168, 1, 150}}));
    EXPECT_EQ(range.up_kib, 512u);
    EXPECT_EQ(range.down_kib, 1024u);

    auto single = bwctl::parse_rule(words({"range", "10.0.0.7-10.0.0.7"}));
    EXPECT_EQ(single.first, single.last);
    EXPECT_FALSE(single.up_kib);
    EXPECT_FALSE(single.down_kib);
}

TEST(ParseRule, Refusals) {
    struct scenario {
        std::vector<std::string> words;
        const char* message;
    };
    const scenario cases[] = {
        {{}, "expected mac MAC, ip ADDR, range ADDR-ADDR or subnet CIDR"},
        {words({"host", "1.2.3.4"}), "unknown rule kind \"host\": expected mac, ip, range or subnet"},
        {words({"ip"}), "ip needs a value"},
        {words({"mac", "02:00:00:00:00"}), "invalid MAC address \"02:00:00:00:00\": expected six hex bytes such as 02:00:00:00:00:05"},
        {words({"ip", "1.2.3"}), "invalid address \"1.2.3\""},
        {words({"range", "10.0.0.1"}), "invalid range \"10.0.0.1\": expected ADDR-ADDR"},
        {words({"range", "10.0.0.1-10.0.0"}), "invalid address \"10.0.0\""},
        {words({"range", "10.0.0.9-10.0.0.1"}), "range 10.0.0.9-10.0.0.1 ends before it starts"},
        {words({"range", "192.168.1.250-192.168.2.5"}),
         "range 192.168.1.250-192.168.2.5 spans more than one /24; the module orders addresses by their last "
         "octet first, so give one range per /24"},
        {words({"ip", "1.2.3.4", "up"}), "up needs a quota"},
        {words({"ip", "1.2.3.4", "up", "1M", "up", "2M"}), "up given twice"},
        {words({"ip", "1.2.3.4", "sideways", "1M"}), "unexpected \"sideways\": expected up Q or down Q"},
        {words({"ip", "1.2.3.4", "down", "1.5G"}),
         "invalid quota \"1.5G\": expected a whole number with an optional unit, or none"},
        {words({"ip\x07", "1.2.3.4"}), "unknown rule kind \"ip\\x07\": expected mac, ip, range or subnet"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { bwctl::parse_rule(c.words); }), c.message);
}

TEST(ParseRule, NotesSayWhatTheModuleWillHold) {
    struct scenario {
        std::vector<std::string> words;
        std::vector<std::string> notes;
    };
    const std::string standard = "the module applies its default of 1 MiB";
    const scenario cases[] = {
        {words({"ip", "1.2.3.4", "up", "1G", "down", "none"}), {}},
        {words({"ip", "1.2.3.4", "up", "0", "down", "2GB"}), {}},
        {words({"mac", "02:00:00:00:00:05", "down", "500M"}),
         {"warning: no up quota given: " + standard + "; write \"up none\" for no quota"}},
        {words({"ip", "1.2.3.4", "up", "1M"}),
         {"warning: no down quota given: " + standard + "; write \"down none\" for no quota"}},
        {words({"range", "10.0.0.1-10.0.0.9"}),
         {"warning: no quota given: " + standard + " to both up and down; write \"up none down none\" for no quota"}},
        {words({"ip", "1.2.3.4", "up", "1GB", "down", "1500"}),
         {"note: up 1GB is 976563 KiB (1000000512 bytes): quotas go to the module in whole KiB",
          "note: down 1500 is 2 KiB (2048 bytes): quotas go to the module in whole KiB"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notes;
        bwctl::parse_rule(c.words, &notes);
        EXPECT_EQ(notes, c.notes) << c.words[0];
    }
}

TEST(SubnetWarning, RulesThatCannotMatch) {
    const bwctl::subnet lan = bwctl::parse_cidr("192.168.1.0/28");
    struct scenario {
        std::vector<std::string> words;
        std::optional<std::string> warning;
    };
    const std::string none = " lies outside the subnet 192.168.1.0/28: the rule matches no client, since the module "
                             "counts none outside it";
    const scenario cases[] = {
        {words({"ip", "192.168.1.15", "up", "none", "down", "none"}), std::nullopt},
        {words({"range", "192.168.1.0-192.168.1.15", "up", "none", "down", "none"}), std::nullopt},
        {words({"mac", "02:00:00:00:00:05", "up", "none", "down", "none"}), std::nullopt},
        {words({"ip", "192.168.1.16", "up", "none", "down", "none"}), "warning: 192.168.1.16" + none},
        {words({"ip", "10.0.0.5", "up", "none", "down", "none"}), "warning: 10.0.0.5" + none},
        {words({"range", "192.168.1.16-192.168.1.99", "up", "none", "down", "none"}),
         "warning: 192.168.1.16-192.168.1.99" + none},
        {words({"range", "192.168.1.10-192.168.1.20", "up", "none", "down", "none"}),
         "warning: 192.168.1.10-192.168.1.20 lies partly outside the subnet 192.168.1.0/28: the module counts no "
         "client outside it"},
    };
    for (const auto& c : cases) EXPECT_EQ(bwctl::subnet_warning(bwctl::parse_rule(c.words), lan), c.warning) << c.words[1];
}

TEST(ParseResetTargets, PairsAndRefusals) {
    auto t = bwctl::parse_reset_targets(words({"02:00:00:00:00:05", "10.0.0.5", "02:00:00:00:00:06", "10.0.0.6"}));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(manager::reset_token(t[1]), "02:00:00:00:00:06=10.0.0.6");
    EXPECT_EQ(error_of([] { bwctl::parse_reset_targets(words({"02:00:00:00:00:05"})); }),
              "expected MAC ADDR pairs; \"02:00:00:00:00:05\" has no partner");
    EXPECT_EQ(error_of([] { bwctl::parse_reset_targets(words({"10.0.0.5", "02:00:00:00:00:05"})); }),
              "invalid MAC address \"10.0.0.5\": expected six hex bytes such as 02:00:00:00:00:05");
    EXPECT_EQ(error_of([] { bwctl::parse_reset_targets(words({"02:00:00:00:00:05", "10.0.0.500"})); }),
              "invalid address \"10.0.0.500\"");
}

TEST(ParseCount, PositiveWholeNumbers) {
    EXPECT_EQ(bwctl::parse_count("--count", "3"), 3u);
    for (const char* bad : {"0", "-1", "x", "", "2x"})
        EXPECT_EQ(error_of([&] { bwctl::parse_count("--count", bad); }),
                  "--count needs a positive whole number, not \"" + std::string(bad) + "\"");
}

}  // namespace
