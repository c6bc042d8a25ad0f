// The configuration of what the daemon does beyond counting: each rule's
// over-quota action, its nftables table, where names come from, and its
// HTTP listener; every mistake named with the file and its line.
#include <gtest/gtest.h>

#include "tools/bwd/config.h"

namespace {

using bwd::parse_config;
using namespace bwd::enforce;

TEST(ServicesConfig, TheExampleReads) {
    bwd::config c = bwd::load_config(EXAMPLES_DIR "/bwd.toml");
    ASSERT_EQ(c.actions.size(), c.rules.size());
    EXPECT_FALSE(c.http_listen);  // off unless asked for
    EXPECT_EQ(c.nft_table, "bandwidth");
}

TEST(ServicesConfig, ActionsTableNamesAndListener) {
    bwd::config c = parse_config(R"(lan = "10.0.0.0/24"
[[rule]]
range = "10.0.0.2-10.0.0.254"
up = "1G"
[[rule]]
ip = "10.0.0.5"
action = "block"
[[rule]]
ip = "10.0.0.6"
action = "throttle 1 Mbit/s"
[[rule]]
ip = "10.0.0.7"
action = "throttle 125 kB/s"
[[rule]]
ip = "10.0.0.8"
action = "throttle 2 Mbit/s"
[enforce]
table = "bw_test"
remove_on_exit = true
[names]
dnsmasq = "/run/dnsmasq.leases"
odhcpd = ["/tmp/hosts/odhcpd", "/tmp/odhcpd.leases"]
[http]
listen = "192.168.1.1:9790"
token = "0123456789abcdef"
)", "t.toml");
    EXPECT_EQ(c.actions, (std::vector<action>{{action_kind::notify, 0},
                                              {action_kind::block, 0},
                                              {action_kind::throttle, 125000},
                                              {action_kind::throttle, 125000},
                                              {action_kind::throttle, 250000}}));
    // One class of sets per rate, in order of first use.
    EXPECT_EQ(bwd::table_layout(c), (table_layout{"bw_test", {125000, 250000}}));
    EXPECT_TRUE(c.remove_table_on_exit);
    EXPECT_EQ(c.name_sources, (std::vector<manager::name_source>{
                                  {manager::name_format::ethers, "/etc/ethers"},
                                  {manager::name_format::dnsmasq, "/run/dnsmasq.leases"},
                                  {manager::name_format::odhcpd, "/tmp/hosts/odhcpd"},
                                  {manager::name_format::odhcpd, "/tmp/odhcpd.leases"},
                              }));
    EXPECT_EQ(c.http_listen, (bwd::http::listen_address{"192.168.1.1", 9790}));
    EXPECT_EQ(c.http_token, "0123456789abcdef");
    // A loopback listener needs no token.
    EXPECT_EQ(parse_config("lan = \"10.0.0.0/24\"\n[http]\nlisten = \"127.0.0.1:9790\"\n", "t").http_listen,
              (bwd::http::listen_address{"127.0.0.1", 9790}));
}

TEST(ServicesConfig, MistakesNameFileAndLine) {
    struct bad {
        const char* text;
        const char* message;
    };
    const bad cases[] = {
        {"[[rule]]\nip = \"10.0.0.5\"\naction = \"drop\"\n",
         "f.toml:4: unknown action \"drop\": expected notify, block or throttle RATE"},
        {"[[rule]]\nip = \"10.0.0.5\"\naction = \"throttle 1 Mbps\"\n", "f.toml:4: invalid rate \"1 Mbps\": unknown unit"},
        {"[[rule]]\nip = \"10.0.0.5\"\naction = \"throttle 10 bit/s\"\n", "f.toml:4: rate \"10 bit/s\" is out of range"},
        {"[[rule]]\nip = \"10.0.0.5\"\naction = 1\n", "f.toml:4: action must be a string"},
        {"[enforce]\ntable = \"bw-1\"\n", "f.toml:3: table must be a letter, then letters, digits or _"},
        {"[enforce]\nremove_on_exit = \"yes\"\n", "f.toml:3: remove_on_exit must be true or false"},
        {"[enforce]\nchain = \"x\"\n", "f.toml:3: unknown key \"chain\" in [enforce]; expected table, remove_on_exit"},
        {"[names]\nethers = \"ethers\"\n", "f.toml:3: ethers files are absolute paths, not \"ethers\""},
        {"[names]\nhosts = \"/etc/hosts\"\n", "f.toml:3: unknown key \"hosts\" in [names]"},
        {"[http]\nlisten = \"0.0.0.0:9790\"\n",
         "f.toml:3: 0.0.0.0:9790 is not a loopback address: set a token in [http] to listen there"},
        {"[http]\nlisten = \"192.168.1.1\"\n", "f.toml:3: invalid address \"192.168.1.1\": expected ADDRESS:PORT"},
        {"[http]\nlisten = \"192.168.1.1:9790\"\ntoken = \"short\"\n",
         "f.toml:4: token must be at least 16 characters"},
        {"[http]\ntoken = \"0123456789 abcdef\"\n", "f.toml:3: token must be printable ASCII without spaces"},
    };
    for (const auto& c : cases) {
        try {
            parse_config(std::string("lan = \"10.0.0.0/24\"\n") + c.text, "f.toml");
            ADD_FAILURE() << c.text << " was taken";
        } catch (const bwd::config_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << "\n" << e.what();
        }
    }
}

}  // namespace
