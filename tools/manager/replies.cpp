#include "tools/manager/replies.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>

namespace manager {

std::vector<bytes_view> split_messages(bytes_view datagram) {
    std::vector<bytes_view> out;
    size_t pos = 0;
    while (datagram.size() - pos >= sizeof(nlmsghdr)) {
        uint32_t len;
        std::memcpy(&len, datagram.data() + pos, sizeof len);
        if (len < sizeof(nlmsghdr) || len > datagram.size() - pos) break;
        out.push_back(datagram.subspan(pos, len));
        pos += MNL_ALIGN(len);
        if (pos > datagram.size()) break;
    }
    return out;
}

uint32_t message_seq(bytes_view m) {
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    return h.nlmsg_seq;
}

uint16_t message_type(bytes_view m) {
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    return h.nlmsg_type;
}

std::optional<ack> decode_ack(bytes_view m) {
    if (message_type(m) != NLMSG_ERROR || m.size() < sizeof(nlmsghdr) + sizeof(int)) return std::nullopt;
    ack a;
    a.seq = message_seq(m);
    std::memcpy(&a.error, m.data() + sizeof(nlmsghdr), sizeof(int));
    return a;
}

std::optional<uint32_t> family_info::group(std::string_view name) const {
    for (const auto& [n, id] : groups)
        if (n == name) return id;
    return std::nullopt;
}

namespace {

struct group_entry {
    const nlattr* name = nullptr;
    const nlattr* id = nullptr;
};

int group_attr(const nlattr* attr, void* data) {
    auto* g = static_cast<group_entry*>(data);
    switch (mnl_attr_get_type(attr)) {
    case CTRL_ATTR_MCAST_GRP_NAME:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) g->name = attr;
        break;
    case CTRL_ATTR_MCAST_GRP_ID:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) g->id = attr;
        break;
    }
    return MNL_CB_OK;
}

int groups_attr(const nlattr* attr, void* data) {
    group_entry g;
    mnl_attr_parse_nested(attr, group_attr, &g);
    if (g.name && g.id)
        static_cast<family_info*>(data)->groups.emplace_back(mnl_attr_get_str(g.name),
                                                             mnl_attr_get_u32(g.id));
    return MNL_CB_OK;
}

struct family_parse {
    family_info info;
    bool has_id = false;
};

int family_attr(const nlattr* attr, void* data) {
    auto* p = static_cast<family_parse*>(data);
    switch (mnl_attr_get_type(attr)) {
    case CTRL_ATTR_FAMILY_ID:
        if (mnl_attr_validate(attr, MNL_TYPE_U16) >= 0) {
            p->info.id = mnl_attr_get_u16(attr);
            p->has_id = true;
        }
        break;
    case CTRL_ATTR_MCAST_GROUPS:
        mnl_attr_parse_nested(attr, groups_attr, &p->info);
        break;
    }
    return MNL_CB_OK;
}

}  // namespace

std::optional<family_info> decode_family(bytes_view m) {
    if (message_type(m) != GENL_ID_CTRL || m.size() < sizeof(nlmsghdr) + sizeof(genlmsghdr))
        return std::nullopt;
    // libmnl reads in place; copy into an aligned buffer of our own.
    std::vector<uint32_t> copy((m.size() + 3) / 4);
    std::memcpy(copy.data(), m.data(), m.size());
    auto* nlh = reinterpret_cast<const nlmsghdr*>(copy.data());
    auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
    if (genl->cmd != CTRL_CMD_NEWFAMILY) return std::nullopt;
    family_parse p;
    mnl_attr_parse(nlh, sizeof(genlmsghdr), family_attr, &p);
    if (!p.has_id) return std::nullopt;
    return p.info;
}

}  // namespace manager
