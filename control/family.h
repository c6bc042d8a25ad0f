// The generic netlink family "bandwidth": its record, command table,
// multicast group and attribute policies.
#pragma once

#include "uapi/bandwidth.h"
#include "module/kernel_services.h"

namespace bw {

extern ks_genl_family bw_nl_family;
extern const ks_genl_ops bw_nl_ops[];
extern const ks_genl_multicast_group bw_genl_mcgrps[];

// An attribute policy indexed by attribute number, entries 0 to Max.
template <int Max>
struct nla_policy_table {
    ks_nla_policy entry[Max + 1];
};
extern const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_policy;
extern const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_client_policy;
// The top-level policy of commands 8 to 18, and that of a record container.
extern const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_daemon_policy;
extern const nla_policy_table<BW_RECORD_ATTR_MAX> bw_nl_record_policy;

// A paged request's BW_NL_ATTR_CURSOR (0 when absent) into *cursor; 0, or
// -KS_ERANGE when it is shorter than 8 bytes (the policy checks this, except
// on kernels with one policy per family, which is the five commands' own).
inline int page_request_cursor(ks_genl_info* info, ks_u64* cursor)
{
    *cursor = 0;
    if (const ks_nlattr* c = ks_genl_info_attr(info, BW_NL_ATTR_CURSOR)) {
        if (ks_nla_len(c) < static_cast<int>(sizeof(*cursor)))
            return -KS_ERANGE;
        ks_memcpy(cursor, ks_nla_data(c), sizeof(*cursor));
    }
    return 0;
}

int bw_nl_cmd_gw(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_client(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_reset(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_start(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_stop(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_records(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_take(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_restore(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_reapply(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_module(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_length(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_ipv6(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_addrs6(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_net_add(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_net_del(ks_msg* skb, ks_genl_info* info);
int bw_nl_cmd_net_list(ks_msg* skb, ks_genl_info* info);

}  // namespace bw
