// Forwarded packets described by four input bytes, for the fuzzers that
// interleave traffic with what they fuzz.
#pragma once

#include "fuzz/input.h"

namespace bwfuzz {

// Four bytes: the LAN host 192.168.<hi>.<lo>; a flags byte (bit 0: to the
// host rather than from it, bit 1: no link-layer header, bits 2-7: the last
// byte of the host's MAC); a length byte (20 + 5 * it, so 20 to 1295).
// From hi 0xf0 on, an IPv6 packet of the device 2001:db8::<hi>:<lo> with
// the MAC of the IPv4 host's form, through the LAN's interface kIpv6Lan (bit
// 1: through another interface and without a link-layer header), 40 + 5 *
// the length byte long.  Forwards the packet and aborts unless the chain
// accepts it: the module never drops one.  Returns what was sent.
constexpr uint8_t kIpv6High = 0xf0;
constexpr int kIpv6Lan = 3;

struct sent {
    uint8_t hi, lo;
    bool down;  // to the host
    bool bare;  // without a link-layer header
};
sent forward_from(input& in);

}  // namespace bwfuzz
