// Aggregated packets (GRO/GSO) counted as the segments they stand for, once
// a manager asks for it (command 13), and as one packet otherwise.
#include "daemon_fixture.h"

namespace bwtest {
namespace {

using WireLengthTest = daemon_test;

// An aggregate of `segs` segments, each with `headers` bytes of network and
// transport headers, `len` bytes at the hook.
unsigned send_aggregate(const std::string& src, const std::string& dst, uint16_t len, uint16_t segs,
                        uint16_t headers)
{
    host::packet p = host::ipv4_frame(src, dst, len);
    p.gso_segs = segs;
    p.gso_header = headers;
    return host::forward(p);
}

TEST_F(WireLengthTest, AnAggregateIsChargedItsSegmentsInWireModeAndItsLengthOtherwise)
{
    struct aggregate {
        const char* what;
        uint16_t len, segs, headers;
        uint64_t wire;  // the IPv4 lengths of its segments, added up
    };
    const aggregate cases[] = {
        // 44 segments of 1448 payload bytes behind 20 + 32 header bytes.
        {"TCP with timestamps", 20 + 32 + 44 * 1448, 44, 52, 44 * 1500},
        {"TCP, a short last segment", 20 + 20 + 2 * 1460 + 100, 3, 40, 2 * 1500 + 140},
        {"UDP segmentation", 20 + 8 + 4 * 1000, 4, 28, 4 * 1028},
        {"IPv4 options repeated in every segment", 24 + 20 + 2 * 1000, 2, 44, 2 * 1044},
        {"one segment", 1500, 1, 40, 1500},
        {"a packet of its own", 1500, 0, 0, 1500},
    };
    for (bool wire : {false, true}) {
        ASSERT_NO_THROW(daemon->set_wire_length(wire));
        for (const aggregate& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wire ? ", wire" : ", packet"));
            run("192.168.1.0/24");  // clears the records, keeps the mode
            ASSERT_EQ(send_aggregate("192.168.1.5", "8.8.8.8", c.len, c.segs, c.headers), KS_NF_ACCEPT);
            ASSERT_EQ(send_aggregate("8.8.8.8", "192.168.1.5", c.len, c.segs, c.headers), KS_NF_ACCEPT);
            auto r = record_of("192.168.1.5");
            ASSERT_TRUE(r);
            uint64_t expected = wire ? c.wire : c.len;
            EXPECT_EQ(r->up_bytes, expected);
            EXPECT_EQ(r->down_bytes, expected);
        }
    }
}

TEST_F(WireLengthTest, TheQuotaCheckSeesTheWireLength)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->rules({{BW_MATCH_IP, "192.168.1.5", "", "", 64, 64}}), 0);  // 64 KiB each way
    daemon->set_wire_length(true);
    send("192.168.1.5", "8.8.8.8", 60);
    // 63,000 bytes at the hook, 65,140 on the wire: past 65,536 with the next.
    send_aggregate("192.168.1.5", "8.8.8.8", 20 + 32 + 63000 - 52, 44, 52);
    EXPECT_FALSE(record_of("192.168.1.5")->over_quota);
    send("192.168.1.5", "8.8.8.8", 400);
    EXPECT_TRUE(record_of("192.168.1.5")->over_quota);
}

TEST_F(WireLengthTest, TheModeIsPacketAfterLoadAndHoldsAcrossTheOtherCommands)
{
    EXPECT_FALSE(daemon->state().wire_length);
    daemon->set_wire_length(true);
    EXPECT_TRUE(daemon->state().wire_length);
    run("10.0.0.0/8");
    ASSERT_EQ(mgr->reset(), 0);
    ASSERT_EQ(mgr->stop(), 0);
    EXPECT_TRUE(daemon->state().wire_length) << "gateway, start, reset and stop leave it";
    daemon->set_wire_length(false);
    EXPECT_FALSE(daemon->state().wire_length);

    daemon->set_wire_length(true);
    reload_module();
    EXPECT_FALSE(daemon->state().wire_length) << "a new load counts packets";
}

TEST_F(WireLengthTest, ABadRequestIsRefusedAndChangesNothing)
{
    daemon->set_wire_length(true);
    struct bad {
        const char* what;
        std::vector<attr> attrs;
        int error;
    };
    const bad cases[] = {
        {"no LENGTH", {}, -KS_EINVAL},
        {"LENGTH 2", {u8_attr(BW_NL_ATTR_LENGTH, 2)}, -KS_EINVAL},
        {"LENGTH 255", {u8_attr(BW_NL_ATTR_LENGTH, 255)}, -KS_EINVAL},
        {"an empty LENGTH", {raw_attr(BW_NL_ATTR_LENGTH, {})}, -KS_ERANGE},
    };
    for (const bad& c : cases) {
        EXPECT_EQ(mgr->command(BW_NL_CMD_LENGTH, c.attrs), c.error) << c.what;
        EXPECT_TRUE(daemon->state().wire_length) << c.what;
    }
    host::set_credentials({.net_admin = false});
    manager unprivileged;
    host::set_credentials({});
    EXPECT_EQ(unprivileged.command(BW_NL_CMD_LENGTH, {u8_attr(BW_NL_ATTR_LENGTH, BW_LENGTH_PACKET)}), -KS_EPERM);
    EXPECT_TRUE(daemon->state().wire_length);
}

}  // namespace
}  // namespace bwtest
