// A generic netlink request of the module's family under construction: the
// one builder of the manager's requests (requests.cpp, records.cpp).
#pragma once

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "uapi/bandwidth.h"
#include "tools/manager/requests.h"

namespace manager {

// A message under construction in a zeroed buffer of `limit` bytes, so
// that every padding byte goes out as zero.
struct message_builder {
    explicit message_builder(size_t limit) : buf(limit), limit(limit) {}

    nlmsghdr* start(uint16_t type, uint8_t cmd, uint8_t version) {
        nlh = mnl_nlmsg_put_header(buf.data());
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
        genl->cmd = cmd;
        genl->version = version;
        return nlh;
    }

    // A nest header without NLA_F_NESTED: the module's attributes are
    // plain type numbers.  Null when the header does not fit.
    nlattr* nest_start(uint16_t type) {
        if (nlh->nlmsg_len + MNL_ATTR_HDRLEN > limit) return nullptr;
        auto* nest = static_cast<nlattr*>(mnl_nlmsg_get_payload_tail(nlh));
        nest->nla_type = type;
        nlh->nlmsg_len += MNL_ATTR_HDRLEN;
        return nest;
    }

    // One container of the nest type `type`, its attributes put by
    // fill(put), where put(type, len, data) appends one.  False, with the
    // message as it was before, when they do not all fit.
    template <typename Fill>
    bool put_container(uint16_t type, Fill fill) {
        const uint32_t before = nlh->nlmsg_len;
        nlattr* container = nest_start(type);
        bool ok = container != nullptr;
        fill([&](uint16_t attr, size_t len, const void* data) {
            ok = ok && mnl_attr_put_check(nlh, limit, attr, len, data);
        });
        if (!ok) {
            std::memset(buf.data() + before, 0, nlh->nlmsg_len - before);
            nlh->nlmsg_len = before;
            return false;
        }
        mnl_attr_nest_end(nlh, container);
        return true;
    }

    message finish() {
        buf.resize(nlh->nlmsg_len);
        return std::move(buf);
    }

    message buf;
    size_t limit;
    nlmsghdr* nlh = nullptr;
};

// Items as containers of the nest `nest_type`, numbered from 1 within each
// message (the module does not look at the numbers), in as few `cmd`
// requests of at most `limit` bytes as they fit in.  put(builder, item,
// container_type) returns false, leaving the message as it was, when the
// item does not fit; an item that fits in no message is a length_error
// naming `what`.
template <typename T, typename Put>
std::vector<message> split_requests(uint16_t family, uint8_t cmd, uint16_t nest_type, std::span<const T> items,
                                    size_t limit, const char* what, Put put) {
    std::vector<message> out;
    size_t next = 0;
    while (next < items.size()) {
        message_builder b(limit);
        b.start(family, cmd, BW_NL_FAMILY_VERSION);
        nlattr* nest = b.nest_start(nest_type);
        uint16_t in_message = 0;
        while (nest && next < items.size() && put(b, items[next], uint16_t(in_message + 1))) {
            ++next;
            ++in_message;
        }
        if (in_message == 0)
            throw std::length_error(std::string(what) + " does not fit in a message of " + std::to_string(limit) +
                                    " bytes");
        mnl_attr_nest_end(b.nlh, nest);
        out.push_back(b.finish());
    }
    return out;
}

}  // namespace manager
