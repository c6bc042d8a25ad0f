// Generic netlink families: registration with its checks, family ids and
// global multicast group numbers assigned as the kernel assigns them,
// unregistration, and multicast to a family's groups.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "module/host/genl_core.h"
#include "module/host/internal.h"

namespace host::detail {
namespace {

constexpr uint8_t kCtrlCmdNewFamily = 1;
constexpr uint8_t kCtrlCmdDelFamily = 2;
constexpr uint8_t kCtrlCmdNewMcastGrp = 7;
constexpr uint8_t kCtrlCmdDelMcastGrp = 8;
constexpr uint32_t kBitsPerLong = 64;

struct genl_table {
    std::shared_mutex cb_lock;
    std::mutex genl_mutex;
    // Everything below is guarded by cb_lock.
    std::vector<genl_family_rec*> families;
    // Group numbers in use.  0 is invalid, 1 belongs to the drop monitor,
    // 16 to the controller, 17 and 18 to the two drivers that once relied
    // on group number == family id.
    std::vector<bool> mc_groups;
    uint16_t id_gen_idx = kGenlIdCtrl;
    uint64_t next_order = 0;

    genl_table() : mc_groups(kBitsPerLong, false)
    {
        for (uint32_t bit : {0u, 1u, uint32_t{kGenlIdCtrl}, uint32_t{kGenlIdVfsDquot},
                             uint32_t{kGenlIdPmcraid}})
            mc_groups[bit] = true;
        genl_family_rec* ctrl = ctrl_family();
        ctrl->order = next_order++;
        families.push_back(ctrl);
        nl_set_groups(static_cast<uint32_t>(mc_groups.size()));
    }
};

genl_table& table()
{
    static genl_table t;
    return t;
}

// genl_lock_all: no datagram is being handled and no handler runs.
struct lock_all {
    std::unique_lock<std::shared_mutex> cb;
    std::unique_lock<std::mutex> genl;
    lock_all() : cb(table().cb_lock), genl(table().genl_mutex) {}
};

bool valid_name(const char* name)
{
    return name && name[0] != '\0' && std::strlen(name) < kGenlNamsiz;
}

// genl_generate_id: the first free id from where the last search stopped.
uint16_t generate_id(genl_table& t)
{
    for (int i = 0; i <= kGenlMaxId - kGenlIdCtrl; i++) {
        if (t.id_gen_idx != kGenlIdVfsDquot && t.id_gen_idx != kGenlIdPmcraid &&
            !genl_find_by_id(t.id_gen_idx))
            return t.id_gen_idx;
        if (++t.id_gen_idx > kGenlMaxId)
            t.id_gen_idx = kGenlIdCtrl;
    }
    return 0;
}

// The first run of n free group numbers; the bitmap grows in whole longs.
uint32_t reserve_groups(genl_table& t, size_t n)
{
    size_t id = 0;
    for (;;) {
        while (id < t.mc_groups.size() && t.mc_groups[id])
            ++id;
        size_t taken = id;
        while (taken < id + n && taken < t.mc_groups.size() && !t.mc_groups[taken])
            ++taken;
        if (taken == id + n || taken >= t.mc_groups.size())
            break;
        id = taken;
    }
    if (id + n > t.mc_groups.size()) {
        size_t longs = (id + n + kBitsPerLong - 1) / kBitsPerLong;
        t.mc_groups.resize(longs * kBitsPerLong, false);
    }
    for (size_t i = id; i < id + n; i++)
        t.mc_groups[i] = true;
    return static_cast<uint32_t>(id);
}

int validate_ops(const ks_genl_family* family)
{
    if (family->n_ops && !family->ops)
        return -KS_EINVAL;
    for (unsigned i = 0; i < family->n_ops; i++) {
        if (!family->ops[i].doit)
            return -KS_EINVAL;
        for (unsigned j = i + 1; j < family->n_ops; j++)
            if (family->ops[i].cmd == family->ops[j].cmd)
                return -KS_EINVAL;
    }
    return 0;
}

int validate_groups(const ks_genl_family* family)
{
    if (family->n_mcgrps && !family->mcgrps)
        return -KS_EINVAL;
    for (unsigned i = 0; i < family->n_mcgrps; i++)
        if (!valid_name(family->mcgrps[i].name))
            return -KS_EINVAL;
    return 0;
}

genl_family_rec* make_record(const ks_genl_family* family, uint16_t id)
{
    auto* rec = new genl_family_rec{};
    rec->family = family;
    rec->id = id;
    rec->name = family->name;
    rec->version = family->version;
    rec->hdrsize = family->hdrsize;
    rec->maxattr = family->maxattr;
    rec->netnsok = family->netnsok != 0;
    rec->parallel_ops = family->parallel_ops != 0;
    for (unsigned i = 0; i < family->n_ops; i++) {
        const ks_genl_ops& op = family->ops[i];
        rec->ops.push_back(genl_op{op.cmd, op.flags, op.policy, op.doit, nullptr});
    }
    for (unsigned i = 0; i < family->n_mcgrps; i++)
        rec->groups.emplace_back(family->mcgrps[i].name);
    if (rec->maxattr && !rec->parallel_ops)
        rec->attrbuf.resize(rec->maxattr + 1);
    return rec;
}

}  // namespace

std::shared_mutex& genl_cb_lock() { return table().cb_lock; }
std::mutex& genl_mutex() { return table().genl_mutex; }

genl_family_rec* genl_find_by_id(uint16_t id)
{
    for (genl_family_rec* f : table().families)
        if (f->id == id)
            return f;
    return nullptr;
}

genl_family_rec* genl_find_by_name(const char* name)
{
    for (genl_family_rec* f : table().families)
        if (f->name == name)
            return f;
    return nullptr;
}

std::vector<genl_family_rec*> genl_families_in_dump_order()
{
    // The kernel walks its 16 hash chains (id modulo 16), each in the
    // order its families were added.
    std::vector<genl_family_rec*> out = table().families;
    std::sort(out.begin(), out.end(), [](const genl_family_rec* a, const genl_family_rec* b) {
        if ((a->id & 15) != (b->id & 15))
            return (a->id & 15) < (b->id & 15);
        return a->order < b->order;
    });
    return out;
}

uint16_t genl_family_id(const ks_genl_family* family)
{
    auto* rec = static_cast<const genl_family_rec*>(family->platform);
    return rec ? rec->id : 0;
}

}  // namespace host::detail

using namespace host::detail;

extern "C" {

int ks_genl_register_family(struct ks_genl_family* family)
{
    might_sleep("genl_register_family");
    if (!valid_name(family->name))
        return -KS_EINVAL;
    if (int err = validate_ops(family))
        return err;

    std::vector<std::vector<uint8_t>> events;
    bool all_namespaces = family->netnsok != 0;
    {
        genl_table& t = table();
        lock_all locked;
        if (genl_find_by_name(family->name))
            return -KS_EEXIST;
        uint16_t id = generate_id(t);
        if (!id)
            return -KS_ENOMEM;
        if (int err = validate_groups(family))
            return err;
        genl_family_rec* rec = make_record(family, id);
        rec->order = t.next_order++;
        rec->first_group = family->n_mcgrps ? reserve_groups(t, family->n_mcgrps) : 0;
        nl_set_groups(static_cast<uint32_t>(t.mc_groups.size()));
        t.families.push_back(rec);
        family->platform = rec;

        events.push_back(ctrl_family_message(*rec, 0, 0, 0, kCtrlCmdNewFamily));
        for (size_t i = 0; i < rec->groups.size(); i++)
            events.push_back(ctrl_group_message(*rec, i, kCtrlCmdNewMcastGrp));
    }
    for (const auto& e : events)
        ctrl_notify(e, all_namespaces);
    return 0;
}

int ks_genl_unregister_family(struct ks_genl_family* family)
{
    might_sleep("genl_unregister_family");
    std::vector<uint8_t> farewell;
    bool all_namespaces;
    {
        genl_table& t = table();
        lock_all locked;
        auto* rec = static_cast<genl_family_rec*>(family->platform);
        auto it = std::find(t.families.begin(), t.families.end(), rec);
        if (!rec || it == t.families.end())
            return -KS_ENOENT;
        all_namespaces = rec->netnsok;
        for (size_t i = 0; i < rec->groups.size(); i++) {
            uint32_t group = rec->first_group + static_cast<uint32_t>(i);
            nl_clear_group(group);
            if (group != 1)
                t.mc_groups[group] = false;
            ctrl_notify(ctrl_group_message(*rec, i, kCtrlCmdDelMcastGrp), all_namespaces);
        }
        t.families.erase(it);
        family->platform = nullptr;
        farewell = ctrl_family_message(*rec, 0, 0, 0, kCtrlCmdDelFamily);
        delete rec;
    }
    ctrl_notify(farewell, all_namespaces);
    return 0;
}

int ks_genlmsg_multicast(const struct ks_genl_family* family, struct ks_msg* msg, ks_u32 portid,
                         unsigned int group, enum ks_gfp gfp)
{
    if (gfp == KS_GFP_KERNEL)
        might_sleep("genlmsg_multicast(GFP_KERNEL)");
    // Read without a lock, as the kernel reads mcgrp_offset: the family
    // stays registered while its owner sends.
    auto* rec = static_cast<const genl_family_rec*>(family->platform);
    if (!rec) {
        ks_nlmsg_free(msg);
        return -KS_ESRCH;
    }
    if (group >= rec->groups.size()) {
        ks_printk("WARNING: genlmsg_multicast: family %s has no group %u\n", rec->name.c_str(),
                  group);
        ks_nlmsg_free(msg);
        return -KS_EINVAL;
    }
    // Every listener's copy is charged the whole buffer, as a clone is.
    size_t truesize = kSkbStruct + msg->cap + kSkbSharedInfo;
    bool dropped = false;
    unsigned reached =
        nl_broadcast(msg->data, msg->len, portid, rec->first_group + group, 0, truesize, &dropped);
    ks_nlmsg_free(msg);
    // netlink_broadcast: a member that had no room makes it -ENOBUFS.
    if (dropped)
        return -ENOBUFS;
    return reached ? 0 : -KS_ESRCH;
}

void* ks_genlmsg_put_reply(struct ks_msg* msg, const struct ks_genl_info* info,
                           const struct ks_genl_family* family, int flags, ks_u8 cmd)
{
    return ks_genlmsg_put(msg, info->snd_portid, info->snd_seq, family, flags, cmd);
}

int ks_genlmsg_reply(struct ks_msg* msg, const struct ks_genl_info* info)
{
    info->sender->enqueue(std::vector<uint8_t>(msg->data, msg->data + msg->len));
    ks_nlmsg_free(msg);
    return 0;
}

}  // extern "C"
