// Decoding what the kernel sends back: the netlink messages of one
// datagram, acknowledgements and errors, the controller's family reply.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace manager {

using bytes_view = std::span<const uint8_t>;

// The complete netlink messages of a datagram, in order; a truncated tail
// is dropped.
std::vector<bytes_view> split_messages(bytes_view datagram);

// Calls visit(type, payload) for each attribute of `attrs` (a message's
// attributes, or a nested attribute's payload), walked as the kernel's
// nla_for_each_attr walks them: the type without its flag bits, and a
// payload that ends at the attribute's length; a truncated attribute ends
// the walk.
template <typename Visit>
void for_each_attribute(bytes_view attrs, Visit visit) {
    constexpr size_t kHeader = 4;  // struct nlattr
    size_t pos = 0;
    while (attrs.size() - pos >= kHeader) {
        uint16_t len, type;  // in the host's byte order
        std::memcpy(&len, attrs.data() + pos, 2);
        std::memcpy(&type, attrs.data() + pos + 2, 2);
        if (len < kHeader || len > attrs.size() - pos) break;
        visit(uint16_t(type & 0x3fff), attrs.subspan(pos + kHeader, len - kHeader));
        pos += (size_t(len) + 3) & ~size_t(3);
    }
}

// An NLMSG_ERROR message: 0 acknowledges the request `seq`, a negative
// errno refuses it.
struct ack {
    uint32_t seq = 0;
    int error = 0;
};
std::optional<ack> decode_ack(bytes_view message);

uint32_t message_seq(bytes_view message);
uint16_t message_type(bytes_view message);

struct family_info {
    uint16_t id = 0;
    std::vector<std::pair<std::string, uint32_t>> groups;  // name, multicast group id

    std::optional<uint32_t> group(std::string_view name) const;
};
// The controller's answer to CTRL_CMD_GETFAMILY; none when the message is
// something else or lacks the family id.
std::optional<family_info> decode_family(bytes_view message);

}  // namespace manager
