// The controller family "nlctrl": resolves family names and ids to their
// ids, versions and multicast groups (CTRL_CMD_GETFAMILY, also as a dump),
// and announces families and groups as they come and go on its group
// "notify".  Messages carry the attributes in the kernel's order.
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>

#include "module/host/genl_core.h"
#include "module/host/internal.h"

namespace host::detail {
namespace {

constexpr unsigned kCtrlVersion = 2;
constexpr unsigned kCtrlAttrMax = CTRL_ATTR_MCAST_GROUPS;  // the last one the kernel knew

const ks_nla_policy kCtrlPolicy[kCtrlAttrMax + 1] = {
    {},
    {KS_NLA_U16, 0},                                        // CTRL_ATTR_FAMILY_ID
    {KS_NLA_NUL_STRING, static_cast<ks_u16>(kGenlNamsiz - 1)},  // CTRL_ATTR_FAMILY_NAME
    {}, {}, {}, {}, {},
};

int ctrl_getfamily(ks_msg* skb, ks_genl_info* info);
void ctrl_dumpfamily(const ks_genl_info& info, std::vector<std::vector<uint8_t>>& out);

// The controller's own record, which genlmsg_put reads its id and version from.
ks_genl_family g_ctrl_family = {"nlctrl", kCtrlVersion, 0, kCtrlAttrMax, 1, 0,
                                nullptr, 0, nullptr, 0, nullptr};

int put_u16(ks_msg* m, int type, uint16_t v) { return ks_nla_put(m, type, sizeof(v), &v); }
int put_u32(ks_msg* m, int type, uint32_t v) { return ks_nla_put(m, type, sizeof(v), &v); }
int put_string(ks_msg* m, int type, const std::string& s)
{
    return ks_nla_put(m, type, static_cast<int>(s.size() + 1), s.c_str());
}

// nla_nest_start / nla_nest_end: the nest's length is set when it closes.
size_t nest_start(ks_msg* m, int type)
{
    size_t at = m->len;
    return ks_nla_put(m, type, 0, nullptr) ? SIZE_MAX : at;
}
void nest_end(ks_msg* m, size_t at)
{
    auto len = static_cast<ks_u16>(m->len - at);
    std::memcpy(m->data + at, &len, sizeof(len));
}

bool fill_info(ks_msg* m, const genl_family_rec& f, uint32_t portid, uint32_t seq, uint16_t flags,
               uint8_t cmd)
{
    void* hdr = ks_genlmsg_put(m, portid, seq, &g_ctrl_family, flags, cmd);
    if (!hdr)
        return false;
    bool ok = !put_string(m, CTRL_ATTR_FAMILY_NAME, f.name) &&
              !put_u16(m, CTRL_ATTR_FAMILY_ID, f.id) &&
              !put_u32(m, CTRL_ATTR_VERSION, f.version) &&
              !put_u32(m, CTRL_ATTR_HDRSIZE, f.hdrsize) &&
              !put_u32(m, CTRL_ATTR_MAXATTR, f.maxattr);
    if (ok && !f.ops.empty()) {
        size_t ops = nest_start(m, CTRL_ATTR_OPS);
        ok = ops != SIZE_MAX;
        for (size_t i = 0; ok && i < f.ops.size(); i++) {
            const genl_op& op = f.ops[i];
            uint32_t op_flags = op.flags;
            if (op.dumpit)
                op_flags |= GENL_CMD_CAP_DUMP;
            if (op.doit)
                op_flags |= GENL_CMD_CAP_DO;
            if (op.policy)
                op_flags |= GENL_CMD_CAP_HASPOL;
            size_t nest = nest_start(m, static_cast<int>(i + 1));
            ok = nest != SIZE_MAX && !put_u32(m, CTRL_ATTR_OP_ID, op.cmd) &&
                 !put_u32(m, CTRL_ATTR_OP_FLAGS, op_flags);
            if (ok)
                nest_end(m, nest);
        }
        if (ok)
            nest_end(m, ops);
    }
    if (ok && !f.groups.empty()) {
        size_t groups = nest_start(m, CTRL_ATTR_MCAST_GROUPS);
        ok = groups != SIZE_MAX;
        for (size_t i = 0; ok && i < f.groups.size(); i++) {
            size_t nest = nest_start(m, static_cast<int>(i + 1));
            ok = nest != SIZE_MAX &&
                 !put_u32(m, CTRL_ATTR_MCAST_GRP_ID, f.first_group + static_cast<uint32_t>(i)) &&
                 !put_string(m, CTRL_ATTR_MCAST_GRP_NAME, f.groups[i]);
            if (ok)
                nest_end(m, nest);
        }
        if (ok)
            nest_end(m, groups);
    }
    if (!ok) {
        ks_genlmsg_cancel(m, hdr);
        return false;
    }
    ks_genlmsg_end(m, hdr);
    return true;
}

std::vector<uint8_t> take_bytes(ks_msg* m)
{
    std::vector<uint8_t> bytes(m->data, m->data + m->len);
    ks_nlmsg_free(m);
    return bytes;
}

// nlmsg_new(NLMSG_DEFAULT_SIZE): a buffer of NLMSG_GOODSIZE.
ks_msg* new_default_msg() { return msg_alloc_heap(kNlmsgGoodsize); }

int ctrl_getfamily(ks_msg*, ks_genl_info* info)
{
    const genl_family_rec* res = nullptr;
    int err = -KS_EINVAL;
    if (const ks_nlattr* a = info->attrs[CTRL_ATTR_FAMILY_ID]) {
        uint16_t id;
        std::memcpy(&id, ks_nla_data(a), sizeof(id));
        res = genl_find_by_id(id);
        err = -KS_ENOENT;
    }
    if (const ks_nlattr* a = info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        res = genl_find_by_name(static_cast<const char*>(ks_nla_data(a)));
        err = -KS_ENOENT;
    }
    if (!res)
        return err;
    if (!res->netnsok && info->sender->opener.netns != 0)
        return -KS_ENOENT;  // the family does not exist in that namespace
    std::vector<uint8_t> reply =
        ctrl_family_message(*res, info->snd_portid, info->snd_seq, 0, CTRL_CMD_NEWFAMILY);
    if (reply.empty())
        return -KS_EMSGSIZE;
    info->sender->enqueue(std::move(reply));
    return 0;
}

void ctrl_dumpfamily(const ks_genl_info& info, std::vector<std::vector<uint8_t>>& out)
{
    int netns = info.sender->opener.netns;
    ks_msg* m = new_default_msg();
    for (const genl_family_rec* f : genl_families_in_dump_order()) {
        if (!f->netnsok && netns != 0)
            continue;
        if (fill_info(m, *f, info.snd_portid, info.snd_seq, NLM_F_MULTI, CTRL_CMD_NEWFAMILY))
            continue;
        if (m->len == 0)
            break;  // one family alone does not fit a buffer
        out.push_back(take_bytes(m));
        m = new_default_msg();
        if (!fill_info(m, *f, info.snd_portid, info.snd_seq, NLM_F_MULTI, CTRL_CMD_NEWFAMILY))
            break;
    }
    if (m->len)
        out.push_back(take_bytes(m));
    else
        ks_nlmsg_free(m);

    // The dump's end comes in a datagram of its own, once a pass adds nothing.
    std::vector<uint8_t> done(kNlmsgHdrlen + sizeof(int), 0);
    nlmsghdr nlh{};
    nlh.nlmsg_len = static_cast<uint32_t>(done.size());
    nlh.nlmsg_type = NLMSG_DONE;
    nlh.nlmsg_flags = NLM_F_MULTI;
    nlh.nlmsg_seq = info.snd_seq;
    nlh.nlmsg_pid = info.snd_portid;
    std::memcpy(done.data(), &nlh, sizeof(nlh));
    out.push_back(std::move(done));
}

}  // namespace

std::vector<uint8_t> ctrl_family_message(const genl_family_rec& f, uint32_t portid, uint32_t seq,
                                         uint16_t flags, uint8_t cmd)
{
    ks_msg* m = new_default_msg();
    if (!fill_info(m, f, portid, seq, flags, cmd)) {
        ks_nlmsg_free(m);
        return {};
    }
    return take_bytes(m);
}

std::vector<uint8_t> ctrl_group_message(const genl_family_rec& f, size_t group, uint8_t cmd)
{
    ks_msg* m = new_default_msg();
    void* hdr = ks_genlmsg_put(m, 0, 0, &g_ctrl_family, 0, cmd);
    bool ok = hdr && !put_string(m, CTRL_ATTR_FAMILY_NAME, f.name) &&
              !put_u16(m, CTRL_ATTR_FAMILY_ID, f.id);
    size_t groups = ok ? nest_start(m, CTRL_ATTR_MCAST_GROUPS) : SIZE_MAX;
    size_t nest = groups != SIZE_MAX ? nest_start(m, 1) : SIZE_MAX;
    ok = nest != SIZE_MAX &&
         !put_u32(m, CTRL_ATTR_MCAST_GRP_ID, f.first_group + static_cast<uint32_t>(group)) &&
         !put_string(m, CTRL_ATTR_MCAST_GRP_NAME, f.groups[group]);
    if (!ok) {
        ks_nlmsg_free(m);
        return {};
    }
    nest_end(m, nest);
    nest_end(m, groups);
    ks_genlmsg_end(m, hdr);
    return take_bytes(m);
}

void ctrl_notify(const std::vector<uint8_t>& message, bool all_namespaces)
{
    if (message.empty())
        return;
    nl_broadcast(message.data(), message.size(), 0, kGenlIdCtrl, all_namespaces ? -1 : 0);
}

genl_family_rec* ctrl_family()
{
    auto* rec = new genl_family_rec{};
    rec->family = &g_ctrl_family;
    rec->id = kGenlIdCtrl;
    rec->name = g_ctrl_family.name;
    rec->version = kCtrlVersion;
    rec->hdrsize = 0;
    rec->maxattr = kCtrlAttrMax;
    rec->netnsok = true;
    rec->parallel_ops = false;
    rec->ops.push_back(genl_op{CTRL_CMD_GETFAMILY, 0, kCtrlPolicy, ctrl_getfamily, ctrl_dumpfamily});
    rec->groups.emplace_back("notify");
    rec->first_group = kGenlIdCtrl;
    rec->attrbuf.resize(kCtrlAttrMax + 1);
    g_ctrl_family.platform = rec;
    return rec;
}

}  // namespace host::detail
