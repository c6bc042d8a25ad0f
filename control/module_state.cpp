#include "control/module_state.h"

#include "control/family.h"
#include "core/accounting.h"
#include "core/client_store.h"
#include "core/device_store.h"
#include "core/rules.h"

namespace bw {

ks_u64 bw_instance;

void bw_instance_draw()
{
    do
        bw_instance = ks_get_random_u64();
    while (bw_instance == 0);
}

namespace {

int put_state(ks_msg* msg)
{
    ks_nlattr* nest = ks_nla_nest_start(msg, BW_NL_ATTR_MODULE);
    if (!nest)
        return -KS_EMSGSIZE;
    int err = 0;
    // The first network: the gateway command's, for a manager that sets one.
    if (const gateway_list* l = gateway_info.dereference(); l->count) {
        ks_u8 subnet[8];
        addr_word_to_bytes(l->entry[0].addr, subnet);
        addr_word_to_bytes(l->entry[0].mask, subnet + 4);
        err = ks_nla_put(msg, BW_MODULE_ATTR_SUBNET, sizeof(subnet), subnet);
    }
    ks_u8 started = zevezodir_start.load();
    ks_u32 rules = bw_list_count();
    ks_u8 length = wire_length.load() ? BW_LENGTH_WIRE : BW_LENGTH_PACKET;
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_STARTED, 1, &started);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_RULES, 4, &rules);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_INSTANCE, 8, &bw_instance);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_LENGTH, 1, &length);
    ks_u32 lan = ipv6_lan.load();
    ks_u64 lost_down = record_bytes(&ipv6_unattributed, direction::down);
    ks_u64 lost_up = record_bytes(&ipv6_unattributed, direction::up);
    ks_u32 seen = device_count.load();
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_IPV6_LAN, 4, &lan);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_IPV6_UNATTRIBUTED_DOWN, 8, &lost_down);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_IPV6_UNATTRIBUTED_UP, 8, &lost_up);
    if (!err)
        err = ks_nla_put(msg, BW_MODULE_ATTR_IPV6_DEVICES, 4, &seen);
    if (err)
        return -KS_EMSGSIZE;
    ks_nla_nest_end(msg, nest);
    return 0;
}

}  // namespace

int bw_nl_cmd_module(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_KERNEL);
    if (!msg)
        return -KS_ENOMEM;
    void* hdr = ks_genlmsg_put_reply(msg, info, &bw_nl_family, 0, BW_NL_CMD_MODULE);
    int err = hdr ? put_state(msg) : -KS_EMSGSIZE;
    if (err) {
        ks_nlmsg_free(msg);
        return err;
    }
    ks_genlmsg_end(msg, hdr);
    return ks_genlmsg_reply(msg, info);
}

int bw_nl_cmd_length(ks_msg*, ks_genl_info* info)
{
    const ks_nlattr* a = ks_genl_info_attr(info, BW_NL_ATTR_LENGTH);
    if (!a)
        return -KS_EINVAL;
    ks_u8 length = *static_cast<const ks_u8*>(ks_nla_data(a));
    if (length != BW_LENGTH_PACKET && length != BW_LENGTH_WIRE)
        return -KS_EINVAL;
    wire_length.store(length == BW_LENGTH_WIRE);
    return 0;
}

}  // namespace bw

namespace bw {

int bw_nl_cmd_ipv6(ks_msg*, ks_genl_info* info)
{
    const ks_nlattr* a = ks_genl_info_attr(info, BW_NL_ATTR_IPV6_LAN);
    if (!a)
        return -KS_EINVAL;
    // The policy checks this, except on kernels with one policy per family.
    if (ks_nla_len(a) < 4)
        return -KS_ERANGE;
    ks_u32 lan;
    ks_memcpy(&lan, ks_nla_data(a), sizeof(lan));
    // Off first, so that no packet is counted against an interface index
    // that is being changed; on last, once the index is in place.
    ipv6_on.store(0, order::seq_cst);
    ipv6_lan.store(lan, order::seq_cst);
    ipv6_on.store(lan != 0, order::seq_cst);
    return 0;
}

}  // namespace bw
