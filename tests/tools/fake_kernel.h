// A scripted stand-in for the kernel's side of a netlink socket, for tests
// of the manager's framing without a module: it answers the controller's
// family lookup, acknowledges or refuses commands, and queues events.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tools/manager/transport.h"

namespace fake {

inline constexpr uint16_t kFamilyId = 0x1a;
inline constexpr uint32_t kGroupId = 5;

struct kernel {
    std::vector<std::vector<uint8_t>> sent;     // every request, as sent
    std::deque<std::vector<uint8_t>> queue;     // datagrams to hand out
    bool family_registered = true;
    int command_error = 0;                      // negative errno for every command
    int fail_from_command = 0;                  // 1-based: refuse this command and later ones
    std::vector<uint32_t> joined;
    int commands_seen = 0;

    // An event datagram of the family, as the module builds it.
    void queue_event(uint8_t cmd, std::vector<uint8_t> attributes);
};

// A transport whose sends go to `k`, which answers at once.
std::unique_ptr<manager::netlink_transport> transport(std::shared_ptr<kernel> k);

// An NLMSG_ERROR message answering `request` with `error`.
std::vector<uint8_t> ack_for(const std::vector<uint8_t>& request, int error);

}  // namespace fake
