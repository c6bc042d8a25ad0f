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
