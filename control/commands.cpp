// The five control commands.  The family runs one handler at a time, in the
// process context of the sender; handlers may sleep.
#include "control/clear_state.h"
#include "control/family.h"
#include "control/networks.h"
#include "core/client_store.h"
#include "core/device_store.h"
#include "core/rules.h"

namespace bw {

namespace {

// A quota in KiB as bytes.  A count whose bytes do not fit 64 bits becomes
// the largest quota there is, which no counter can pass, rather than wrapping
// into a small one.
ks_u64 quota_bytes(const ks_nlattr* attr)
{
    if (!attr)
        return BW_QUOTA_DEFAULT_BYTES;
    ks_u64 kib;
    ks_memcpy(&kib, ks_nla_data(attr), sizeof(kib));
    if (kib > ~static_cast<ks_u64>(0) / BW_QUOTA_UNIT)
        return ~static_cast<ks_u64>(0);
    return kib * BW_QUOTA_UNIT;
}

ks_u32 addr_attr(const ks_nlattr* attr)
{
    return attr ? addr_word_from_bytes(static_cast<const ks_u8*>(ks_nla_data(attr))) : 0;
}

// One rule container into one rule; -EINVAL when it breaks its policy or
// memory runs out.
int add_rule(const ks_nlattr* container)
{
    const ks_nlattr* tb[BW_CLIENT_ATTR_PARSE_MAX + 1];
    if (ks_nla_parse(tb, BW_CLIENT_ATTR_PARSE_MAX, static_cast<const ks_nlattr*>(ks_nla_data(container)),
                     ks_nla_len(container), bw_nl_client_policy.entry) < 0)
        return -KS_EINVAL;

    auto* rule = static_cast<bw_rule*>(ks_kmalloc(sizeof(bw_rule), KS_GFP_KERNEL));
    if (!rule)
        return -KS_EINVAL;
    ks_memset(rule, 0, sizeof(*rule));
    rule->ip_start = addr_attr(tb[BW_CLIENT_ATTR_IP_START]);
    rule->ip_end = addr_attr(tb[BW_CLIENT_ATTR_IP_END]);
    if (tb[BW_CLIENT_ATTR_TYPE])
        rule->match_type = *static_cast<const ks_s8*>(ks_nla_data(tb[BW_CLIENT_ATTR_TYPE]));
    // A subnet rule is new: its manager is told when it is no CIDR network.
    if (rule->match_type == BW_MATCH_SUBNET &&
        (!tb[BW_CLIENT_ATTR_IP_START] || !tb[BW_CLIENT_ATTR_IP_END] || !is_cidr(rule->ip_start, rule->ip_end))) {
        ks_kfree(rule);
        return -KS_EINVAL;
    }
    rule->down_limit = quota_bytes(tb[BW_CLIENT_ATTR_DOWN_QUOTA]);
    rule->up_limit = quota_bytes(tb[BW_CLIENT_ATTR_UP_QUOTA]);

    if (const ks_nlattr* text = tb[BW_CLIENT_ATTR_MAC]) {
        rule->mac = static_cast<ks_u8*>(ks_kmalloc(kMacLen, KS_GFP_KERNEL));
        if (!rule->mac) {
            ks_kfree(rule);
            return -KS_EINVAL;
        }
        // Bytes the text does not supply stay zero.
        ks_memset(rule->mac, 0, kMacLen);
        ks_sscanf(static_cast<const char*>(ks_nla_data(text)), BW_MAC_FORMAT,
                  &rule->mac[0], &rule->mac[1], &rule->mac[2], &rule->mac[3], &rule->mac[4],
                  &rule->mac[5]);
    }
    bw_list_add(rule);
    return 0;
}

}  // namespace

int bw_nl_cmd_gw(ks_msg*, ks_genl_info* info)
{
    distroy_all();
    const ks_nlattr* gw = ks_genl_info_attr(info, BW_NL_ATTR_GW);
    if (!gw)
        return -KS_EINVAL;
    // Held as given, even one that no address can match.
    const auto* bytes = static_cast<const ks_u8*>(ks_nla_data(gw));
    gateway_list* l = gateway_list_of_one(addr_word_from_bytes(bytes), addr_word_from_bytes(bytes + 4));
    if (!l)
        return -1;
    gateway_info.assign(l);
    return 0;
}

int bw_nl_cmd_client(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    const ks_nlattr* clients = ks_genl_info_attr(info, BW_NL_ATTR_CLIENTS);
    if (!clients)
        return -KS_EINVAL;
    // nla_for_each_nested: a malformed tail ends the walk without error.
    int rem = ks_nla_len(clients);
    for (const auto* c = static_cast<const ks_nlattr*>(ks_nla_data(clients)); ks_nla_ok(c, rem);
         c = ks_nla_next(c, &rem)) {
        int err = add_rule(c);
        if (err)
            return err;
    }
    return 0;
}

int bw_nl_cmd_reset(ks_msg*, ks_genl_info*)
{
    ks_printk("bw_nl_cmd_reset\n");
    tree_index_maintain();
    tree_write_guard lock;
    for_every_record([](client_record* r) {
        record_take(&r->w);
        record_set_last_seen(&r->w, 0);
        r->over_quota.store(0);
    });
    device_shares_reset();
    return 0;
}

int bw_nl_cmd_start(ks_msg*, ks_genl_info*)
{
    tree_index_maintain();
    zevezodir_start.store(1);
    // Commands run one at a time, so no clear is under way here.
    hook_active.store(1);
    return 0;
}

int bw_nl_cmd_stop(ks_msg*, ks_genl_info*)
{
    ks_printk("bw_nl_cmd_stop\n");
    tree_index_maintain();
    // After the grace period of bw_list_distroy, no record is still being
    // created with a quota from the old rules, so the pass below leaves no
    // quota behind.
    bw_list_distroy();
    tree_write_guard lock;
    for_every_record([](client_record* r) {
        client_set_limits(r, 0, 0);
        r->over_quota.store(0);
    });
    return 0;
}

}  // namespace bw
