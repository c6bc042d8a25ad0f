// Client names from /etc/ethers, dnsmasq and odhcpd lease files, and their
// reread when the files change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_program.h"
#include "tools/manager/hostnames.h"

namespace {

using manager::host_names;
using manager::ipv4;
using manager::mac_address;

mac_address mac(const char* text) { return *manager::parse_mac(text); }
ipv4 ip(const char* text) { return *manager::parse_ipv4(text); }

TEST(HostnameFiles, LooseMacForms) {
    struct scenario {
        const char* text;
        std::optional<const char*> expected;
    };
    const scenario cases[] = {
        {"02:00:00:00:00:05", "02:00:00:00:00:05"},
        {"2:0:0:0:a:5", "02:00:00:00:0a:05"},  // ether_ntoa
        {"AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},  // hex without separators
        {"02:00:00:00:00", std::nullopt},
        {"02:00:00:00:00:05:06", std::nullopt},
        {"002:00:00:00:00:05", std::nullopt},
        {"02-00-00-00-00-05", std::nullopt},
        {"AABBCCDDEEF", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = manager::parse_loose_mac(c.text);
        ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.text;
        if (m) {
            EXPECT_EQ(manager::format_mac(*m), *c.expected) << c.text;
        }
    }
}

TEST(HostnameFiles, Ethers) {
    host_names n;
    manager::parse_ethers("# the admin's names\n"
                          "02:00:00:00:00:05 laptop\n"
                          "2:0:0:0:0:6\tprinter # in the hall\n"
                          "02:00:00:00:00:07 192.168.1.7\n"  // an address, not a name
                          "02:00:00:00:00:08\n"
                          "garbage line\n"
                          "02:00:00:00:00:05 second-name\n",
                          n);
    EXPECT_EQ(n.by_mac.size(), 2u);
    EXPECT_EQ(n.by_mac.at(mac("02:00:00:00:00:05")), "laptop");  // the first name stays
    EXPECT_EQ(n.by_mac.at(mac("02:00:00:00:00:06")), "printer");
    EXPECT_TRUE(n.by_ip.empty());
}

TEST(HostnameFiles, DnsmasqLeases) {
    host_names n;
    manager::parse_dnsmasq_leases(
        "1700000000 02:00:00:00:00:05 192.168.1.5 phone 01:02:00:00:00:00:05\n"
        "1700000000 02:00:00:00:00:06 192.168.1.6 * *\n"
        "1700000000 02:00:00:00:00:07 192.168.1.7 tv\n"
        "1700000000 02:00:00:00:00:08 192.168.1.\n"  // cut short by a rewrite
        "duid 00:01:00:01:2c:4f:11:22:02:00:00:00:00:01\n"
        "1700000000 1234 fd00::5 phone6 00:01:00:01\n",
        n);
    EXPECT_EQ(n.by_mac.size(), 2u);
    EXPECT_EQ(n.by_mac.at(mac("02:00:00:00:00:05")), "phone");
    EXPECT_EQ(n.by_ip.at(ip("192.168.1.5")), "phone");
    EXPECT_EQ(n.by_ip.at(ip("192.168.1.7")), "tv");
    EXPECT_EQ(n.by_ip.count(ip("192.168.1.6")), 0u);
}

TEST(HostnameFiles, OdhcpdStateAndHosts) {
    host_names n;
    manager::parse_odhcpd_leases(
        "# br-lan 2:0:0:0:0:5 ipv4 desk 1700000000 c0a80105 32 192.168.1.5/32\n"
        "# br-lan 020000000006 ipv4 - 1700000000 c0a80106 32 192.168.1.6/32\n"
        "# br-lan 020000000007 ipv4 broken\\x20my%20pc 1700000000 c0a80107 32 192.168.1.7/32\n"
        "# br-lan 000100012c4f1122 3a1f2c desk6 1700000000 5 128 fd00::5/128\n"
        "192.168.1.9\tnas.lan\tnas\n"
        "fd00::9\tnas.lan\tnas\n",
        n);
    EXPECT_EQ(n.by_mac.size(), 1u);
    EXPECT_EQ(n.by_mac.at(mac("02:00:00:00:00:05")), "desk");
    EXPECT_EQ(n.by_ip.at(ip("192.168.1.5")), "desk");
    EXPECT_EQ(n.by_ip.at(ip("192.168.1.9")), "nas");
    EXPECT_EQ(n.by_ip.size(), 2u);
}

TEST(HostnameFiles, NamesAreShownEscapedOrRefused) {
    using manager::name_origin;
    struct scenario {
        std::string name;
        name_origin origin;
        std::optional<std::string> shown;  // none: refused
    };
    const scenario cases[] = {
        {"laptop", name_origin::client, "laptop"},
        {"my-pc.lan", name_origin::client, "my-pc.lan"},
        {"<b>x</b>", name_origin::client, "<b>x</b>"},  // each output escapes it in its own way
        {"with\x01" "ctl", name_origin::client, "with\\x01ctl"},
        {std::string("nul\0x", 5), name_origin::admin, "nul\\x00x"},
        {"bell\x07\x1b[2J", name_origin::admin, "bell\\x07\\x1b[2J"},
        // The admin's UTF-8 as it is; a DHCP client's bytes past ASCII escaped.
        {"zo\xc3\xab-laptop", name_origin::admin, "zo\xc3\xab-laptop"},
        {"zo\xc3\xab-laptop", name_origin::client, "zo\\xc3\\xab-laptop"},
        {"\xe5\xb1\x85\xe9\x96\x93", name_origin::admin, "\xe5\xb1\x85\xe9\x96\x93"},
        {"\xf0\x9f\x93\xba-tv", name_origin::admin, "\xf0\x9f\x93\xba-tv"},
        // Not UTF-8, or a C1 control, is escaped even from the admin.
        {"caf\xe9", name_origin::admin, "caf\\xe9"},
        {"x\xc2\x85y", name_origin::admin, "x\\xc2\\x85y"},
        {"\xc0\xaf" "etc", name_origin::admin, "\\xc0\\xafetc"},
        {"\xed\xa0\x80", name_origin::admin, "\\xed\\xa0\\x80"},
        {std::string(253, 'a'), name_origin::client, std::string(253, 'a')},
        {std::string(254, 'a'), name_origin::client, std::nullopt},
        {std::string(300, 'a'), name_origin::admin, std::nullopt},
        {"", name_origin::client, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manager::shown_host_name(c.name, c.origin), c.shown) << c.name;
    std::string why;
    EXPECT_FALSE(manager::shown_host_name(std::string(300, 'a'), name_origin::client, &why));
    EXPECT_EQ(why, "longer than 253 bytes");
}

TEST(HostnameFiles, RefusedNamesSayWhy) {
    host_names n;
    manager::parse_dnsmasq_leases("0 02:00:00:00:00:05 192.168.1.5 " + std::string(300, 'x') + " *\n"
                                  "0 02:00:00:00:00:06 192.168.1.6 tv\x07 *\n",
                                  n);
    manager::parse_ethers("02:00:00:00:00:07 zo\xc3\xab-laptop\n", n);
    EXPECT_EQ(n.lookup(ip("192.168.1.5"), mac("02:00:00:00:00:05")), "");
    EXPECT_EQ(n.lookup(ip("192.168.1.6"), mac("02:00:00:00:00:06")), "tv\\x07");
    EXPECT_EQ(n.lookup(ip("192.168.1.7"), mac("02:00:00:00:00:07")), "zo\xc3\xab-laptop");
    const std::string start(40, 'x');
    EXPECT_EQ(n.refused, (std::vector<std::string>{
                             "name \"" + start + "\"... of 02:00:00:00:00:05: longer than 253 bytes",
                             "name \"" + start + "\"... of 192.168.1.5: longer than 253 bytes",
                         }));
}

TEST(HostnameFiles, LookupPrefersTheMac) {
    host_names n;
    n.add(mac("02:00:00:00:00:05"), "by-mac");
    n.add(ip("192.168.1.5"), "by-address");
    n.add(ip("192.168.1.6"), "other");
    EXPECT_EQ(n.lookup(ip("192.168.1.5"), mac("02:00:00:00:00:05")), "by-mac");
    EXPECT_EQ(n.lookup(ip("192.168.1.5"), mac("02:00:00:00:00:99")), "by-address");
    EXPECT_EQ(n.lookup(ip("192.168.1.5"), std::nullopt), "by-address");
    EXPECT_EQ(n.lookup(ip("192.168.1.7"), mac("02:00:00:00:00:99")), "");
}

struct Hostnames : testing::Test {
    std::string dir = run_program::scratch_dir() + "names/";
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void write(const std::string& name, const std::string& text) {
        // As the DHCP servers do: a new file renamed over the old one.
        std::ofstream(dir + name + ".tmp") << text;
        std::filesystem::rename(dir + name + ".tmp", dir + name);
    }
    manager::hostnames names() {
        return manager::hostnames({{manager::name_format::ethers, dir + "ethers"},
                                   {manager::name_format::dnsmasq, dir + "dnsmasq.leases"},
                                   {manager::name_format::odhcpd, dir + "odhcpd"}});
    }
};

TEST_F(Hostnames, EarlierSourcesWinAndMissingFilesNameNothing) {
    write("ethers", "02:00:00:00:00:05 admins-name\n");
    write("dnsmasq.leases", "1 02:00:00:00:00:05 192.168.1.5 clients-name *\n"
                            "1 02:00:00:00:00:06 192.168.1.6 tablet *\n");
    auto h = names();
    EXPECT_TRUE(h.refresh());
    EXPECT_EQ(h.lookup(ip("192.168.1.5"), mac("02:00:00:00:00:05")), "admins-name");
    EXPECT_EQ(h.lookup(ip("192.168.1.6"), mac("02:00:00:00:00:06")), "tablet");
}

// A name file that is no regular file names nothing, and says so, rather
// than hang the reader (a FIFO) or never end (a device).
TEST_F(Hostnames, OnlyRegularFilesAreRead) {
    write("ethers", "02:00:00:00:00:05 admins-name\n");
    ASSERT_EQ(::mkfifo((dir + "dnsmasq.leases").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir + "odhcpd");
    auto h = names();
    EXPECT_TRUE(h.refresh());
    EXPECT_EQ(h.lookup(ip("192.168.1.5"), mac("02:00:00:00:00:05")), "admins-name");
    EXPECT_EQ(h.problems(), (std::vector<std::string>{dir + "dnsmasq.leases: a FIFO, not a regular file",
                                                       dir + "odhcpd: a character device, not a regular file"}));
}

TEST_F(Hostnames, RereadOnlyWhenAFileChanges) {
    write("dnsmasq.leases", "1 02:00:00:00:00:05 192.168.1.5 first *\n");
    auto h = names();
    ASSERT_TRUE(h.refresh());
    auto before = h.names();
    EXPECT_FALSE(h.refresh());
    EXPECT_EQ(h.names(), before);

    write("dnsmasq.leases", "1 02:00:00:00:00:05 192.168.1.5 renamed *\n");
    EXPECT_TRUE(h.refresh());
    EXPECT_EQ(h.lookup(ip("192.168.1.5"), std::nullopt), "renamed");
    EXPECT_EQ(before->lookup(ip("192.168.1.5"), std::nullopt), "first");  // old tables stay whole

    write("odhcpd", "# br-lan 020000000007 ipv4 desk 1 c0a80107 32 192.168.1.7/32\n");
    EXPECT_TRUE(h.refresh());  // a file that appeared
    EXPECT_EQ(h.lookup(ip("192.168.1.7"), std::nullopt), "desk");

    std::filesystem::remove(dir + "dnsmasq.leases");
    EXPECT_TRUE(h.refresh());  // and one that went away
    EXPECT_EQ(h.lookup(ip("192.168.1.5"), std::nullopt), "");
    EXPECT_FALSE(h.refresh());
}

}  // namespace
