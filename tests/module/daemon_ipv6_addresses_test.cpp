// The learned IPv6 addresses as a manager lists them (command 18): each with
// its device and the record its bytes go to, page by page, gone once idle,
// and consistent per entry while packets rewrite the table.
#include <linux/netlink.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "daemon_fixture.h"
#include "processors.h"

namespace bwtest {
namespace {

constexpr int kLan = 3;
constexpr int kWan = 2;
constexpr const char* kServer = "2001:db8:ffff::1";
constexpr const char* kMacA = "02:00:00:00:00:0a";
constexpr const char* kMacB = "02:00:00:00:00:0b";

unsigned up6(const std::string& src, const std::string& mac, uint16_t len = 100)
{
    return host::forward(host::ipv6_frame(src, kServer, len, mac, kLan, kWan));
}

::manager::ipv6 ip6(const std::string& text) { return *::manager::parse_ipv6(text); }

class Ipv6AddressesTest : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        run("192.168.1.0/24");
        daemon->set_ipv6_lan(kLan);
    }

    std::map<std::string, ::manager::learned_address> listed()
    {
        std::map<std::string, ::manager::learned_address> out;
        for (const auto& a : daemon->ipv6_addresses()) {
            EXPECT_TRUE(out.emplace(::manager::format_ipv6(a.addr), a).second)
                << ::manager::format_ipv6(a.addr) << " listed twice";
        }
        return out;
    }

    // One request of command 18 and its reply page, or the refusal's error.
    std::optional<::manager::addresses_page> page(const std::vector<attr>& attrs, int* error = nullptr)
    {
        host::nl_socket& sock = mgr->socket();
        bytes request = mgr->build(BW_NL_CMD_ADDRS6, attrs, NLM_F_REQUEST | NLM_F_ACK, mgr->family_id());
        EXPECT_EQ(sock.send(request.data(), request.size()), long(request.size()));
        std::vector<uint8_t> reply(16384);
        long n = sock.recv(reply.data(), reply.size());
        EXPECT_GT(n, 0);
        if (n <= 0)
            return std::nullopt;
        EXPECT_LE(size_t(n), size_t(4096)) << "a page fits in NLMSG_GOODSIZE";
        auto p = ::manager::decode_addresses_page(std::span(reply.data(), size_t(n)), mgr->family_id());
        if (!p && error) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
            if (h->nlmsg_type == NLMSG_ERROR)
                std::memcpy(error, reply.data() + NLMSG_HDRLEN, sizeof(*error));
        }
        while (sock.pending())  // the acknowledgement
            sock.recv(reply.data(), reply.size());
        return p;
    }
};

TEST_F(Ipv6AddressesTest, EachAddressNamesItsDeviceAndTheRecordCharged)
{
    send("192.168.1.5", "8.8.8.8", 100, kMacA);
    const std::vector<std::string> of_a = {"2001:db8:1::5", "2001:db8:1:0:1234:5678:9abc:def0", "fe80::a"};
    for (const auto& a : of_a)
        up6(a, kMacA);
    up6("2001:db8:1::b", kMacB);  // IPv6 only: its own device record
    host::clock_step(7);
    up6(of_a[0], kMacA);  // refreshed

    auto got = listed();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& a : of_a) {
        SCOPED_TRACE(a);
        ASSERT_TRUE(got.count(a));
        const auto& e = got[a];
        EXPECT_EQ(e.addr, ip6(a));
        EXPECT_EQ(e.mac, mac(kMacA));
        EXPECT_EQ(e.ip, ip("192.168.1.5"));
        EXPECT_EQ(e.store, ::manager::record_store::slot);
        EXPECT_EQ(e.idle, a == of_a[0] ? 0u : 7u);
    }
    const auto& b = got["2001:db8:1::b"];
    EXPECT_EQ(b.mac, mac(kMacB));
    EXPECT_EQ(b.ip, ip("0.0.0.0"));
    EXPECT_EQ(b.store, ::manager::record_store::device);
    EXPECT_EQ(b.idle, 7u);
}

TEST_F(Ipv6AddressesTest, ADeviceOnATreeRecordIsNamedByIt)
{
    run("192.168.0.0/16");
    send("192.168.1.5", "8.8.8.8", 100, "02:00:00:00:00:01");
    send("192.168.2.5", "8.8.8.8", 100, kMacA);  // the same slot: the tree
    up6("2001:db8:1::5", kMacA);
    auto got = listed();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->second.ip, ip("192.168.2.5"));
    EXPECT_EQ(got.begin()->second.store, ::manager::record_store::tree);
}

TEST_F(Ipv6AddressesTest, AnIdleAddressIsGoneAndOneMovedFollowsItsDevice)
{
    up6("2001:db8:1::1", kMacA);
    up6("2001:db8:1::2", kMacA);
    up6("2001:db8:1::3", kMacA);
    host::clock_step(BW_IPV6_ADDRESS_IDLE);
    up6("2001:db8:1::2", kMacA);
    up6("2001:db8:1::3", kMacB);  // now another device's
    EXPECT_EQ(listed().size(), 3u) << "still within the idle limit";
    host::clock_step(1);
    auto got = listed();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got.count("2001:db8:1::1"));
    EXPECT_EQ(got["2001:db8:1::2"].mac, mac(kMacA));
    EXPECT_EQ(got["2001:db8:1::2"].idle, 1u);
    EXPECT_EQ(got["2001:db8:1::3"].mac, mac(kMacB));
}

TEST_F(Ipv6AddressesTest, NothingIsListedWhileIpv6IsNotCounted)
{
    EXPECT_TRUE(listed().empty()) << "nothing learned yet";
    up6("2001:db8:1::1", kMacA);
    daemon->set_ipv6_lan(0);
    EXPECT_TRUE(listed().empty());
    auto p = page({});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->next);
    daemon->set_ipv6_lan(kLan);
    EXPECT_EQ(listed().size(), 1u) << "the table outlives a pause";
    run("192.168.1.0/24");
    EXPECT_TRUE(listed().empty()) << "the gateway command forgets the addresses";
}

TEST_F(Ipv6AddressesTest, PagesFollowTheCursorToTheEndOfTheTable)
{
    // 200 addresses of 8 devices: more than one page holds.
    std::set<std::string> sent;
    for (int i = 0; i < 200; i++) {
        char mac_text[18], addr[64];
        snprintf(mac_text, sizeof(mac_text), "02:00:00:00:03:%02x", i % 8);
        snprintf(addr, sizeof(addr), "2001:db8:%x::%x", i % 8, i + 1);
        up6(addr, mac_text);
        sent.insert(::manager::format_ipv6(ip6(addr)));
    }
    auto first = page({});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next);
    EXPECT_GT(first->addresses.size(), 20u);
    EXPECT_LT(first->addresses.size(), 200u);
    EXPECT_LT(*first->next, uint64_t(BW_IPV6_ADDRESSES));

    std::set<std::string> walked;
    std::optional<uint64_t> cursor;
    int pages = 0;
    do {
        std::vector<attr> attrs;
        if (cursor)
            attrs.push_back(u64_attr(BW_NL_ATTR_CURSOR, *cursor));
        auto p = page(attrs);
        ASSERT_TRUE(p);
        for (const auto& a : p->addresses)
            EXPECT_TRUE(walked.insert(::manager::format_ipv6(a.addr)).second);
        if (p->next && cursor) {
            ASSERT_GT(*p->next, *cursor);
        }
        cursor = p->next;
        ++pages;
    } while (cursor && pages < 100);
    EXPECT_GE(pages, 2);
    EXPECT_EQ(walked, sent);
    std::set<std::string> by_session;
    for (const auto& [a, e] : listed())
        by_session.insert(a);
    EXPECT_EQ(by_session, sent);

    // Past the table: an empty last page.  A short cursor is refused.
    auto past = page({u64_attr(BW_NL_ATTR_CURSOR, uint64_t(1) << 40)});
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->addresses.empty());
    EXPECT_FALSE(past->next);
    EXPECT_EQ(mgr->command(BW_NL_CMD_ADDRS6, {u32_attr(BW_NL_ATTR_CURSOR, 0)}), -KS_ERANGE);
}

TEST_F(Ipv6AddressesTest, OnlyAnAdministratorListsThem)
{
    up6("2001:db8:1::1", kMacA);
    host::set_credentials({.net_admin = false});
    manager outsider;
    host::set_credentials({});
    EXPECT_EQ(outsider.command(BW_NL_CMD_ADDRS6), -KS_EPERM);
}

using Ipv6AddressesConcurrentTest = Ipv6AddressesTest;

TEST_F(Ipv6AddressesConcurrentTest, EveryListedEntryIsOneEntryWhilePacketsRewriteTheTable)
{
    // Each address carries its device's number, and only that device sends
    // from it: a listed MAC or record that is not the address's own would be
    // a torn read.  Far more addresses than the table holds, so that entries
    // are rewritten all the time.
    constexpr int kDevicesUsed = 8;
    auto mac_of = [](int d) {
        char m[18];
        snprintf(m, sizeof(m), "02:00:00:00:04:%02x", d);
        return std::string(m);
    };
    for (int d = 0; d < kDevicesUsed; d += 2)
        send("192.168.1." + std::to_string(20 + d), "8.8.8.8", 100, mac_of(d));

    std::atomic<bool> done{false};
    const unsigned cpus = processors();
    // Counted before the threads start, so that the listing below cannot
    // find them all finished before the first of them has begun.
    std::atomic<unsigned> running{cpus};
    std::vector<std::thread> senders;
    for (unsigned cpu = 0; cpu < cpus; cpu++)
        senders.emplace_back([&, cpu] {
            for (int round = 0; round < 3 && !done.load(); round++)
                for (int n = 0; n < 1500; n++) {
                    int d = n % kDevicesUsed;
                    char addr[64];
                    snprintf(addr, sizeof(addr), "2001:db8:%x:%x::%x", d, cpu, n);
                    up6(addr, mac_of(d), 60);
                }
            running--;
        });
    // The first entry found torn, if any: checked after the senders stop.
    std::string torn;
    int listings = 0;
    size_t seen = 0;
    while ((running.load() != 0 || listings == 0) && torn.empty()) {
        for (const auto& a : daemon->ipv6_addresses()) {
            const int d = a.addr.bytes[5];  // 2001:db8:<d>:...
            const bool dual = d % 2 == 0;
            const bool own = d < kDevicesUsed && a.mac == mac(mac_of(d)) &&
                             a.ip == ip(dual ? "192.168.1." + std::to_string(20 + d) : "0.0.0.0") &&
                             a.store == (dual ? ::manager::record_store::slot : ::manager::record_store::device) &&
                             a.idle <= 1;
            if (!own) {
                torn = ::manager::format_ipv6(a.addr) + " listed with " + ::manager::format_mac(a.mac) + " " +
                       ::manager::format_ipv4(a.ip) + " idle " + std::to_string(a.idle);
                break;
            }
            ++seen;
        }
        ++listings;
    }
    done = true;
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(torn, "");
    EXPECT_GT(seen, 0u);
    auto final_list = daemon->ipv6_addresses();
    EXPECT_GT(final_list.size(), size_t(BW_IPV6_ADDRESSES) / 2) << "the table filled";
    EXPECT_LE(final_list.size(), size_t(BW_IPV6_ADDRESSES));
}

}  // namespace
}  // namespace bwtest
