#include "fuzz/traffic.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace bwfuzz {

sent forward_from(input& in)
{
    uint8_t hi = in.u8(), lo = in.u8(), flags = in.u8(), len = in.u8();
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
    if (host::forward(p) != KS_NF_ACCEPT) {
        std::fprintf(stderr, "fuzz: the forward chain dropped a packet\n");
        std::abort();
    }
    return {hi, lo, down, bare};
}

}  // namespace bwfuzz
