// The conntrack table through libnetfilter_conntrack, on the real kernel in
// a network namespace of this test's own: UDP datagrams on loopback make
// the entries.  Skipped where the kernel refuses a namespace or nf_tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "nft_sets.h"
#include "tools/offload/conntrack.h"

namespace {

manager::ipv4 ip(const char* t) { return *manager::parse_ipv4(t); }

// `count` datagrams of `size` payload bytes from one socket of 127.0.0.1
// to `to`:9: one connection.
void send_udp(const char* to, size_t size, int count = 1) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    inet_pton(AF_INET, to, &a.sin_addr);
    std::string payload(size, 'x');
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  ssize_t(size));
    close(fd);
}

struct Conntrack : testing::Test {
    std::unique_ptr<offload::conntrack_table> table;

    void SetUp() override {
        if (std::string why = nft_sets::own_namespace(); !why.empty()) GTEST_SKIP() << why;
        std::ofstream("/proc/sys/net/netfilter/nf_conntrack_acct") << "1\n";
        // A rule that needs conntrack turns it on in this namespace; the
        // set shows the ids nftables gives the same entries.
        auto r = bwd::enforce::open_libnftables()->run(
            "table inet t {\n"
            "  set ids { typeof ct id; flags dynamic; }\n"
            "  chain out { type filter hook output priority 0; ct state new update @ids { ct id }; }\n"
            "}\n");
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(system("ip link set lo up"), 0);
        std::string error;
        table = offload::open_conntrack(error);
        ASSERT_TRUE(table) << error;
    }

    std::vector<offload::tracked_flow> flows() {
        std::vector<offload::tracked_flow> out;
        std::string error;
        EXPECT_TRUE(table->ipv4_flows(out, error)) << error;
        return out;
    }
};

TEST_F(Conntrack, ListsEntriesWithTheirBytesAndNftablesIds) {
    send_udp("127.0.0.2", 100, 2);
    auto all = flows();
    ASSERT_EQ(all.size(), 1u);
    const auto& f = all[0];
    EXPECT_EQ(f.orig_src, ip("127.0.0.1"));
    EXPECT_EQ(f.orig_dst, ip("127.0.0.2"));
    EXPECT_EQ(f.reply_src, ip("127.0.0.2"));
    EXPECT_TRUE(f.accounted);
    EXPECT_EQ(f.orig_bytes, 2u * (20 + 8 + 100));  // the IPv4 length, as the module counts
    EXPECT_EQ(f.reply_bytes, 0u);
    EXPECT_FALSE(f.offloaded);
    EXPECT_EQ(nft_sets::elements("t", "ids"), std::set<std::string>{std::to_string(f.id)});
}

TEST_F(Conntrack, ForgetsOneAddressAtEitherEnd) {
    send_udp("127.0.0.2", 10);
    send_udp("127.0.0.3", 10);
    send_udp("127.0.0.4", 10);
    ASSERT_EQ(flows().size(), 3u);
    std::string error;
    EXPECT_EQ(table->forget(ip("127.0.0.3"), error), 1) << error;
    auto left = flows();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& f : left) EXPECT_NE(f.orig_dst, ip("127.0.0.3"));
    // The source of both: everything goes.
    EXPECT_EQ(table->forget(ip("127.0.0.1"), error), 2) << error;
    EXPECT_TRUE(flows().empty());
    EXPECT_EQ(table->forget(ip("127.0.0.1"), error), 0) << error;
}

TEST_F(Conntrack, TheRouteCacheCanBeFlushed) {
    std::string error;
    EXPECT_TRUE(offload::flush_route_cache(error)) << error;
}

}  // namespace
