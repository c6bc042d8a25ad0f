#include "control/family.h"

namespace bw {

// No entry sets a length: each type gets the kernel's standard check.
// Entries 3, 4 and 6 to 10 have no type: any payload passes.
const ks_nla_policy bw_nl_policy[BW_NL_ATTR_MAX + 1] = {
    {},                    // 0
    {KS_NLA_U64, 0},       // BW_NL_ATTR_GW
    {KS_NLA_U32, 0},       // BW_NL_ATTR_IP
    {}, {},
    {KS_NLA_NESTED, 0},    // BW_NL_ATTR_CLIENTS
    {}, {}, {}, {}, {},
};

// Parsed with the highest type 7, so entries 8 to 10 are never consulted.
const ks_nla_policy bw_nl_client_policy[BW_NL_ATTR_MAX + 1] = {
    {},                      // 0
    {KS_NLA_U32, 0},         // BW_CLIENT_ATTR_IP_START
    {KS_NLA_U32, 0},         // BW_CLIENT_ATTR_IP_END
    {KS_NLA_U64, 0},         // BW_CLIENT_ATTR_UP_QUOTA
    {KS_NLA_U64, 0},         // BW_CLIENT_ATTR_DOWN_QUOTA
    {KS_NLA_NUL_STRING, 0},  // BW_CLIENT_ATTR_MAC
    {KS_NLA_U8, 0},          // BW_CLIENT_ATTR_TYPE
    {}, {}, {}, {},
};

const ks_genl_ops bw_nl_ops[5] = {
    {BW_NL_CMD_GW, KS_GENL_ADMIN_PERM, bw_nl_policy, bw_nl_cmd_gw},
    {BW_NL_CMD_CLIENT, KS_GENL_ADMIN_PERM, bw_nl_policy, bw_nl_cmd_client},
    {BW_NL_CMD_RESET, KS_GENL_ADMIN_PERM, bw_nl_policy, bw_nl_cmd_reset},
    {BW_NL_CMD_START, KS_GENL_ADMIN_PERM, bw_nl_policy, bw_nl_cmd_start},
    {BW_NL_CMD_STOP, KS_GENL_ADMIN_PERM, bw_nl_policy, bw_nl_cmd_stop},
};

const ks_genl_multicast_group bw_genl_mcgrps[1] = {{BW_NL_GROUP_NAME}};

ks_genl_family bw_nl_family = {
    BW_NL_FAMILY_NAME,
    BW_NL_FAMILY_VERSION,
    0,               // no user header
    BW_NL_ATTR_MAX,
    0,               // initial network namespace only
    0,               // one handler at a time
    bw_nl_ops,
    5,
    bw_genl_mcgrps,
    1,
    nullptr,
};

}  // namespace bw
