// The configuration file: what a good one gives, and that every mistake is
// named with the file and its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tools/bwd/config.h"

namespace {

using bwd::parse_config;

TEST(Config, TheExampleReads) {
    bwd::config c = bwd::load_config(EXAMPLES_DIR "/bwd.toml");
    EXPECT_EQ(manager::format_ipv4(c.network), "192.168.1.0");
    EXPECT_EQ(manager::format_ipv4(c.mask), "255.255.255.0");
    EXPECT_EQ(c.state_dir, "/var/lib/bandwidth");
    EXPECT_EQ(c.interval, 60);
    EXPECT_EQ(c.period, (bwd::period_rule{bwd::period_kind::monthly, 1}));
    ASSERT_EQ(c.rules.size(), 3u);
    EXPECT_EQ(c.rules[1].kind, manager::match_kind::ip);
    EXPECT_EQ(c.rules[1].up_kib, 1024u * 1024);
    EXPECT_EQ(c.rules[1].down_kib, 10u * 1024 * 1024);
    EXPECT_EQ(c.rules[2].kind, manager::match_kind::mac);
    EXPECT_EQ(c.rules[2].up_kib, 0u);
}

TEST(Config, RulesReadAsBwctlReadsThem) {
    bwd::config c = parse_config(R"(lan = "10.0.0.0/8"
[period]
kind = "weekly"
day = "sunday"
[[rule]]
range = "10.0.0.10-10.0.0.20"
down = "512K"
[[rule]]
mac = "02:00:00:00:00:AB"
up = 2048
)", "t.toml");
    EXPECT_EQ(c.period, (bwd::period_rule{bwd::period_kind::weekly, 0}));
    ASSERT_EQ(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0].kind, manager::match_kind::range);
    EXPECT_EQ(manager::format_ipv4(c.rules[0].last), "10.0.0.20");
    EXPECT_EQ(c.rules[0].down_kib, 512u);
    EXPECT_FALSE(c.rules[0].up_kib);  // the module's default
    EXPECT_EQ(manager::format_mac(c.rules[1].mac), "02:00:00:00:00:ab");
    EXPECT_EQ(c.rules[1].up_kib, 2u);  // a bare number is bytes, as in bwctl
    EXPECT_EQ(parse_config("lan = \"10.0.0.0/8\"\n[period]\nkind = \"monthly\"\nday = \"last\"\n", "t").period,
              (bwd::period_rule{bwd::period_kind::monthly, bwd::kLastDay}));
}

TEST(Config, MistakesNameFileAndLine) {
    struct bad {
        const char* text;
        const char* message;
    };
    const bad cases[] = {
        {"interval = 60\n", "f.toml: lan is missing: the LAN subnet, such as lan = \"192.168.1.0/24\""},
        {"lan = \"192.168.1.1/24\"\n", "f.toml:1: 192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?"},
        {"lan = \"192.168.1.0/24\"\nintervall = 5\n",
         "f.toml:2: unknown key \"intervall\"; expected lan, state_dir, interval, commit_interval, history_days, "
         "history_rows, period, rule, enforce, names, http"},
        {"lan = \"192.168.1.0/24\"\ncommit_interval = 0\n",
         "f.toml:2: commit_interval must be 1 to 86400 seconds, not 0"},
        {"lan = \"192.168.1.0/24\"\nhistory_days = 0\n", "f.toml:2: history_days must be 1 to 3660, not 0"},
        {"lan = \"192.168.1.0/24\"\nhistory_rows = 10\n",
         "f.toml:2: history_rows must be 1000 to 100000000, not 10"},
        {"lan = \"192.168.1.0/24\"\ninterval = 0\n", "f.toml:2: interval must be 1 to 86400 seconds, not 0"},
        {"lan = \"192.168.1.0/24\"\ninterval = \"60\"\n", "f.toml:2: interval must be a whole number"},
        {"lan = \"192.168.1.0/24\"\nstate_dir = \"var/lib\"\n",
         "f.toml:2: state_dir must be an absolute path, not \"var/lib\""},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"monthly\"\nday = 29\n",
         "f.toml:4: day of a monthly period must be 1 to 28 or \"last\", not 29"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"yearly\"\n",
         "f.toml:3: unknown period kind \"yearly\": expected monthly, weekly, daily or none"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"weekly\"\n",
         "f.toml:2: a weekly period needs day: monday ... sunday"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"daily\"\nday = 1\n", "f.toml:4: a daily period takes no day"},
        {"lan = \"192.168.1.0/24\"\n\n[[rule]]\nip = \"192.168.1.5\"\nup = \"12Q\"\n", nullptr},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nmac = \"02:00:00:00:00:01\"\n",
         "f.toml:4: a rule matches by one of mac, ip or range, not two"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nup = \"1G\"\n", "f.toml:2: a rule needs one of mac, ip or range"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nrange = \"192.168.1.9-192.168.2.1\"\n",
         "f.toml:3: range 192.168.1.9-192.168.2.1 spans more than one /24; the module orders addresses by their "
         "last octet first, so give one range per /24"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\ndown = \"lots\"\n",
         "f.toml:4: invalid quota \"lots\": expected a whole number with an optional unit, or none"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nquota = 1\n",
         "f.toml:4: unknown key \"quota\" in [[rule]]; expected mac, ip, range, up, down, action"},
        {"lan = \"192.168.1.0/24\"\nrule = 5\n", "f.toml:2: rules are written as [[rule]] tables"},
        {"lan = \"192.168.1.0/24\"\nx = [1,\n", "f.toml:2: Error while parsing array: encountered end-of-file"},
        {"lan = 192.168.1.0/24\n", nullptr},  // a TOML syntax error: the parser's words, with the line
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\ndown = [1]\n", "f.toml:4: down must be a string"},
    };
    for (const auto& c : cases) {
        try {
            parse_config(c.text, "f.toml");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const bwd::config_error& e) {
            if (c.message) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.text;
            } else {
                // Words of another parser (TOML's, bwctl's quotas): the place is ours.
                size_t lines = std::count(c.text, c.text + std::strlen(c.text), '\n');
                EXPECT_TRUE(std::string(e.what()).starts_with("f.toml:" + std::to_string(lines == 1 ? 1 : lines) + ": "))
                    << e.what();
            }
        }
    }
}

TEST(Config, WhatBwctlWouldWarnOfIsKeptWithItsLine) {
    bwd::config c = parse_config(R"(lan = "192.168.1.0/24"
[[rule]]
ip = "192.168.1.5"
up = "1000B"
down = "none"
[[rule]]
ip = "10.0.0.5"
up = "none"
)", "w.toml");
    ASSERT_EQ(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0].up_kib, 1u);  // rounded up to whole KiB
    ASSERT_EQ(c.warnings.size(), 3u);
    EXPECT_TRUE(c.warnings[0].starts_with("w.toml:2: note: up ")) << c.warnings[0];
    EXPECT_TRUE(c.warnings[1].starts_with("w.toml:6: warning: no down quota given")) << c.warnings[1];
    EXPECT_TRUE(c.warnings[2].starts_with("w.toml:6: warning: ")) << c.warnings[2];
    EXPECT_NE(c.warnings[2].find("10.0.0.5"), std::string::npos) << c.warnings[2];
}

TEST(Config, AFileThatCannotBeRead) {
    try {
        bwd::load_config("/nonexistent/bwd.toml");
        FAIL();
    } catch (const bwd::config_error& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/bwd.toml: cannot open: No such file or directory");
    }
}

}  // namespace
