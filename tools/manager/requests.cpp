#include "tools/manager/requests.h"

#include "tools/manager/message_builder.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace manager {
namespace {

// Appends one rule container; false, with the message as it was, when it
// does not fit.
bool put_rule(message_builder& b, const rule& r, uint16_t container_type) {
    return b.put_container(container_type, [&](auto put) {
        uint8_t type = BW_MATCH_IP;
        switch (r.kind) {
        case match_kind::mac: {
            std::string text = format_mac(r.mac);
            put(BW_CLIENT_ATTR_MAC, text.size() + 1, text.c_str());
            type = BW_MATCH_MAC;
            break;
        }
        case match_kind::ip:
            put(BW_CLIENT_ATTR_IP_START, 4, r.first.bytes.data());
            type = BW_MATCH_IP;
            break;
        case match_kind::range:
            put(BW_CLIENT_ATTR_IP_START, 4, r.first.bytes.data());
            put(BW_CLIENT_ATTR_IP_END, 4, r.last.bytes.data());
            type = BW_MATCH_RANGE;
            break;
        case match_kind::subnet:
            put(BW_CLIENT_ATTR_IP_START, 4, r.first.bytes.data());
            put(BW_CLIENT_ATTR_IP_END, 4, r.last.bytes.data());
            type = BW_MATCH_SUBNET;
            break;
        }
        if (r.up_kib) put(BW_CLIENT_ATTR_UP_QUOTA, 8, &*r.up_kib);
        if (r.down_kib) put(BW_CLIENT_ATTR_DOWN_QUOTA, 8, &*r.down_kib);
        put(BW_CLIENT_ATTR_TYPE, 1, &type);
    });
}

}  // namespace

message gateway_request(uint16_t family, const ipv4& network, const ipv4& mask) {
    return network_request(family, BW_NL_CMD_GW, network, mask);
}

message network_request(uint16_t family, uint8_t cmd, const ipv4& network, const ipv4& mask) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(family, cmd, BW_NL_FAMILY_VERSION);
    uint8_t payload[8];
    std::memcpy(payload, network.bytes.data(), 4);
    std::memcpy(payload + 4, mask.bytes.data(), 4);
    mnl_attr_put(b.nlh, BW_NL_ATTR_GW, sizeof payload, payload);
    return b.finish();
}

message plain_request(uint16_t family, uint8_t cmd) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(family, cmd, BW_NL_FAMILY_VERSION);
    return b.finish();
}

message length_request(uint16_t family, bool wire) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(family, BW_NL_CMD_LENGTH, BW_NL_FAMILY_VERSION);
    mnl_attr_put_u8(b.nlh, BW_NL_ATTR_LENGTH, wire ? BW_LENGTH_WIRE : BW_LENGTH_PACKET);
    return b.finish();
}

message ipv6_request(uint16_t family, uint32_t lan_ifindex) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(family, BW_NL_CMD_IPV6, BW_NL_FAMILY_VERSION);
    mnl_attr_put_u32(b.nlh, BW_NL_ATTR_IPV6_LAN, lan_ifindex);
    return b.finish();
}

std::vector<message> client_requests(uint16_t family, std::span<const rule> rules, size_t limit) {
    return split_requests(family, BW_NL_CMD_CLIENT, BW_NL_ATTR_CLIENTS, rules, limit, "a rule", put_rule);
}

message family_request(std::string_view name) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1);
    std::string text(name);
    mnl_attr_put_strz(b.nlh, CTRL_ATTR_FAMILY_NAME, text.c_str());
    return b.finish();
}

void stamp(message& m, uint32_t seq, uint32_t port_id) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(m.data());
    nlh->nlmsg_seq = seq;
    nlh->nlmsg_pid = port_id;
}

}  // namespace manager
