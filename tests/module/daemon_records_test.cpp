// Reading and taking records page by page (commands 8 and 9).
#include <linux/netlink.h>

#include <map>

#include "daemon_fixture.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using RecordsTest = daemon_test;

TEST_F(RecordsTest, EveryRecordIsListedExactlyAlsoThoseTheStatusFileHides)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.10", "", "", 4, 8},
                          {BW_MATCH_IP, "192.168.2.10", "", "", 16, 32}}),
              0);
    const int64_t t0 = host::clock_now();
    send("192.168.1.10", "8.8.8.8", 100, "02:00:00:00:00:0a");  // slot 10, only sent: hidden
    send("192.168.2.10", "8.8.8.8", 200, "02:00:00:00:01:0a");  // tree, slot 10 is taken
    send("8.8.8.8", "192.168.2.10", 300);
    send("192.168.1.20", "8.8.8.8", 60, "02:00:00:00:00:14");   // slot 20, no rule
    send("8.8.8.8", "192.168.1.20", 70);
    host::clock_step(1300);                                     // slot 20 now idle: hidden too
    EXPECT_EQ(read_status(), "192.168.2.10 02:00:00:00:01:0a 300 200,0\n");

    std::vector<::manager::record_state> got = daemon->records();
    ASSERT_EQ(got.size(), 3u);
    using ::manager::record_store;
    ::manager::record_state slot10{ip("192.168.1.10"), mac("02:00:00:00:00:0a"), 0, 100, 8 * 1024, 4 * 1024,
                                 t0, 10, false, record_store::slot};
    ::manager::record_state slot20{ip("192.168.1.20"), mac("02:00:00:00:00:14"), 70, 60, 0, 0,
                                 t0, 0, false, record_store::slot};
    ::manager::record_state tree10{ip("192.168.2.10"), mac("02:00:00:00:01:0a"), 300, 200, 32 * 1024, 16 * 1024,
                                 t0, 20, false, record_store::tree};
    // Slots by index, then the tree.
    EXPECT_EQ(got[0], slot10);
    EXPECT_EQ(got[1], slot20);
    EXPECT_EQ(got[2], tree10);
    EXPECT_EQ(read_status(), "192.168.2.10 02:00:00:00:01:0a 300 200,0\n") << "reading changed nothing";
}

TEST_F(RecordsTest, NoRecordsGiveOneEmptyPage)
{
    EXPECT_TRUE(daemon->records().empty());
    run("10.0.0.0/8");
    EXPECT_TRUE(daemon->records().empty());
    EXPECT_TRUE(daemon->take_counters().empty());
}

// 256 slot owners and 300 tree clients: many pages, every record once, in
// the walk's order.
TEST_F(RecordsTest, PagesCoverEveryRecordOnceInSlotThenTreeOrder)
{
    run("10.0.0.0/8");
    std::map<std::string, uint64_t> sent;
    for (int net = 0; net < 3; net++)
        for (int octet = 0; octet < 256; octet++) {
            if (net > 0 && octet >= 150)
                continue;
            std::string a = "10.0." + std::to_string(net) + "." + std::to_string(octet);
            uint16_t len = uint16_t(40 + net * 256 + octet % 200);
            send(a, "8.8.8.8", len);
            sent[a] = len;
        }
    std::vector<::manager::record_state> got = daemon->records();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < 256; i++) {
        EXPECT_EQ(got[i].store, ::manager::record_store::slot);
        EXPECT_EQ(got[i].ip.bytes[3], i) << "slot order";
    }
    for (size_t i = 256; i < got.size(); i++) {
        EXPECT_EQ(got[i].store, ::manager::record_store::tree);
        if (i > 256) {
            // Ascending address word: the last octet weighs most.
            auto word = [](const ::manager::ipv4& a) {
                return uint32_t(a.bytes[0]) | uint32_t(a.bytes[1]) << 8 | uint32_t(a.bytes[2]) << 16 |
                       uint32_t(a.bytes[3]) << 24;
            };
            EXPECT_LT(word(got[i - 1].ip), word(got[i].ip));
        }
    }
    for (const auto& r : got)
        EXPECT_EQ(r.up_bytes, sent[::manager::format_ipv4(r.ip)]) << ::manager::format_ipv4(r.ip);

    // The first page stops early and says where the next one starts.
    host::nl_socket& sock = mgr->socket();
    bytes request = mgr->build(BW_NL_CMD_RECORDS, {}, NLM_F_REQUEST | NLM_F_ACK, mgr->family_id());
    ASSERT_EQ(sock.send(request.data(), request.size()), long(request.size()));
    std::vector<uint8_t> reply(8192);
    long n = sock.recv(reply.data(), reply.size());
    ASSERT_GT(n, 0);
    EXPECT_LE(size_t(n), size_t(4096)) << "a page fits in NLMSG_GOODSIZE";
    auto page = ::manager::decode_records_page(std::span(reply.data(), size_t(n)), mgr->family_id());
    ASSERT_TRUE(page);
    EXPECT_GT(page->records.size(), 20u);
    EXPECT_LT(page->records.size(), 256u);
    ASSERT_TRUE(page->next);
    EXPECT_EQ(*page->next, page->records.size()) << "the next slot to visit";
}

TEST_F(RecordsTest, TakeHandsOverTheBytesZeroesThemAndReleasesTheMarked)
{
    run("192.168.0.0/16");
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "192.168.0.1", "192.168.9.254", "", 1, 100}}), 0);
    send("192.168.1.5", "8.8.8.8", 1500, "02:00:00:00:00:05");  // past 1 KiB up: marked
    send("192.168.2.5", "8.8.8.8", 600, "02:00:00:00:01:05");   // tree
    send("192.168.2.5", "8.8.8.8", 600, "02:00:00:00:01:05");   // past it too
    send("8.8.8.8", "192.168.2.5", 900);
    send("192.168.1.6", "8.8.8.8", 100, "02:00:00:00:00:06");
    ASSERT_EQ(events->take().size(), 2u);

    std::vector<::manager::record_state> taken = daemon->take_counters();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].ip, ip("192.168.1.5"));
    EXPECT_EQ(taken[0].up_bytes, 1500u);
    EXPECT_TRUE(taken[0].over_quota) << "the mark as it was";
    EXPECT_EQ(taken[1].ip, ip("192.168.1.6"));
    EXPECT_EQ(taken[1].up_bytes, 100u);
    EXPECT_FALSE(taken[1].over_quota);
    EXPECT_EQ(taken[2].ip, ip("192.168.2.5"));
    EXPECT_EQ(taken[2].up_bytes, 1200u);
    EXPECT_EQ(taken[2].down_bytes, 900u);
    EXPECT_TRUE(taken[2].over_quota);

    // One release event per mark cleared, in the walk's order.
    std::vector<event> released = events->take();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(released[0].ip, "192.168.1.5");
    EXPECT_EQ(released[0].id, 10);
    EXPECT_EQ(released[1].cmd, BW_NL_EVT_RELEASE);
    EXPECT_EQ(released[1].ip, "192.168.2.5");

    for (const auto& r : daemon->records()) {
        EXPECT_EQ(r.up_bytes, 0u);
        EXPECT_EQ(r.down_bytes, 0u);
        EXPECT_FALSE(r.over_quota);
        EXPECT_EQ(r.up_limit, 1024u) << "quotas stay";
        EXPECT_NE(r.id, 0u) << "ids stay";
        EXPECT_NE(r.last_seen, 0) << "last_seen stays";
    }
    EXPECT_TRUE(events->take().empty());
    for (const auto& r : daemon->take_counters())
        EXPECT_EQ(r.up_bytes + r.down_bytes, 0u) << "nothing is taken twice";

    // Counting starts again from 0, and the quota can be passed again.
    send("192.168.1.5", "8.8.8.8", 1000, "02:00:00:00:00:05");
    EXPECT_TRUE(events->take().empty());
    send("192.168.1.5", "8.8.8.8", 100, "02:00:00:00:00:05");
    std::vector<event> again = events->take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].cmd, BW_NL_EVT_OVER_QUOTA);
}

TEST_F(RecordsTest, TakeOverManyPagesTakesEveryByteOnce)
{
    run("10.0.0.0/8");
    uint64_t total = 0;
    for (int net = 0; net < 4; net++)
        for (int octet = 0; octet < 256; octet++) {
            std::string a = "10.0." + std::to_string(net) + "." + std::to_string(octet);
            send(a, "8.8.8.8", uint16_t(100 + octet));
            send("8.8.8.8", a, uint16_t(50 + net));
            total += 100 + octet + 50 + net;
        }
    uint64_t taken = 0;
    size_t pages = 0;
    daemon->take_counters([&](const std::vector<::manager::record_state>& page) {
        ++pages;
        for (const auto& r : page)
            taken += r.up_bytes + r.down_bytes;
    });
    EXPECT_EQ(taken, total);
    EXPECT_GT(pages, 10u);
    EXPECT_EQ(daemon->records().size(), 1024u);
}

}  // namespace
}  // namespace bwtest
