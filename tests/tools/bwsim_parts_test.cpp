// Pieces of bwsim: captured frames into packets, and write's escapes.
#include <gtest/gtest.h>

#include "tools/text/arguments.h"
#include "tools/bwsim/pcap_replay.h"
#include "tools/bwsim/text_escapes.h"

namespace {

// The first bytes of an Ethernet frame with an IPv4 header that gives the
// packet's total length as `ip_len`.
std::vector<uint8_t> frame(uint16_t ip_len, uint16_t ethertype = 0x0800, uint8_t version_ihl = 0x45) {
    std::vector<uint8_t> f(14 + 20, 0);
    f[12] = uint8_t(ethertype >> 8);
    f[13] = uint8_t(ethertype);
    f[14] = version_ihl;
    f[16] = uint8_t(ip_len >> 8);
    f[17] = uint8_t(ip_len);
    f[14 + 12] = 192;
    f[14 + 15] = 7;
    return f;
}

TEST(FrameToPacket, LengthComesFromTheIpHeader) {
    struct scenario {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t expected;  // bytes of the packet, Ethernet header included; 0: refused
    };
    std::vector<uint8_t> padded = frame(28);
    padded.resize(60, 0xee);  // Ethernet padding after a short packet
    const scenario cases[] = {
        {"cut off by the snap length", frame(1500), 14 + 1500},
        {"exactly captured", frame(20), 14 + 20},
        {"trailer padding dropped", padded, 14 + 28},
        {"ARP", frame(28, 0x0806), 0},
        {"VLAN", frame(28, 0x8100), 0},
        {"IPv6 version", frame(40, 0x0800, 0x65), 0},
        {"header length below 20", frame(40, 0x0800, 0x44), 0},
        {"total below the header", frame(10), 0},
        {"too short for a header", std::vector<uint8_t>(20, 0), 0},
    };
    for (const auto& c : cases) {
        auto p = bwsim::frame_to_packet(c.bytes.data(), c.bytes.size());
        if (c.expected == 0) {
            EXPECT_FALSE(p) << c.name;
            continue;
        }
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->bytes.size(), c.expected) << c.name;
        EXPECT_EQ(p->mac_offset, 0) << c.name;
        EXPECT_EQ(p->network_offset, 14u) << c.name;
        EXPECT_EQ(p->bytes[14 + 12], 192) << c.name;
        for (size_t i = c.bytes.size(); i < p->bytes.size(); ++i) ASSERT_EQ(p->bytes[i], 0) << c.name;
    }
}

TEST(DecodeEscapes, Table) {
    struct scenario {
        const char* in;
        std::string out;
    };
    const scenario cases[] = {
        {"plain  text ", "plain  text "},
        {"a\\nb", "a\nb"},
        {"\\t\\r\\\\", "\t\r\\"},
        {"\\x41\\x7e", "A~"},
        {"nul\\0", std::string("nul\0", 4)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bwsim::decode_escapes(c.in), c.out) << c.in;
    for (const char* bad : {"\\", "\\q", "\\x4", "\\xzz"})
        EXPECT_THROW(bwsim::decode_escapes(bad), bwctl::usage_error) << bad;
}

}  // namespace
