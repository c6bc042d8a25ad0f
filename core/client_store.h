// The client stores: one accounting record per LAN client, in the slot of its
// address's last octet or, when another address owns that slot, in the
// overflow tree; the subnet list; the id counter; the counting flags.
//
// How the stores stay exact while the forward hook runs on every processor
// at once, and commands and status-file operations run in process context:
//
// - Slots.  A slot is claimed once, by a compare-and-swap of its `ip` from 0
//   to the client's address, by the first processor that counts an upload
//   of that client while the slot is empty.  A processor that loses the race
//   to another address goes to the tree, so two clients that share a last
//   octet never share a slot; one that loses to the same address counts
//   into the slot like any later packet.  The claimer alone takes the rule's
//   quotas and an id, then sets `ready`.  Counters are atomic additions and
//   every other field is an atomic load or store (or, where the processor
//   has no 8-byte atomics, 32-bit words read under a sequence count:
//   record.h), so no slot packet takes a lock and no byte is lost.  A
//   packet that finds the slot not yet `ready`
//   skips the quota check; its addition is ordered before the claimer's
//   check (both sequentially consistent), which therefore sees its bytes.
// - The tree.  Its shape is guarded by `zevezodir_seqlock`, taken with
//   bottom halves off: insertion, the sweep, reset requests, the commands
//   and the clear hold it for writing, the report for reading.  The packet
//   of an existing tree client finds its record through the tree's index
//   (tree_index.h) inside the hook's RCU read side, with no lock, and counts
//   into it with atomics as into a slot.  A node that another processor
//   inserted first takes the packet instead of losing it.  Nodes are freed
//   only when all state is cleared, after a grace period.
// - Marks.  Every change of `over_quota`, in a slot or a node, is made with
//   `zevezodir_seqlock` held for writing, together with the event that
//   reports it: the quota check takes the lock only at the crossing (a slot
//   packet that crosses nothing takes no lock), and the sweep, reset
//   requests and the reset and stop commands hold it over their slot passes
//   as over their tree passes.  So one event goes out per crossing and per
//   release, an over-quota event always reaches the manager before its
//   release, and a reset is never undone by a crossing it raced with.
// - Ids.  `global_id` grows by an atomic addition, so ids stay unique.
// - The sweep.  A processor that finds a sweep due takes the tree's lock and
//   runs it if `check_time` is still what it read, moving it; the others
//   find it moved and go on counting.
// - The subnet list and the rule list are published with RCU: the hook and
//   the status-file writes read them inside an RCU read side, and commands
//   replace them and free the old ones only after a grace period.
// - Clearing all state (`distroy_all`) sets `clearing` and clears
//   `hook_active`, waits for a grace period so that no hook or reset request
//   is still in the stores, and empties them while the platform calls no
//   hook and reset requests see `clearing` and leave them alone.
#pragma once

#include "core/addr.h"
#include "core/atomic.h"
#include "core/record.h"
#include "core/tree_lock.h"
#include "module/kernel_services.h"
#include "uapi/bandwidth.h"

namespace bw {

struct client_record {
    atomic<ks_u32> ip;         // addr_word; 0 in an empty slot
    atomic<ks_u8> over_quota;  // 1 from the over-quota event until the release
    atomic<ks_u8> ready;       // quotas and id are in place
    atomic<ks_u32> id;         // 0 means none
    // Byte counters (down, up; wrapping modulo 2^64), quotas in bytes (0:
    // none), the wall-clock seconds of the latest counted packet and the
    // mac_word of the latest counted upload's source: core/record.h.
    record_wide w;
};

// The record first: a packet that finds its node at the head of its chain
// in the tree's index reads one cache line of it (kmalloc aligns a node of
// this size to its cache).
struct client_node {
    client_record rec;
    rcu_pointer<client_node> hash_next[2];  // chains of the tree's index (tree_index.h)
    ks_rb_node node;
};

// A slot on a cache line of its own, so that processors counting neighbouring
// clients do not contend for one line.
struct alignas(64) client_slot {
    client_record rec;
};

constexpr int kSlots = 256;
extern client_slot speed[kSlots];

inline client_record* slot_of(ks_u32 addr_word) { return &speed[slot_index(addr_word)].rec; }

// Guarded by zevezodir_seqlock.
extern ks_rb_root client_tree;

inline client_node* client_node_of(ks_rb_node* n)
{
    return reinterpret_cast<client_node*>(reinterpret_cast<char*>(n) -
                                          __builtin_offsetof(client_node, node));
}

// Caller holds zevezodir_seqlock for writing.  Returns none when inserted,
// otherwise the node that already holds the address (the tree is unchanged).
client_node* zevezodir_insert(client_node* fresh);

// client_find, the record of a client wherever it lives: client_find.h.

struct gateway_subnet {
    ks_u32 addr;  // addr_word
    ks_u32 mask;  // addr_word
};

// The LAN networks, in the order the hook tests them; never empty (no
// network at all is a null gateway_info).  entry[count] is a sentinel of
// zeroes, which every address matches, so that the hook's walks need no
// count.  At most BW_NET_MAX: a home
// router serves a LAN, a guest network and perhaps an IoT network or a few
// VLANs, and the hook tests the networks one by one, a few instructions
// each, so the bound keeps the worst packet cheap.  Never changed once
// published: a command publishes a whole new list and frees the old one
// after a grace period.
struct gateway_list {
    ks_u32 count;
    gateway_subnet entry[BW_NET_MAX + 1];
};

extern rcu_pointer<gateway_list> gateway_info;

// Whether the address lies in one of the networks.  Inside an RCU read side
// or a command.
inline bool in_any_subnet(const gateway_list* l, ks_u32 addr_word)
{
    for (ks_u32 i = 0; l && i < l->count; ++i)
        if ((addr_word & l->entry[i].mask) == l->entry[i].addr)
            return true;
    return false;
}

constexpr ks_u32 kFirstId = 10;
constexpr ks_u32 kIdStep = 10;
extern atomic<ks_u32> global_id;

extern atomic<ks_u8> zevezodir_start;
// The time of the last sweep; the sweep changes it under zevezodir_seqlock.
extern guarded64 check_time;
// Set while all state is being cleared; the hook and reset requests keep out.
extern atomic<ks_u8> clearing;
// 1 while the hook has work: counting started and no clear under way.  The
// one flag the platform tests before it calls the hook (nfhos.active); the
// start command and the clear keep it so.
extern atomic<ks_u8> hook_active;

inline bool mac_is_zero(ks_u64 mac_word) { return mac_word == 0; }

// Calls change(record) for every tree node in ascending address order, then
// for every slot, empty or not.  Caller holds zevezodir_seqlock for writing
// over the whole walk.  change may send events but must not erase nodes.
template <typename Change>
void for_every_record(Change change)
{
    assert_tree_write_locked();
    for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
        change(&client_node_of(n)->rec);
    for (client_slot& s : speed)
        change(&s.rec);
}

// Zeroes one record field by field, so that lock-free readers never see a
// torn value.
void client_record_clear(client_record* r);

}  // namespace bw
