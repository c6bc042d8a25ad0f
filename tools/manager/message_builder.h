// A generic netlink request of the module's family under construction: the
// one builder of the manager's requests (requests.cpp, records.cpp).
#pragma once

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstddef>
#include <cstdint>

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

    message finish() {
        buf.resize(nlh->nlmsg_len);
        return std::move(buf);
    }

    message buf;
    size_t limit;
    nlmsghdr* nlh = nullptr;
};

}  // namespace manager
