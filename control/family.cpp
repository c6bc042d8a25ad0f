#include "control/family.h"

namespace bw {

namespace {

// One policy entry: the attribute it checks and the type it wants.  No
// entry sets a length, so each gets the kernel's standard check for its
// type; an attribute with no entry passes with any payload.
struct policy_entry {
    int attr;
    ks_nla_type type;
};

template <int Max, int N>
constexpr nla_policy_table<Max> policy_of(const policy_entry (&entries)[N])
{
    nla_policy_table<Max> t{};
    for (const policy_entry& e : entries)
        t.entry[e.attr] = {static_cast<ks_u16>(e.type), 0};  // out of range: no constant
    return t;
}

template <typename T, unsigned N>
constexpr unsigned count_of(const T (&)[N])
{
    return N;
}

}  // namespace

constinit const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_policy = policy_of<BW_NL_ATTR_MAX>({
    {BW_NL_ATTR_GW, KS_NLA_U64},
    {BW_NL_ATTR_IP, KS_NLA_U32},
    {BW_NL_ATTR_CLIENTS, KS_NLA_NESTED},
});

// Parsed with the highest type BW_CLIENT_ATTR_PARSE_MAX, so the entries above
// it are never consulted.
constinit const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_client_policy = policy_of<BW_NL_ATTR_MAX>({
    {BW_CLIENT_ATTR_IP_START, KS_NLA_U32},
    {BW_CLIENT_ATTR_IP_END, KS_NLA_U32},
    {BW_CLIENT_ATTR_UP_QUOTA, KS_NLA_U64},
    {BW_CLIENT_ATTR_DOWN_QUOTA, KS_NLA_U64},
    {BW_CLIENT_ATTR_MAC, KS_NLA_NUL_STRING},
    {BW_CLIENT_ATTR_TYPE, KS_NLA_U8},
});

constinit const nla_policy_table<BW_NL_ATTR_MAX> bw_nl_daemon_policy = policy_of<BW_NL_ATTR_MAX>({
    {BW_NL_ATTR_GW, KS_NLA_U64},
    {BW_NL_ATTR_IP, KS_NLA_U32},
    {BW_NL_ATTR_RECORDS, KS_NLA_NESTED},
    {BW_NL_ATTR_CURSOR, KS_NLA_U64},
    {BW_NL_ATTR_CLIENTS, KS_NLA_NESTED},
    {BW_NL_ATTR_LENGTH, KS_NLA_U8},
    {BW_NL_ATTR_IPV6_LAN, KS_NLA_U32},
});

// The MAC's exact length is checked by the restore command itself.
constinit const nla_policy_table<BW_RECORD_ATTR_MAX> bw_nl_record_policy = policy_of<BW_RECORD_ATTR_MAX>({
    {BW_RECORD_ATTR_IP, KS_NLA_U32},
    {BW_RECORD_ATTR_DOWN_BYTES, KS_NLA_U64},
    {BW_RECORD_ATTR_UP_BYTES, KS_NLA_U64},
    {BW_RECORD_ATTR_DOWN6_BYTES, KS_NLA_U64},
    {BW_RECORD_ATTR_UP6_BYTES, KS_NLA_U64},
});

const ks_genl_ops bw_nl_ops[] = {
    {.cmd = BW_NL_CMD_GW, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_policy.entry, .doit = bw_nl_cmd_gw},
    {.cmd = BW_NL_CMD_CLIENT, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_policy.entry, .doit = bw_nl_cmd_client},
    {.cmd = BW_NL_CMD_RESET, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_policy.entry, .doit = bw_nl_cmd_reset},
    {.cmd = BW_NL_CMD_START, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_policy.entry, .doit = bw_nl_cmd_start},
    {.cmd = BW_NL_CMD_STOP, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_policy.entry, .doit = bw_nl_cmd_stop},
    {.cmd = BW_NL_CMD_RECORDS, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_records},
    {.cmd = BW_NL_CMD_TAKE, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_take},
    {.cmd = BW_NL_CMD_RESTORE, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_restore},
    {.cmd = BW_NL_CMD_REAPPLY, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_reapply},
    {.cmd = BW_NL_CMD_MODULE, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_module},
    {.cmd = BW_NL_CMD_LENGTH, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_length},
    {.cmd = BW_NL_CMD_IPV6, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_ipv6},
    {.cmd = BW_NL_CMD_NET_ADD, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_net_add},
    {.cmd = BW_NL_CMD_NET_DEL, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_net_del},
    {.cmd = BW_NL_CMD_NET_LIST, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_net_list},
    {.cmd = BW_NL_CMD_ADDRS6, .flags = KS_GENL_ADMIN_PERM, .policy = bw_nl_daemon_policy.entry, .doit = bw_nl_cmd_addrs6},
};

const ks_genl_multicast_group bw_genl_mcgrps[] = {
    {.name = BW_NL_GROUP_NAME},  // group index 0: the events
};

ks_genl_family bw_nl_family = {
    .name = BW_NL_FAMILY_NAME,
    .version = BW_NL_FAMILY_VERSION,
    .hdrsize = 0,
    .maxattr = BW_NL_ATTR_MAX,
    .netnsok = 0,       // initial network namespace only
    .parallel_ops = 0,  // one handler at a time
    .ops = bw_nl_ops,
    .n_ops = count_of(bw_nl_ops),
    .mcgrps = bw_genl_mcgrps,
    .n_mcgrps = count_of(bw_genl_mcgrps),
    .platform = nullptr,
};

}  // namespace bw
