#include "tools/manager/events.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cerrno>
#include <cstring>

#include "uapi/bandwidth.h"

namespace manager {

events_lost::events_lost()
    : error(ENOBUFS, "events were lost: the event socket's receive queue overflowed") {}

std::string_view event_name(event_kind k) {
    return k == event_kind::over_quota ? "over-quota" : "release";
}

std::optional<event> decode_event(bytes_view m, uint16_t family_id) {
    constexpr size_t header = sizeof(nlmsghdr) + sizeof(genlmsghdr);
    if (m.size() < header || message_type(m) != family_id) return std::nullopt;
    event ev;
    switch (m[sizeof(nlmsghdr)]) {
    case BW_NL_EVT_OVER_QUOTA:
        ev.kind = event_kind::over_quota;
        break;
    case BW_NL_EVT_RELEASE:
        ev.kind = event_kind::release;
        break;
    default:
        return std::nullopt;
    }
    size_t pos = header;
    while (m.size() - pos >= sizeof(nlattr)) {
        uint16_t len, type;
        std::memcpy(&len, m.data() + pos, 2);
        std::memcpy(&type, m.data() + pos + 2, 2);
        if (len < sizeof(nlattr) || len > m.size() - pos) break;
        const uint8_t* payload = m.data() + pos + sizeof(nlattr);
        size_t payload_len = len - sizeof(nlattr);
        switch (type & NLA_TYPE_MASK) {
        case BW_NL_ATTR_IP:
            if (payload_len >= 4) {
                ipv4 a;
                std::memcpy(a.bytes.data(), payload, 4);
                ev.ip = a;
            }
            break;
        case BW_NL_ATTR_ID:
            if (payload_len >= 4) {
                uint32_t id;
                std::memcpy(&id, payload, 4);
                ev.id = id;
            }
            break;
        case BW_NL_ATTR_MAC: {
            const void* nul = std::memchr(payload, 0, payload_len);
            size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - payload) : payload_len;
            ev.mac = std::string(reinterpret_cast<const char*>(payload), n);
            break;
        }
        }
        pos += MNL_ALIGN(len);
    }
    return ev;
}

}  // namespace manager
