// Replaying a capture through the forward hook: Ethernet frames carrying
// IPv4, in the capture's order, optionally with the wall clock following
// the capture's own time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "module/host/host.h"

namespace bwsim {

// The packet the forward hook would see for one captured frame: the
// Ethernet header and the IPv4 packet of the length its header gives, the
// part the capture cut off filled with zero bytes.  None for anything but
// IPv4 over Ethernet, or a header that does not hold together.
std::optional<host::packet> frame_to_packet(const uint8_t* frame, size_t caplen);

struct replay_result {
    size_t forwarded = 0;
    size_t skipped = 0;
};

// With follow_clock, the platform clock is set before each packet to its
// reading at the first packet plus the packet's whole seconds since the
// first.  A capture that cannot be read throws manager::error.
replay_result replay_capture(const std::string& path, bool follow_clock);

}  // namespace bwsim
