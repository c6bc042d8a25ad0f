// Command 18: one page of the IPv6 addresses learned from uploads, each with
// the device that uploads from it and the record its bytes go to.  A page
// walks the address table by index and stops where the next address no
// longer fits the reply beside the cursor (uapi/bandwidth.h).
#include "control/family.h"
#include "core/client_store.h"
#include "core/device_store.h"

namespace bw {

namespace {

constexpr ks_u64 kEndCursor = BW_IPV6_ADDRESSES;

constexpr ks_size_t attr_room(ks_size_t payload) { return KS_NLA_ALIGN(KS_NLA_HDRLEN + payload); }
constexpr ks_size_t kAddressRoom =
    attr_room(0) + attr_room(16) + attr_room(kMacLen) + attr_room(4) + attr_room(1) + attr_room(4);
constexpr ks_size_t kCursorRoom = attr_room(8);

// The record a device's bytes go to, as a container names it.
struct charged_record {
    ks_u32 ip;
    ks_u8 store;
};

// Inside an RCU read side: the target and the tree node it may be stay.
charged_record charged_by(device_entry* d)
{
    client_record* r = d->target.dereference();
    if (!r || r == own_record(d))
        return {0, BW_STORE_DEVICE};
    ks_u32 ip = r->ip.load(order::acquire);
    return {ip, r == slot_of(ip) ? ks_u8(BW_STORE_SLOT) : ks_u8(BW_STORE_TREE)};
}

bool put_address(ks_msg* msg, int container, const address_view& a, const charged_record& c)
{
    ks_nlattr* nest = ks_nla_nest_start(msg, container);
    if (!nest)
        return false;
    ks_u8 mac[kMacLen];
    mac_word_to_bytes(device_mac(a.device), mac);
    ks_u8 ip[4];
    addr_word_to_bytes(c.ip, ip);
    if (ks_nla_put(msg, BW_ADDR6_ATTR_ADDR, sizeof(a.addr), a.addr) < 0 ||
        ks_nla_put(msg, BW_ADDR6_ATTR_MAC, kMacLen, mac) < 0 || ks_nla_put(msg, BW_ADDR6_ATTR_IP, 4, ip) < 0 ||
        ks_nla_put(msg, BW_ADDR6_ATTR_STORE, 1, &c.store) < 0 ||
        ks_nla_put(msg, BW_ADDR6_ATTR_IDLE, 4, &a.idle) < 0) {
        ks_nla_nest_cancel(msg, nest);
        return false;
    }
    ks_nla_nest_end(msg, nest);
    return true;
}

// Fills the page from `from`; the cursor of the next page, or kEndCursor.
ks_u64 fill_page(ks_msg* msg, ks_u64 from)
{
    if (!ipv6_lan.load())
        return kEndCursor;
    ks_s64 now = ks_wall_seconds();
    int containers = 0;
    for (ks_u64 i = from; i < kEndCursor; ++i) {
        if (ks_msg_tailroom(msg) < kAddressRoom + kCursorRoom)
            return i;
        address_view a;
        if (!address_at(static_cast<ks_u32>(i), now, &a))
            continue;
        ks_rcu_read_lock();
        charged_record c = charged_by(a.device);
        ks_rcu_read_unlock();
        if (!put_address(msg, ++containers, a, c))
            return i;
    }
    return kEndCursor;
}

}  // namespace

int bw_nl_cmd_addrs6(ks_msg*, ks_genl_info* info)
{
    ks_u64 cursor;
    if (int err = page_request_cursor(info, &cursor))
        return err;

    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    if (!msg)
        return -KS_ENOMEM;
    void* hdr = ks_genlmsg_put_reply(msg, info, &bw_nl_family, 0, BW_NL_CMD_ADDRS6);
    ks_nlattr* list = hdr ? ks_nla_nest_start(msg, BW_NL_ATTR_ADDRS6) : nullptr;
    if (!list) {
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }
    ks_u64 next = cursor < kEndCursor ? fill_page(msg, cursor) : kEndCursor;
    ks_nla_nest_end(msg, list);
    // Addresses went in only while they left the cursor its room.
    if (next < kEndCursor && ks_nla_put(msg, BW_NL_ATTR_CURSOR, 8, &next) < 0) {
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }
    ks_genlmsg_end(msg, hdr);
    return ks_genlmsg_reply(msg, info);
}

}  // namespace bw
