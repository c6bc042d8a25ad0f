// Encoding of the requests a manager sends: the module's commands and
// the controller's family lookup.  Each request is one complete netlink
// message with NLM_F_REQUEST | NLM_F_ACK, sequence number and port id 0
// until stamp() sets them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tools/manager/address.h"
#include "uapi/bandwidth.h"
#include "tools/manager/rule.h"

namespace manager {

using message = std::vector<uint8_t>;

message gateway_request(uint16_t family, const ipv4& network, const ipv4& mask);
// One network in BW_NL_ATTR_GW: BW_NL_CMD_GW, BW_NL_CMD_NET_ADD or BW_NL_CMD_NET_DEL.
message network_request(uint16_t family, uint8_t cmd, const ipv4& network, const ipv4& mask);

// A command without attributes: BW_NL_CMD_RESET, BW_NL_CMD_START, BW_NL_CMD_STOP,
// BW_NL_CMD_REAPPLY, BW_NL_CMD_MODULE or BW_NL_CMD_NET_LIST.
message plain_request(uint16_t family, uint8_t cmd);

// BW_NL_CMD_LENGTH: count aggregates as their segments (wire) or as the
// one packet the kernel hands on.
message length_request(uint16_t family, bool wire);

// BW_NL_CMD_IPV6: count IPv6 per device with the LAN at interface
// `lan_ifindex`, or not at all (0).
message ipv6_request(uint16_t family, uint32_t lan_ifindex);

// Client commands holding the rules in order, as few as fit in messages of
// at most `limit` bytes: where the next rule would not fit, the nest is
// closed and a new command carries on.  No rules, no messages.
std::vector<message> client_requests(uint16_t family, std::span<const rule> rules,
                                     size_t limit = BW_NL_MESSAGE_LIMIT);

// CTRL_CMD_GETFAMILY to the generic netlink controller, by name.
message family_request(std::string_view name);

void stamp(message& m, uint32_t seq, uint32_t port_id);

}  // namespace manager
