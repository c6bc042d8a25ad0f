// The packet view the hook gets, and the builders of test frames.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "module/host/skb.h"
#include "module/kernel_services.h"

namespace host {
namespace {

constexpr size_t kEthHeader = 14;

void parse_ipv4(const std::string& text, uint8_t out[4])
{
    if (inet_pton(AF_INET, text.c_str(), out) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
}

void parse_mac(const std::string& text, uint8_t out[6])
{
    unsigned b[6];
    char tail;
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                    &tail) != 6)
        throw std::invalid_argument("not a MAC address: " + text);
    for (int i = 0; i < 6; ++i) {
        if (b[i] > 0xff)
            throw std::invalid_argument("not a MAC address: " + text);
        out[i] = static_cast<uint8_t>(b[i]);
    }
}

uint16_t ipv4_checksum(const uint8_t* h, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP packet of ip_len bytes with zero payload, TTL 64.
void put_ipv4(std::vector<uint8_t>& out, const std::string& src, const std::string& dst,
              uint16_t ip_len)
{
    if (ip_len < 20)
        throw std::invalid_argument("IPv4 packet shorter than its header");
    size_t at = out.size();
    out.resize(at + ip_len, 0);
    uint8_t* h = out.data() + at;
    h[0] = 0x45;
    h[2] = static_cast<uint8_t>(ip_len >> 8);
    h[3] = static_cast<uint8_t>(ip_len);
    h[8] = 64;
    h[9] = 17;
    parse_ipv4(src, h + 12);
    parse_ipv4(dst, h + 16);
    uint16_t sum = ipv4_checksum(h, 20);
    h[10] = static_cast<uint8_t>(sum >> 8);
    h[11] = static_cast<uint8_t>(sum);
}

}  // namespace

packet ipv4_frame(const std::string& src, const std::string& dst, uint16_t ip_len,
                  const std::string& src_mac)
{
    packet p;
    p.bytes.resize(kEthHeader);
    const uint8_t router_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe};
    std::copy(router_mac, router_mac + 6, p.bytes.begin());
    parse_mac(src_mac, p.bytes.data() + 6);
    p.bytes[12] = 0x08;
    p.bytes[13] = 0x00;
    put_ipv4(p.bytes, src, dst, ip_len);
    p.mac_offset = 0;
    p.network_offset = kEthHeader;
    return p;
}

packet ipv6_frame(const std::string& src, const std::string& dst, uint16_t ip_len, const std::string& src_mac,
                  int in_ifindex, int out_ifindex)
{
    constexpr size_t kIpv6Header = 40;
    if (ip_len < kIpv6Header)
        throw std::invalid_argument("IPv6 packet shorter than its header");
    packet p;
    p.bytes.resize(kEthHeader + ip_len, 0);
    const uint8_t router_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0xfe};
    std::copy(router_mac, router_mac + 6, p.bytes.begin());
    parse_mac(src_mac, p.bytes.data() + 6);
    p.bytes[12] = 0x86;
    p.bytes[13] = 0xdd;
    uint8_t* h = p.bytes.data() + kEthHeader;
    h[0] = 0x60;
    uint16_t payload = static_cast<uint16_t>(ip_len - kIpv6Header);
    h[4] = static_cast<uint8_t>(payload >> 8);
    h[5] = static_cast<uint8_t>(payload);
    h[6] = 17;
    h[7] = 64;
    if (inet_pton(AF_INET6, src.c_str(), h + 8) != 1 || inet_pton(AF_INET6, dst.c_str(), h + 24) != 1)
        throw std::invalid_argument("not an IPv6 address: " + src + " or " + dst);
    p.mac_offset = 0;
    p.network_offset = kEthHeader;
    p.ip_version = 6;
    p.in_ifindex = in_ifindex;
    p.out_ifindex = out_ifindex;
    return p;
}

packet ipv4_bare(const std::string& src, const std::string& dst, uint16_t ip_len)
{
    packet p;
    put_ipv4(p.bytes, src, dst, ip_len);
    p.mac_offset = -1;
    p.network_offset = 0;
    return p;
}

packet_view view_of(const packet& p)
{
    packet_view v{};
    v.network = p.bytes.data() + p.network_offset;
    v.len = static_cast<unsigned>(p.bytes.size() - p.network_offset);
    v.linear = v.len;
    // tun and ppp leave no link-layer header, or one too short for Ethernet.
    if (p.mac_offset >= 0 && p.network_offset - static_cast<size_t>(p.mac_offset) >= kEthHeader)
        v.link_source = p.bytes.data() + p.mac_offset + 6;
    v.now = clock_now();
    if (p.gso_segs > 1)
        v.segment_headers = (p.gso_segs - 1u) * p.gso_header;
    v.in_ifindex = p.in_ifindex;
    v.out_ifindex = p.out_ifindex;
    return v;
}

}  // namespace host
