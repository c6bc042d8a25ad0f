#include "tools/manager/records.h"

#include "tools/manager/message_builder.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace manager {
namespace {

// One restore container; false, with the message as it was, when it does
// not fit.
bool put_restore(message_builder& b, const restore_request& r, uint16_t container_type) {
    return b.put_container(container_type, [&](auto put) {
        put(BW_RECORD_ATTR_IP, 4, r.ip.bytes.data());
        put(BW_RECORD_ATTR_MAC, 6, r.mac.bytes.data());
        put(BW_RECORD_ATTR_DOWN_BYTES, 8, &r.down_bytes);
        put(BW_RECORD_ATTR_UP_BYTES, 8, &r.up_bytes);
        if (r.down6_bytes) put(BW_RECORD_ATTR_DOWN6_BYTES, 8, &r.down6_bytes);
        if (r.up6_bytes) put(BW_RECORD_ATTR_UP6_BYTES, 8, &r.up6_bytes);
    });
}

// for_each_attribute over a raw payload, with the payload as pointer and
// length.
template <typename Visit>
void for_each_attr(const uint8_t* data, size_t len, Visit visit) {
    for_each_attribute(bytes_view(data, len), [&](uint16_t type, bytes_view p) { visit(type, p.data(), p.size()); });
}

template <typename T>
bool read_value(const uint8_t* payload, size_t len, T& out) {
    if (len < sizeof(T)) return false;
    std::memcpy(&out, payload, sizeof(T));
    return true;
}

record_store store_of(uint8_t flag) {
    return flag == BW_STORE_TREE ? record_store::tree : flag == BW_STORE_DEVICE ? record_store::device : record_store::slot;
}

std::optional<record_state> decode_record(const uint8_t* data, size_t len) {
    record_state r;
    bool has_ip = false;
    for_each_attr(data, len, [&](uint16_t type, const uint8_t* p, size_t n) {
        uint8_t flag = 0;
        switch (type) {
        case BW_RECORD_ATTR_IP:
            if (n >= 4) {
                std::memcpy(r.ip.bytes.data(), p, 4);
                has_ip = true;
            }
            break;
        case BW_RECORD_ATTR_MAC:
            if (n >= 6) std::memcpy(r.mac.bytes.data(), p, 6);
            break;
        case BW_RECORD_ATTR_DOWN_BYTES: read_value(p, n, r.down_bytes); break;
        case BW_RECORD_ATTR_UP_BYTES: read_value(p, n, r.up_bytes); break;
        case BW_RECORD_ATTR_DOWN_LIMIT: read_value(p, n, r.down_limit); break;
        case BW_RECORD_ATTR_UP_LIMIT: read_value(p, n, r.up_limit); break;
        case BW_RECORD_ATTR_LAST_SEEN: read_value(p, n, r.last_seen); break;
        case BW_RECORD_ATTR_ID: read_value(p, n, r.id); break;
        case BW_RECORD_ATTR_OVER_QUOTA:
            if (read_value(p, n, flag)) r.over_quota = flag != 0;
            break;
        case BW_RECORD_ATTR_STORE:
            if (read_value(p, n, flag)) r.store = store_of(flag);
            break;
        case BW_RECORD_ATTR_DOWN6_BYTES: read_value(p, n, r.down6_bytes); break;
        case BW_RECORD_ATTR_UP6_BYTES: read_value(p, n, r.up6_bytes); break;
        }
    });
    if (!has_ip) return std::nullopt;
    return r;
}

// The attributes of a reply of the family to `cmd`; none for anything else.
std::optional<bytes_view> reply_attributes(bytes_view m, uint16_t family_id, uint8_t cmd) {
    constexpr size_t header = sizeof(nlmsghdr) + sizeof(genlmsghdr);
    if (m.size() < header || message_type(m) != family_id || m[sizeof(nlmsghdr)] != cmd)
        return std::nullopt;
    uint32_t len;
    std::memcpy(&len, m.data(), sizeof len);
    size_t end = std::min<size_t>(len, m.size());
    if (end < header) return std::nullopt;
    return m.subspan(header, end - header);
}

}  // namespace

message records_request(uint16_t family, uint8_t cmd, std::optional<uint64_t> cursor) {
    message_builder b(BW_NL_MESSAGE_LIMIT);
    b.start(family, cmd, BW_NL_FAMILY_VERSION);
    if (cursor) mnl_attr_put_u64(b.nlh, BW_NL_ATTR_CURSOR, *cursor);
    return b.finish();
}

std::vector<message> restore_requests(uint16_t family, std::span<const restore_request> clients,
                                      size_t limit) {
    return split_requests(family, BW_NL_CMD_RESTORE, BW_NL_ATTR_RECORDS, clients, limit, "a client", put_restore);
}

std::optional<records_page> decode_records_page(bytes_view m, uint16_t family_id) {
    std::optional<bytes_view> attrs;
    for (uint8_t cmd : {uint8_t(BW_NL_CMD_RECORDS), uint8_t(BW_NL_CMD_TAKE)})
        if (!attrs) attrs = reply_attributes(m, family_id, cmd);
    if (!attrs) return std::nullopt;
    records_page page;
    for_each_attr(attrs->data(), attrs->size(), [&](uint16_t type, const uint8_t* p, size_t n) {
        if (type == BW_NL_ATTR_CURSOR) {
            uint64_t c;
            if (read_value(p, n, c)) page.next = c;
        } else if (type == BW_NL_ATTR_RECORDS) {
            for_each_attr(p, n, [&](uint16_t, const uint8_t* rp, size_t rn) {
                if (auto r = decode_record(rp, rn)) page.records.push_back(*r);
            });
        }
    });
    return page;
}

namespace {

std::optional<learned_address> decode_address(const uint8_t* data, size_t len) {
    learned_address a;
    bool has_addr = false, has_mac = false;
    for_each_attr(data, len, [&](uint16_t type, const uint8_t* p, size_t n) {
        uint8_t flag = 0;
        switch (type) {
        case BW_ADDR6_ATTR_ADDR:
            if (n >= 16) {
                std::memcpy(a.addr.bytes.data(), p, 16);
                has_addr = true;
            }
            break;
        case BW_ADDR6_ATTR_MAC:
            if (n >= 6) {
                std::memcpy(a.mac.bytes.data(), p, 6);
                has_mac = true;
            }
            break;
        case BW_ADDR6_ATTR_IP:
            if (n >= 4) std::memcpy(a.ip.bytes.data(), p, 4);
            break;
        case BW_ADDR6_ATTR_STORE:
            if (read_value(p, n, flag)) a.store = store_of(flag);
            break;
        case BW_ADDR6_ATTR_IDLE: read_value(p, n, a.idle); break;
        }
    });
    if (!has_addr || !has_mac) return std::nullopt;
    return a;
}

}  // namespace

std::optional<addresses_page> decode_addresses_page(bytes_view m, uint16_t family_id) {
    std::optional<bytes_view> attrs = reply_attributes(m, family_id, BW_NL_CMD_ADDRS6);
    if (!attrs) return std::nullopt;
    addresses_page page;
    for_each_attr(attrs->data(), attrs->size(), [&](uint16_t type, const uint8_t* p, size_t n) {
        if (type == BW_NL_ATTR_CURSOR) {
            uint64_t c;
            if (read_value(p, n, c)) page.next = c;
        } else if (type == BW_NL_ATTR_ADDRS6) {
            for_each_attr(p, n, [&](uint16_t, const uint8_t* ap, size_t an) {
                if (auto a = decode_address(ap, an)) page.addresses.push_back(*a);
            });
        }
    });
    return page;
}

std::optional<std::vector<module_state::subnet>> decode_networks(bytes_view m, uint16_t family_id) {
    std::optional<bytes_view> attrs = reply_attributes(m, family_id, BW_NL_CMD_NET_LIST);
    if (!attrs) return std::nullopt;
    std::vector<module_state::subnet> out;
    for_each_attr(attrs->data(), attrs->size(), [&](uint16_t type, const uint8_t* p, size_t n) {
        if (type != BW_NL_ATTR_GW || n < 8) return;
        module_state::subnet net;
        std::memcpy(net.network.bytes.data(), p, 4);
        std::memcpy(net.mask.bytes.data(), p + 4, 4);
        out.push_back(net);
    });
    return out;
}

std::optional<module_state> decode_module_state(bytes_view m, uint16_t family_id) {
    std::optional<bytes_view> attrs = reply_attributes(m, family_id, BW_NL_CMD_MODULE);
    if (!attrs) return std::nullopt;
    module_state s;
    bool found = false;
    for_each_attr(attrs->data(), attrs->size(), [&](uint16_t type, const uint8_t* p, size_t n) {
        if (type != BW_NL_ATTR_MODULE) return;
        found = true;
        for_each_attr(p, n, [&](uint16_t t, const uint8_t* q, size_t k) {
            uint8_t flag = 0;
            switch (t) {
            case BW_MODULE_ATTR_SUBNET:
                if (k >= 8) {
                    module_state::subnet net;
                    std::memcpy(net.network.bytes.data(), q, 4);
                    std::memcpy(net.mask.bytes.data(), q + 4, 4);
                    s.lan = net;
                }
                break;
            case BW_MODULE_ATTR_STARTED:
                if (read_value(q, k, flag)) s.started = flag != 0;
                break;
            case BW_MODULE_ATTR_RULES: read_value(q, k, s.rules); break;
            case BW_MODULE_ATTR_INSTANCE: read_value(q, k, s.instance); break;
            case BW_MODULE_ATTR_LENGTH:
                if (read_value(q, k, flag)) s.wire_length = flag == BW_LENGTH_WIRE;
                break;
            case BW_MODULE_ATTR_IPV6_LAN: read_value(q, k, s.ipv6_lan); break;
            case BW_MODULE_ATTR_IPV6_UNATTRIBUTED_DOWN: read_value(q, k, s.ipv6_unattributed_down); break;
            case BW_MODULE_ATTR_IPV6_UNATTRIBUTED_UP: read_value(q, k, s.ipv6_unattributed_up); break;
            case BW_MODULE_ATTR_IPV6_DEVICES: read_value(q, k, s.ipv6_devices); break;
            }
        });
    });
    if (!found) return std::nullopt;
    return s;
}

}  // namespace manager
