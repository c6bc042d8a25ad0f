#include "fuzz/traffic.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace bwfuzz {

namespace {

void forward_checked(const host::packet& p)
{
    if (host::forward(p) != KS_NF_ACCEPT) {
        std::fprintf(stderr, "fuzz: the forward chain dropped a packet\n");
        std::abort();
    }
}

// An IPv6 packet between a LAN device 2001:db8::hi:lo and a server, through
// the LAN's interface kIpv6Lan, or another one when `bare`, which also
// leaves the frame without a link-layer header.
sent forward6(uint8_t hi, uint8_t lo, uint8_t flags, uint8_t len)
{
    char addr[40];
    std::snprintf(addr, sizeof(addr), "2001:db8::%x:%x", hi, lo);
    const char* remote = "2001:db8:ffff::7";
    bool down = flags & 1;
    bool bare = flags & 2;
    char mac[18];
    std::snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", flags >> 2);
    int lan = bare ? kIpv6Lan + 1 : kIpv6Lan, wan = 2;
    auto ip_len = static_cast<uint16_t>(40 + 5 * len);
    host::packet p = down ? host::ipv6_frame(remote, addr, ip_len, mac, wan, lan)
                          : host::ipv6_frame(addr, remote, ip_len, mac, lan, wan);
    if (bare)
        p.mac_offset = -1;
    forward_checked(p);
    return {hi, lo, down, bare};
}

}  // namespace

sent forward_from(input& in)
{
    uint8_t hi = in.u8(), lo = in.u8(), flags = in.u8(), len = in.u8();
    if (hi >= kIpv6High)
        return forward6(hi, lo, flags, len);
    std::string host = "192.168." + std::to_string(hi) + "." + std::to_string(lo);
    const char* remote = "198.51.100.7";
    bool down = flags & 1;
    bool bare = flags & 2;
    auto ip_len = static_cast<uint16_t>(20 + 5 * len);
    host::packet p;
    if (bare) {
        p = down ? host::ipv4_bare(remote, host, ip_len) : host::ipv4_bare(host, remote, ip_len);
    } else {
        char mac[18];
        std::snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", flags >> 2);
        p = down ? host::ipv4_frame(remote, host, ip_len, mac) : host::ipv4_frame(host, remote, ip_len, mac);
    }
    forward_checked(p);
    return {hi, lo, down, bare};
}

}  // namespace bwfuzz
