// The requests the manager sends, byte for byte.
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <cstring>

#include "tools/manager/requests.h"

namespace {

using manager::ipv4;
using manager::match_kind;
using manager::message;
using manager::rule;

constexpr uint16_t kFamily = 0x1a;

ipv4 addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ipv4{{a, b, c, d}}; }

TEST(ClientRequest, RangeRuleIsTheSixtyFourByteExample) {
    rule r;
    r.kind = match_kind::range;
    r.first = addr(192, 168, 1, 100);
    r.last = addr(192, 168, 1, 150);
    r.up_kib = 512;
    auto messages = manager::client_requests(kFamily, {&r, 1});
    ASSERT_EQ(messages.size(), 1u);
    const message expected = {
        0x40, 0x00, 0x00, 0x00,  // nlmsg_len 64
        0x1a, 0x00,              // family id
        0x05, 0x00,              // NLM_F_REQUEST | NLM_F_ACK
        0x00, 0x00, 0x00, 0x00,  // seq: stamped when sent
        0x00, 0x00, 0x00, 0x00,  // pid
        0x07, 0x01, 0x00, 0x00,  // BW_NL_CMD_CLIENT, version 1
        0x2c, 0x00, 0x05, 0x00,  // BW_NL_ATTR_CLIENTS, 44
        0x28, 0x00, 0x01, 0x00,  // rule container, 40
        0x08, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x64,  // IP_START
        0x08, 0x00, 0x02, 0x00, 0xc0, 0xa8, 0x01, 0x96,  // IP_END
        0x0c, 0x00, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // UP_QUOTA 512
        0x05, 0x00, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00,  // TYPE 3 and padding
    };
    EXPECT_EQ(messages[0], expected);
}

TEST(ClientRequest, MacAndIpRulesCarryTheirAttributes) {
    rule m;
    m.kind = match_kind::mac;
    m.mac = manager::mac_address{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
    m.down_kib = 0;
    rule i;
    i.kind = match_kind::ip;
    i.first = addr(10, 0, 0, 5);
    i.up_kib = 1;
    i.down_kib = 2;
    rule both[] = {m, i};
    auto messages = manager::client_requests(kFamily, both);
    ASSERT_EQ(messages.size(), 1u);
    const message tail = {
        // container 1: MAC text with its NUL, DOWN_QUOTA 0, TYPE 1
        0x30, 0x00, 0x01, 0x00,
        0x16, 0x00, 0x05, 0x00, '0', 'a', ':', '0', 'b', ':', '0', 'c', ':', '0', 'd', ':', '0', 'e',
        ':', '0', 'f', 0x00, 0x00, 0x00,
        0x0c, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        0x05, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00,
        // container 2: IP_START, UP 1, DOWN 2, TYPE 2
        0x2c, 0x00, 0x02, 0x00,
        0x08, 0x00, 0x01, 0x00, 10, 0, 0, 5,
        0x0c, 0x00, 0x03, 0x00, 1, 0, 0, 0, 0, 0, 0, 0,
        0x0c, 0x00, 0x04, 0x00, 2, 0, 0, 0, 0, 0, 0, 0,
        0x05, 0x00, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00,
    };
    const message& got = messages[0];
    ASSERT_EQ(got.size(), 24 + tail.size());
    EXPECT_EQ(message(got.begin() + 24, got.end()), tail);
    uint16_t nest_len;
    std::memcpy(&nest_len, got.data() + 20, 2);
    EXPECT_EQ(nest_len, 4 + tail.size());
}

struct attr {
    uint16_t type;
    size_t offset;  // of the payload
    size_t len;     // of the payload
};

// The attributes in m[begin, end), walked as netlink aligns them.
std::vector<attr> attributes(const message& m, size_t begin, size_t end) {
    std::vector<attr> out;
    while (begin + 4 <= end) {
        uint16_t len, type;
        std::memcpy(&len, m.data() + begin, 2);
        std::memcpy(&type, m.data() + begin + 2, 2);
        EXPECT_GE(len, 4);
        EXPECT_LE(begin + len, end);
        if (len < 4 || begin + len > end) break;
        out.push_back({type, begin + 4, size_t(len - 4)});
        begin += (len + 3u) & ~3u;
    }
    EXPECT_EQ(begin, end);
    return out;
}

// The first addresses of the rules one client command holds, in order.
std::vector<ipv4> rule_addresses(const message& m) {
    uint32_t len;
    std::memcpy(&len, m.data(), 4);
    EXPECT_EQ(len, m.size());
    std::vector<ipv4> out;
    auto top = attributes(m, 20, m.size());
    EXPECT_EQ(top.size(), 1u);
    if (top.size() != 1) return out;
    EXPECT_EQ(top[0].type, 5);
    for (const attr& container : attributes(m, top[0].offset, top[0].offset + top[0].len))
        for (const attr& a : attributes(m, container.offset, container.offset + container.len))
            if (a.type == 1) {
                ipv4 first;
                std::memcpy(first.bytes.data(), m.data() + a.offset, 4);
                out.push_back(first);
            }
    return out;
}

TEST(ClientRequest, SplitsOnlyWhereAMessageIsFull) {
    struct scenario {
        size_t rules;
        size_t limit;
        size_t messages;
    };
    // A range rule with both quotas takes 52 bytes; the headers and the
    // nest take 24.
    const scenario cases[] = {
        {1, 4096, 1},
        {78, 4096, 1},     // 24 + 78 * 52 = 4080
        {79, 4096, 2},
        {300, 4096, 4},
        {2, 24 + 2 * 52, 1},
        {3, 24 + 2 * 52, 2},
        {3, 24 + 2 * 52 - 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rules << " rules, limit " << c.limit);
        std::vector<rule> rules;
        for (size_t n = 0; n < c.rules; ++n) {
            rule r;
            r.kind = match_kind::range;
            r.first = ipv4::from_value(uint32_t(0x0a000000 + n * 256));
            r.last = ipv4::from_value(uint32_t(0x0a000000 + n * 256 + 9));
            r.up_kib = n;
            r.down_kib = n;
            rules.push_back(r);
        }
        auto messages = manager::client_requests(kFamily, rules, c.limit);
        ASSERT_EQ(messages.size(), c.messages);
        std::vector<ipv4> seen;
        for (const auto& m : messages) {
            EXPECT_LE(m.size(), c.limit);
            for (const ipv4& a : rule_addresses(m)) seen.push_back(a);
        }
        ASSERT_EQ(seen.size(), c.rules);
        for (size_t n = 0; n < c.rules; ++n) EXPECT_EQ(seen[n], rules[n].first) << "rule " << n;
    }
}

TEST(ClientRequest, NoRulesNoMessage) {
    EXPECT_TRUE(manager::client_requests(kFamily, {}).empty());
}

TEST(ClientRequest, RuleLargerThanTheLimitIsRefused) {
    rule r;
    EXPECT_THROW(manager::client_requests(kFamily, {&r, 1}, 30), std::length_error);
}

TEST(GatewayRequest, NetworkThenMaskInNetworkOrder) {
    message m = manager::gateway_request(kFamily, addr(192, 168, 1, 0), addr(255, 255, 255, 0));
    const message expected = {
        0x20, 0, 0, 0, 0x1a, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x01, 0x01, 0, 0,
        0x0c, 0x00, 0x01, 0x00, 0xc0, 0xa8, 0x01, 0x00, 0xff, 0xff, 0xff, 0x00,
    };
    EXPECT_EQ(m, expected);
}

TEST(PlainRequest, HeadersOnly) {
    for (uint8_t cmd : {BW_NL_CMD_RESET, BW_NL_CMD_START, BW_NL_CMD_STOP}) {
        message m = manager::plain_request(kFamily, cmd);
        const message expected = {20, 0, 0, 0, 0x1a, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, cmd, 1, 0, 0};
        EXPECT_EQ(m, expected) << int(cmd);
    }
}

TEST(FamilyRequest, AsksTheControllerByName) {
    message m = manager::family_request("bandwidth");
    ASSERT_EQ(m.size(), 20u + 4 + 12);
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_type, GENL_ID_CTRL);
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(m[16], CTRL_CMD_GETFAMILY);
    const message attr = {14, 0, CTRL_ATTR_FAMILY_NAME, 0, 'b', 'a', 'n', 'd', 'w', 'i', 'd', 't', 'h', 0, 0, 0};
    EXPECT_EQ(message(m.begin() + 20, m.end()), attr);
}

TEST(Stamp, SetsSequenceAndPort) {
    message m = manager::plain_request(kFamily, BW_NL_CMD_START);
    manager::stamp(m, 0x01020304, 0x0a0b0c0d);
    EXPECT_EQ(message(m.begin() + 8, m.begin() + 16),
              (message{4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a}));
}

}  // namespace
