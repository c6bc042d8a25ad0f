// The generic netlink core of the host platform: the family table, its
// locks and what the controller family needs of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "module/host/netlink_core.h"
#include "module/kernel_services.h"

// What a command handler gets: the request's parsed attributes and whom
// it came from.
struct ks_genl_info {
    uint32_t snd_seq;
    uint32_t snd_portid;
    const uint8_t* nlhdr;  // the request's struct nlmsghdr
    const ks_nlattr** attrs;  // maxattr + 1 entries; none when maxattr is 0
    unsigned maxattr;
    host::nl_socket::state* sender;  // where genlmsg_reply goes
};

namespace host::detail {

inline constexpr uint16_t kGenlIdCtrl = 16;
inline constexpr uint16_t kGenlIdVfsDquot = 17;  // reserved: ids and groups
inline constexpr uint16_t kGenlIdPmcraid = 18;   // reserved: ids and groups
inline constexpr uint16_t kGenlMaxId = 1023;
inline constexpr size_t kGenlNamsiz = 16;

// A dump routine of the kernel's own families: appends its messages to
// `out`, one datagram each, the last one NLMSG_DONE.
using genl_dumpit = void (*)(const ks_genl_info& info, std::vector<std::vector<uint8_t>>& out);

struct genl_op {
    uint8_t cmd;
    uint8_t flags;
    const ks_nla_policy* policy;
    int (*doit)(ks_msg* skb, ks_genl_info* info);
    genl_dumpit dumpit;
};

// A registered family: a copy of the module's record taken at
// registration, which family->platform points at until unregistration.
struct genl_family_rec {
    const ks_genl_family* family;
    uint16_t id;
    uint64_t order;  // registration sequence, for the controller's dump
    std::string name;
    unsigned version;
    unsigned hdrsize;
    unsigned maxattr;
    bool netnsok;
    bool parallel_ops;
    std::vector<genl_op> ops;
    std::vector<std::string> groups;
    uint32_t first_group;  // global id of group index 0
    // Parsed attributes of the running handler when handlers are
    // serialised (guarded by genl_mutex).
    std::vector<const ks_nlattr*> attrbuf;
};

// cb_lock: held for reading while a datagram is handled, for writing while
// families come and go.  genl_mutex: held across each handler of a family
// without parallel operations, and by registration.
std::shared_mutex& genl_cb_lock();
std::mutex& genl_mutex();

// Lookups; the caller holds cb_lock.
genl_family_rec* genl_find_by_id(uint16_t id);
genl_family_rec* genl_find_by_name(const char* name);
std::vector<genl_family_rec*> genl_families_in_dump_order();

// The id genlmsg_put writes for the family: 0 while it is not registered.
uint16_t genl_family_id(const ks_genl_family* family);

// Controller messages about a family (CTRL_CMD_NEWFAMILY and the rest).
std::vector<uint8_t> ctrl_family_message(const genl_family_rec& f, uint32_t portid, uint32_t seq,
                                         uint16_t flags, uint8_t cmd);
std::vector<uint8_t> ctrl_group_message(const genl_family_rec& f, size_t group, uint8_t cmd);
// Multicast of a controller event to the "notify" group: in the initial
// namespace for a family that has no others, everywhere otherwise.
void ctrl_notify(const std::vector<uint8_t>& message, bool all_namespaces);
// The controller family "nlctrl", id 16 with its group "notify" at 16;
// the family table holds it from the start.
genl_family_rec* ctrl_family();

}  // namespace host::detail
