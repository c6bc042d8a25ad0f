// The configuration file: what a good one gives, and that every mistake is
// named with the file and its line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"
#include "tools/bwd/config.h"
#include "tools/names/toml_text.h"

namespace {

using bwd::parse_config;

TEST(Config, TheExampleReads) {
    bwd::config c = bwd::load_config(EXAMPLES_DIR "/bwd.toml");
    EXPECT_EQ(manager::format_ipv4(c.network), "192.168.1.0");
    EXPECT_EQ(manager::format_ipv4(c.mask), "255.255.255.0");
    EXPECT_EQ(c.state_dir, "/var/lib/bandwidth");
    EXPECT_EQ(c.interval, 60);
    EXPECT_TRUE(c.wire_length);
    EXPECT_FALSE(bwd::parse_config("lan = \"10.0.0.0/8\"\nlength = \"packet\"\n", "f.toml").wire_length);
    EXPECT_TRUE(bwd::parse_config("lan = \"10.0.0.0/8\"\n", "f.toml").wire_length) << "wire unless told";
    EXPECT_EQ(c.period, (bwd::period_rule{bwd::period_kind::monthly, 1}));
    ASSERT_EQ(c.rules.size(), 3u);
    EXPECT_EQ(c.rules[1].kind, manager::match_kind::ip);
    EXPECT_EQ(c.rules[1].up_kib, 1024u * 1024);
    EXPECT_EQ(c.rules[1].down_kib, 10u * 1024 * 1024);
    EXPECT_EQ(c.rules[2].kind, manager::match_kind::mac);
    EXPECT_EQ(c.rules[2].up_kib, 0u);
    EXPECT_EQ(c.warn, (std::vector<std::vector<int>>{{80, 90}, {}, {}}));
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
warn = [90, 50, 80]
)", "t.toml");
    EXPECT_EQ(c.warn, (std::vector<std::vector<int>>{{}, {50, 80, 90}}));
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
    // Weekdays in any case, as quota units.
    for (const char* monday : {"monday", "Monday", "MONDAY", "mOnDaY"})
        EXPECT_EQ(parse_config(std::string("lan = \"10.0.0.0/8\"\n[period]\nkind = \"weekly\"\nday = \"") + monday +
                                   "\"\n",
                               "t")
                      .period,
                  (bwd::period_rule{bwd::period_kind::weekly, 1}))
            << monday;
}

TEST(Config, Ipv6IsOffUnlessTurnedOnWithTheLansInterface) {
    EXPECT_FALSE(parse_config("lan = \"10.0.0.0/8\"\n", "t").ipv6);
    bwd::config c = parse_config("lan = \"10.0.0.0/8\"\nipv6 = true\nipv6_lan = \"br-lan\"\n", "t");
    EXPECT_TRUE(c.ipv6);
    EXPECT_EQ(c.ipv6_lan, "br-lan");
}

TEST(Config, MistakesNameFileAndLine) {
    struct bad {
        const char* text;
        const char* message;
    };
    const bad cases[] = {
        {"interval = 60\n", "f.toml: lan is missing: the LAN subnet, such as lan = \"192.168.1.0/24\", or [[network]] tables with a name and a cidr"},
        {"lan = \"192.168.1.1/24\"\n", "f.toml:1: 192.168.1.1/24 has host bits set; did you mean 192.168.1.0/24?"},
        {"lan = \"192.168.1.0/24\"\nintervall = 5\n",
         "f.toml:2: unknown key \"intervall\"; expected lan, network, state_dir, interval, rate_interval, "
         "commit_interval, history_days, history_rows, length, period, rule, enforce, names, http, ipv6, ipv6_lan, notify"},
        {"lan = \"192.168.1.0/24\"\nrate_interval = 61\n",
         "f.toml:2: rate_interval must be 0 (off) to 60 seconds, not 61"},
        {"lan = \"192.168.1.0/24\"\nrate_interval = -1\n",
         "f.toml:2: rate_interval must be 0 (off) to 60 seconds, not -1"},
        {"lan = \"192.168.1.0/24\"\ncommit_interval = 0\n",
         "f.toml:2: commit_interval must be 1 to 86400 seconds, not 0"},
        {"lan = \"192.168.1.0/24\"\nhistory_days = 0\n", "f.toml:2: history_days must be 1 to 3660, not 0"},
        {"lan = \"192.168.1.0/24\"\nhistory_rows = 10\n",
         "f.toml:2: history_rows must be 1000 to 100000000, not 10"},
        {"lan = \"192.168.1.0/24\"\nipv6 = true\n",
         "f.toml: ipv6 = true needs ipv6_lan, the LAN's network interface, such as ipv6_lan = \"br-lan\""},
        {"lan = \"192.168.1.0/24\"\nipv6 = \"yes\"\n", "f.toml:2: ipv6 must be true or false"},
        {"lan = \"192.168.1.0/24\"\nipv6 = true\nipv6_lan = \"br lan\"\n",
         "f.toml:3: ipv6_lan must be a network interface name, such as \"br-lan\", not \"br lan\""},
        {"lan = \"192.168.1.0/24\"\ninterval = 0\n", "f.toml:2: interval must be 1 to 86400 seconds, not 0"},
        {"lan = \"192.168.1.0/24\"\ninterval = \"60\"\n", "f.toml:2: interval must be a whole number"},
        {"lan = \"192.168.1.0/24\"\nlength = \"bytes\"\n", "f.toml:2: length must be \"wire\" or \"packet\", not \"bytes\""},
        {"lan = \"192.168.1.0/24\"\nlength = true\n", "f.toml:2: length must be a string"},
        {"lan = \"192.168.1.0/24\"\nstate_dir = \"var/lib\"\n",
         "f.toml:2: state_dir must be an absolute path, not \"var/lib\""},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"monthly\"\nday = 29\n",
         "f.toml:4: day of a monthly period must be 1 to 28 or \"last\", not 29"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"yearly\"\n",
         "f.toml:3: unknown period kind \"yearly\": expected monthly, weekly, daily or none"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"weekly\"\n",
         "f.toml:2: a weekly period needs day: monday ... sunday"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"daily\"\nday = 1\n", "f.toml:4: a daily period takes no day"},
        {"lan = \"192.168.1.0/24\"\n[period]\nkind = \"weekly\"\nday = \"Mon\"\n",
         "f.toml:4: day of a weekly period must be a weekday, such as monday, not \"Mon\""},
        {"lan = \"192.168.1.0/24\"\n\n[[rule]]\nip = \"192.168.1.5\"\nup = \"12Q\"\n", nullptr},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nmac = \"02:00:00:00:00:01\"\n",
         "f.toml:4: a rule matches by one of mac, ip, range or subnet, not two"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nup = \"1G\"\n", "f.toml:2: a rule needs one of mac, ip, range or subnet"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nrange = \"192.168.1.9-192.168.2.1\"\n",
         "f.toml:3: range 192.168.1.9-192.168.2.1 spans more than one /24; the module orders addresses by their "
         "last octet first, so give one range per /24"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\ndown = \"lots\"\n",
         "f.toml:4: invalid quota \"lots\": expected a whole number with an optional unit, or none"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nquota = 1\n",
         "f.toml:4: unknown key \"quota\" in [[rule]]; expected mac, ip, range, subnet, up, down, action, warn"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nwarn = 80\n",
         "f.toml:4: warn must be a list of percents of the quotas, such as warn = [80, 90]"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nwarn = [80,\n 100]\n",
         "f.toml:5: a percent of warn must be 1 to 99 (past 100 the client is over quota), not 100"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nwarn = [0]\n",
         "f.toml:4: a percent of warn must be 1 to 99 (past 100 the client is over quota), not 0"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nwarn = [\"80%\"]\n",
         "f.toml:4: each percent of warn must be a whole number"},
        {"lan = \"192.168.1.0/24\"\n[[rule]]\nip = \"192.168.1.5\"\nwarn = [80, 90, 80]\n",
         "f.toml:4: warn holds 80 twice"},
        {"lan = \"192.168.1.0/24\"\n[notify]\nexec = \"notify-send x\"\n",
         "f.toml:3: exec must be the absolute path of a program, not \"notify-send x\""},
        {"lan = \"192.168.1.0/24\"\n[notify]\nexec = \"/bin/true\"\ntimeout = 0\n",
         "f.toml:4: timeout must be 1 to 600 seconds, not 0"},
        {"lan = \"192.168.1.0/24\"\n[notify]\nurl = \"http://x\"\n",
         "f.toml:3: unknown key \"url\" in [notify]; expected exec, webhook, timeout, attempts"},
        {"lan = \"192.168.1.0/24\"\n[notify]\nwebhook = \"ftp://x/y\"\n",
         "f.toml:3: webhook must be an http:// URL with a host, not \"ftp://x/y\""},
        {"lan = \"192.168.1.0/24\"\n[notify]\nexec = \"/bin/true\"\nwebhook = \"http://x:port/y\"\n",
         "f.toml:4: webhook must be an http:// URL with a host, not \"http://x:port/y\""},
        {"lan = \"192.168.1.0/24\"\n[notify]\nwebhook = \"https://hooks.example/bw\"\n",
         "f.toml:3: webhook \"https://hooks.example/bw\" is https://, which bwd does not speak: give an http:// URL "
         "(a relay on the router or the LAN), or an exec program that posts over TLS"},
        {"lan = \"192.168.1.0/24\"\n[notify]\nwebhook = \"http://x\"\nattempts = 11\n",
         "f.toml:4: attempts must be 1 to 10, not 11"},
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

TEST(Config, NetworksAndTheirDefaults) {
    bwd::config c = parse_config(R"([[network]]
name = "home"
cidr = "192.168.1.0/24"

[[network]]
name = "guest"
cidr = "192.168.2.0/24"
up = "1G"
down = "2G"
action = "throttle 1 Mbit/s"
warn = [90]

[[rule]]
ip = "192.168.2.5"
up = "none"
down = "none"
)", "n.toml");
    EXPECT_EQ(manager::format_ipv4(c.network), "192.168.1.0") << "the first network is the gateway command's";
    ASSERT_EQ(c.networks.size(), 2u);
    EXPECT_EQ(c.networks[1].name, "guest");
    EXPECT_EQ(manager::format_subnet(c.networks[1].net), "192.168.2.0/24");
    ASSERT_EQ(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0].kind, manager::match_kind::ip);
    // The guest network's default: a subnet rule after the [[rule]] tables, with its action.
    EXPECT_EQ(c.rules[1].kind, manager::match_kind::subnet);
    EXPECT_EQ(manager::format_subnet({c.rules[1].first, c.rules[1].last}), "192.168.2.0/24");
    EXPECT_EQ(c.rules[1].down_kib, 2u * 1024 * 1024);
    ASSERT_EQ(c.actions.size(), 2u);
    EXPECT_EQ(c.actions[1].kind, bwd::enforce::action_kind::throttle);
    EXPECT_EQ(c.actions[1].bytes_per_second, 125000u);
    EXPECT_EQ(c.warn, (std::vector<std::vector<int>>{{}, {90}})) << "one list per rule, the default's too";
    EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();

    bwd::config old = parse_config("lan = \"10.0.0.0/8\"\n", "o.toml");
    ASSERT_EQ(old.networks.size(), 1u);
    EXPECT_EQ(old.networks[0].name, "lan");
    EXPECT_TRUE(old.rules.empty());

    // A rule outside every network is warned of, one inside any is not.
    bwd::config w = parse_config(R"([[network]]
name = "a"
cidr = "10.1.0.0/16"
[[network]]
name = "b"
cidr = "10.2.0.0/16"
[[rule]]
subnet = "10.2.3.0/24"
up = "1G"
down = "1G"
[[rule]]
ip = "10.3.0.1"
up = "1G"
down = "1G"
)", "w.toml");
    ASSERT_EQ(w.warnings.size(), 1u);
    EXPECT_EQ(w.warnings[0], "w.toml:11: warning: 10.3.0.1 lies outside the networks 10.1.0.0/16, 10.2.0.0/16: "
                             "the rule matches no client, since the module counts none outside them");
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

// Only regular files are read, and only up to their bound: neither a FIFO
// (which would wait for a writer) nor /dev/zero (which never ends).
TEST(Config, OnlyBoundedRegularFilesAreRead) {
    scratch_dir dir;
    const std::string fifo = dir.file("fifo.toml"), large = dir.file("large.toml");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(large).close();
    ASSERT_EQ(::truncate(large.c_str(), off_t(bwd::kConfigFileLimit) + 1), 0);
    struct scenario {
        std::string path, error;
    };
    const scenario cases[] = {
        {"/dev/zero", "/dev/zero: a character device, not a regular file"},
        {fifo, fifo + ": a FIFO, not a regular file"},
        {dir.path, dir.path + ": a directory, not a regular file"},
        {large, large + ": larger than " + std::to_string(bwd::kConfigFileLimit) + " bytes"},
    };
    for (const auto& c : cases) {
        try {
            bwd::load_config(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const bwd::config_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// toml++ must never see a character beyond ASCII outside a string or a
// comment, nor one of those on which its test for a blank reaches undefined
// behaviour (U+00A0-U+0499, U+2C5E-U+3057, U+FB26-U+FEFE but the spaces
// U+00A0, U+3000 and U+FEFF) outside a comment: a bare key é = 1, or a
// word toml++ reads on through.
TEST(Config, CharactersBeyondAsciiOnlyWhereTomlppReadsThemSafely) {
    try {
        parse_config("lan = \"10.0.0.0/8\"\n\xc3\xa9 = 1\n", "u.toml");
        FAIL() << "a bare key beyond ASCII was read";
    } catch (const bwd::config_error& e) {
        EXPECT_STREQ(e.what(), "u.toml:2: character U+00E9 beyond ASCII outside a string or a comment; "
                               "a key that holds one must be quoted");
    }
    try {
        parse_config("lan = \"10.0.0.0/8\"\n[names]\nethers = \"/srv/caf\xc3\xa9\"\n", "s.toml");
        FAIL() << "U+00E9 in a string was read";
    } catch (const bwd::config_error& e) {
        EXPECT_STREQ(e.what(), "s.toml:3: character U+00E9 in a string, which the TOML library cannot read "
                               "safely; write it as an escape (\\u00E9) in a \"string\"");
    }
    EXPECT_EQ(parse_config("lan = \"10.0.0.0/8\"\n[names]\nethers = \"/srv/caf\\u00e9\"\n", "e.toml")
                  .name_sources[0]
                  .path,
              "/srv/caf\xc3\xa9");
    struct scenario {
        const char* text;
        size_t fault_line;  // 0: none
    };
    const scenario cases[] = {
        // Comments hold anything; strings what toml++ reads safely (U+4E2D).
        {"# caf\xc3\xa9 \xe3\x80\x80\na = 1 # \xc3\xa9\nb = [\n  # \xc3\xa9\n  1]\n", 0},
        {"a = \"\xe4\xb8\xad\"\n\"\xe4\xb8\xad\" = 1\n'\xe4\xb8\xad' = 2\nc.\"\xe4\xb8\xad\" = {d = '\xe4\xb8\xad'}\n", 0},
        {"a = \"q\\\"\xe4\xb8\xad\"\nb = \"\"\"\n\xe4\xb8\xad\n\"\"\"\nc = '''\n\xe4\xb8\xad'''\n", 0},
        {"a = \"\xc2\xa0\xe3\x80\x80\xef\xbb\xbf\xef\xac\xb0\"\n", 1},
        {"a = \"\xc2\xa0\xe3\x80\x80\xef\xbb\xbf\"\n", 0},
        // Outside strings and comments, or in a string where toml++ cannot.
        {"a = \"\\\\\"\xe4\xb8\xad = 1\n", 1},
        {"a = \"open\n\xe4\xb8\xad = 1\n", 2},
        {"a = \"\"\"x\"\"\"\n\xd0\x96 = 1\n", 2},
        {"a = '''x'''\nb.\xe3\x81\x82 = 1\n", 2},
        {"a = [1, \xe4\xb8\xad]\n", 1},
        {"a = \"\"\"x\\\n  \xc3\xa9\"\"\"\n", 2},
        {"a = 'x'\nb = \"\xd0\x96\"\n", 2},
        {"a = \"\xe3\x81\x80\"\n", 1},
        {"a = \"\xff\"\n", 1},
        {"# \xc0\xaf\n", 1},
        // toml++ reads a bad word on past a quote, an equals sign or a #.
        {"lan = 33\"\xe4\xb8\xad = \"x\"\n", 1},
        {"lan =3333=\"\xcf\x8f\"\n", 1},
        {"a = 1#\xe4\xb8\xad\n", 1},
        {"a = [1]#\xe4\xb8\xad\n", 1},
    };
    for (const auto& c : cases) {
        auto fault = bwd::toml_text_fault_of(c.text);
        EXPECT_EQ(fault ? fault->line : 0, c.fault_line) << c.text << (fault ? fault->what : "");
    }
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
