// Forwarded packets described by four input bytes, for the fuzzers that
// interleave traffic with what they fuzz.
#pragma once

#include "fuzz/input.h"

namespace bwfuzz {

// Four bytes: the LAN host 192.168.<hi>.<lo>; a flags byte (bit 0: to the
// host rather than from it, bit 1: no link-layer header, bits 2-7: the last
// byte of the host's MAC); a length byte (20 + 5 * it, so 20 to 1295).
// Forwards the packet and aborts unless the chain accepts it: the module
// never drops one.  Returns what was sent.
struct sent {
    uint8_t hi, lo;
    bool down;  // to the host
    bool bare;  // without a link-layer header
};
sent forward_from(input& in);

}  // namespace bwfuzz
