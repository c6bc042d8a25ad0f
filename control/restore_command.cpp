// Command 10: usage given back to clients, typically after a reload.
#include "control/family.h"
#include "core/client_store.h"
#include "core/device_store.h"
#include "core/record_ops.h"

namespace bw {

namespace {

ks_u64 bytes_attr(const ks_nlattr* attr)
{
    ks_u64 v = 0;
    if (attr)
        ks_memcpy(&v, ks_nla_data(attr), sizeof(v));
    return v;
}

// One record container; 0 or the command's error.
int restore_one(const ks_nlattr* container)
{
    const ks_nlattr* tb[BW_RECORD_ATTR_MAX + 1];
    if (ks_nla_parse(tb, BW_RECORD_ATTR_MAX, static_cast<const ks_nlattr*>(ks_nla_data(container)),
                     ks_nla_len(container), bw_nl_record_policy.entry) < 0)
        return -KS_EINVAL;
    const ks_nlattr* ip = tb[BW_RECORD_ATTR_IP];
    const ks_nlattr* mac = tb[BW_RECORD_ATTR_MAC];
    if (!ip || !mac || ks_nla_len(mac) != kMacLen)
        return -KS_EINVAL;
    ks_u32 addr_word = addr_word_from_bytes(static_cast<const ks_u8*>(ks_nla_data(ip)));
    const auto* mac_bytes = static_cast<const ks_u8*>(ks_nla_data(mac));
    ks_u64 down = bytes_attr(tb[BW_RECORD_ATTR_DOWN_BYTES]);
    ks_u64 up = bytes_attr(tb[BW_RECORD_ATTR_UP_BYTES]);
    ks_u64 down6 = bytes_attr(tb[BW_RECORD_ATTR_DOWN6_BYTES]);
    ks_u64 up6 = bytes_attr(tb[BW_RECORD_ATTR_UP6_BYTES]);
    // A part is within its total: the record's counters hold both.
    if (down6 > down || up6 > up)
        return -KS_EINVAL;
    ks_s64 now = ks_wall_seconds();
    // Address 0.0.0.0 names a device record while IPv6 is counted.
    if (addr_word == 0 && ipv6_lan.load())
        return record_restore_device(mac_bytes, down, up, now);
    if (!in_any_subnet(gateway_info.dereference(), addr_word))
        return -KS_EINVAL;
    int err = record_restore(addr_word, mac_bytes, down, up, now);
    if (!err)
        record_restore_share(addr_word, down6, up6, now);
    return err;
}

}  // namespace

int bw_nl_cmd_restore(ks_msg*, ks_genl_info* info)
{
    tree_index_maintain();
    const ks_nlattr* records = ks_genl_info_attr(info, BW_NL_ATTR_RECORDS);
    if (!records)
        return -KS_EINVAL;
    // Commands run one at a time, and only commands replace the subnet, so
    // the networks stay as read for the whole command.
    int rem = ks_nla_len(records);
    for (const auto* c = static_cast<const ks_nlattr*>(ks_nla_data(records)); ks_nla_ok(c, rem);
         c = ks_nla_next(c, &rem)) {
        int err = restore_one(c);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace bw
