// Commands 13 to 15 and the gateway command's list: the LAN networks.  Only
// commands change the list, one at a time, so a command reads it without
// RCU; it publishes a filled copy and frees the old one after a grace
// period, so the hook never sees a list half written.
#include "control/family.h"
#include "control/networks.h"
#include "core/client_store.h"

namespace bw {

namespace {

gateway_subnet subnet_of(const ks_nlattr* gw)
{
    const auto* bytes = static_cast<const ks_u8*>(ks_nla_data(gw));
    return network_of(addr_word_from_bytes(bytes), addr_word_from_bytes(bytes + 4));
}

bool overlaps(gateway_subnet a, gateway_subnet b)
{
    ks_u32 common = a.mask & b.mask;
    return (a.addr & common) == (b.addr & common);
}

gateway_list* list_copy(const gateway_list* old)
{
    auto* l = static_cast<gateway_list*>(ks_kmalloc(sizeof(gateway_list), KS_GFP_KERNEL));
    if (!l)
        return nullptr;
    ks_memset(l, 0, sizeof(*l));
    if (old)
        ks_memcpy(l, old, sizeof(*l));
    return l;
}

// Publishes the new list (null: no network) and frees the old one once no
// hook can still be reading it.
void list_replace(gateway_list* fresh)
{
    gateway_list* old = gateway_info.exchange(fresh ? fresh : &no_networks);
    ks_synchronize_rcu();
    gateway_list_free(old);
}

}  // namespace

gateway_list* gateway_list_of_one(ks_u32 addr, ks_u32 mask)
{
    gateway_list* l = list_copy(nullptr);
    if (l) {
        l->count = 1;
        l->entry[0] = network_of(addr, mask);
    }
    return l;
}

int bw_nl_cmd_net_add(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    const ks_nlattr* gw = ks_genl_info_attr(info, BW_NL_ATTR_GW);
    if (!gw)
        return -KS_EINVAL;
    gateway_subnet s = subnet_of(gw);
    if (!is_cidr(s.addr, s.mask))
        return -KS_EINVAL;
    const gateway_list* old = gateway_info.dereference();
    ks_u32 count = old->count;
    for (ks_u32 i = 0; i < count; ++i)
        if (overlaps(old->entry[i], s))
            return -KS_EEXIST;
    if (count == BW_NET_MAX)
        return -KS_ENOSPC;
    gateway_list* l = list_copy(old);
    if (!l)
        return -KS_ENOMEM;
    l->entry[l->count++] = s;  // the sentinel after it is zero from the copy
    list_replace(l);
    return 0;
}

int bw_nl_cmd_net_del(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    const ks_nlattr* gw = ks_genl_info_attr(info, BW_NL_ATTR_GW);
    if (!gw)
        return -KS_EINVAL;
    gateway_subnet s = subnet_of(gw);
    const gateway_list* old = gateway_info.dereference();
    ks_u32 count = old->count;
    ks_u32 at = 0;
    while (at < count && !(old->entry[at].addr == s.addr && old->entry[at].mask == s.mask))
        ++at;
    if (at == count)
        return -KS_ENOENT;
    if (count == 1) {
        list_replace(nullptr);
        return 0;
    }
    gateway_list* l = list_copy(old);
    if (!l)
        return -KS_ENOMEM;
    for (ks_u32 i = at; i + 1 < count; ++i)
        l->entry[i] = l->entry[i + 1];
    l->entry[--l->count] = {};
    list_replace(l);
    return 0;
}

int bw_nl_cmd_net_list(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    if (!msg)
        return -KS_ENOMEM;
    void* hdr = ks_genlmsg_put_reply(msg, info, &bw_nl_family, 0, BW_NL_CMD_NET_LIST);
    int err = hdr ? 0 : -KS_EMSGSIZE;
    const gateway_list* l = gateway_info.dereference();
    for (ks_u32 i = 0; !err && i < l->count; ++i) {
        ks_u8 payload[8];
        addr_word_to_bytes(l->entry[i].addr, payload);
        addr_word_to_bytes(l->entry[i].mask, payload + 4);
        err = ks_nla_put(msg, BW_NL_ATTR_GW, sizeof(payload), payload) ? -KS_EMSGSIZE : 0;
    }
    if (err) {
        ks_nlmsg_free(msg);
        return err;
    }
    ks_genlmsg_end(msg, hdr);
    return ks_genlmsg_reply(msg, info);
}

}  // namespace bw
