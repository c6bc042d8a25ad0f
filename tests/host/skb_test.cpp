// Test frames and the view of them that the module's hook is given.
#include <gtest/gtest.h>

#include "module/host/host.h"
#include "module/host/skb.h"
#include "module/kernel_services.h"

namespace {

uint16_t fold_sum(const uint8_t* h, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 2)
        sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

TEST(Skb, EthernetFrame)
{
    host::packet p = host::ipv4_frame("192.168.1.5", "8.8.8.8", 60, "00:11:22:aa:bb:cc");
    host::packet_view v = host::view_of(p);
    EXPECT_EQ(p.bytes.size(), 74u);
    EXPECT_EQ(v.len, 60u);

    ASSERT_NE(v.link_source, nullptr);
    EXPECT_EQ(v.link_source, p.bytes.data() + 6);
    const uint8_t src[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(0, memcmp(v.link_source, src, 6));
    EXPECT_EQ(p.bytes[12], 0x08);
    EXPECT_EQ(p.bytes[13], 0x00);
    EXPECT_EQ(v.now, host::clock_now());

    const ks_u8* ip = v.network;
    EXPECT_EQ(v.linear, 60u);
    EXPECT_EQ(ip, p.bytes.data() + 14);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[2] << 8 | ip[3], 60);
    EXPECT_GT(ip[8], 0);  // TTL
    const uint8_t addrs[8] = {192, 168, 1, 5, 8, 8, 8, 8};
    EXPECT_EQ(0, memcmp(ip + 12, addrs, 8));
    EXPECT_EQ(fold_sum(ip, 20), 0xffff) << "header checksum";
    for (size_t i = 20; i < 60; ++i)
        EXPECT_EQ(ip[i], 0);
}

TEST(Skb, BarePacketHasNoLinkLayerHeader)
{
    host::packet p = host::ipv4_bare("10.0.0.1", "10.0.0.2", 20);
    host::packet_view v = host::view_of(p);
    EXPECT_EQ(v.link_source, nullptr);
    EXPECT_EQ(v.len, 20u);
    EXPECT_EQ(v.network, p.bytes.data());
    EXPECT_EQ(v.linear, 20u);
}

TEST(Skb, BadAddressesAreRefused)
{
    EXPECT_THROW(host::ipv4_frame("300.1.1.1", "1.1.1.1", 40), std::invalid_argument);
    EXPECT_THROW(host::ipv4_frame("1.1.1.1", "1.1.1.1", 40, "zz:00:00:00:00:00"), std::invalid_argument);
    EXPECT_THROW(host::ipv4_bare("1.1.1.1", "1.1.1.1", 19), std::invalid_argument);
}

}  // namespace
