// The client stores: one accounting record per LAN client, in the slot of its
// address's last octet or, when another address owns that slot, in the
// overflow tree and its index; how a packet finds its client's record and
// creates it; the subnet list; the id counter; the counting flags.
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
//   (below) inside the hook's RCU read side, with no lock, and counts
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
#include "module/kernel_services.h"
#include "uapi/bandwidth.h"

namespace bw {

struct client_record {
    atomic<ks_u32> ip;         // addr_word; 0 in an empty slot
    // The next four bytes are also read as one word, the quota gate (below).
    atomic<ks_u8> over_quota;  // 1 from the over-quota event until the release
    atomic<ks_u8> ready;       // quotas and id are in place
    atomic<ks_u8> limited;     // a quota is set (client_set_limits)
    atomic<ks_u8> gate_zero;   // never written: the gate word's last byte
    atomic<ks_u32> id;         // 0 means none
    // Byte counters (down, up; wrapping modulo 2^64), quotas in bytes (0:
    // none), the wall-clock seconds of the latest counted packet and the
    // mac_word of the latest counted upload's source: core/record.h.
    record_wide w;
};

// The quota gate: the flags read in one sequentially consistent load, so
// that the packet path tests them all with one compare.  A packet tests the
// record's quotas only when it reads kTestQuotas: ready, limited, not over
// quota (bytes 0, 1, 1, 0, the same word in either byte order).
constexpr ks_u32 kTestQuotas = 0x00010100;
static_assert(__builtin_offsetof(client_record, ready) == __builtin_offsetof(client_record, over_quota) + 1 &&
                  __builtin_offsetof(client_record, limited) == __builtin_offsetof(client_record, over_quota) + 2 &&
                  __builtin_offsetof(client_record, gate_zero) == __builtin_offsetof(client_record, over_quota) + 3 &&
                  __builtin_offsetof(client_record, over_quota) % 4 == 0,
              "the quota gate is one aligned word");

[[gnu::always_inline]] inline ks_u32 quota_gate(const client_record* r)
{
    using gate_word [[gnu::may_alias]] = ks_u32;
    return __atomic_load_n(reinterpret_cast<const gate_word*>(&r->over_quota), __ATOMIC_SEQ_CST);
}

// Whether the packet that has just been counted tests the record's quotas.
// On x86_64 the word is compared where it lies, one instruction, which GCC
// never makes of an atomic load; there any aligned load is sequentially
// consistent, and the clobber keeps the compiler's order as the atomic
// load's would.
[[gnu::always_inline]] inline bool quota_tested(const client_record* r)
{
#if defined(__x86_64__)
    using gate_word [[gnu::may_alias]] = ks_u32;
    bool tested;
    asm volatile("cmpl %2, %1"
                 : "=@ccz"(tested)
                 : "m"(*reinterpret_cast<const gate_word*>(&r->over_quota)), "i"(kTestQuotas)
                 : "memory");
    return tested;
#else
    return quota_gate(r) == kTestQuotas;
#endif
}

// Gives the record its quotas in bytes (0: none) and sets `limited` after
// them, so that a packet that finds it set reads them.  With
// zevezodir_seqlock held for writing; the _unpublished form for a record
// nobody else sees yet.
inline void client_set_limits(client_record* r, ks_u64 down, ks_u64 up)
{
    record_set_limits(&r->w, down, up);
    r->limited.store(down || up, order::seq_cst);
}

inline void client_set_limits_unpublished(client_record* r, ks_u64 down, ks_u64 up)
{
    record_init_limits(&r->w, down, up);
    r->limited.store(down || up);
}

// The record first: a packet that finds its node at the head of its chain
// in the tree's index reads one cache line of it (kmalloc aligns a node of
// this size to its cache).
struct client_node {
    client_record rec;
    rcu_pointer<client_node> hash_next[2];  // chains of the tree's index (below)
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

// The records of devices seen over IPv6 only, one per entry of the device
// table (core/device_store.h), with address 0: as empty slots until a
// device takes one.
constexpr int kDevices = 256;
extern client_slot device_records[kDevices];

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

// ---- the tree's index ----------------------------------------------------------
// An index of the overflow tree's records by address, beside the tree, so
// that the packet of an existing tree client finds its record without the
// tree's lock.  The tree stays the ordered structure that the report, the
// sweep, the commands and the clear walk.
//
// A hash table of chains, published with RCU.  Readers are inside an RCU
// read side (the hook always is); under zevezodir_seqlock held for writing
// the index holds exactly the tree's nodes, so a lookup there is as good as
// a search of the tree.  Writers hold the lock: a node enters the index in
// the critical section that inserts it into the tree, and leaves it only
// when all state is cleared.
//
// Every node has two chain links, and a table chains its nodes through one
// of them.  Growing builds the next table through the other link, publishes
// it, and frees the old table after a grace period, when no reader follows
// the old links any more and the next growth may reuse them.  Growing sleeps
// (an allocation and a grace period), so it runs only in process context:
// commands and status-file operations call tree_index_maintain.  Until then a
// table that has filled up only makes its chains longer.

// One table of the index: 2^bits chains of nodes.
struct index_table {
    ks_u32 bits;
    ks_u32 link;  // which of a node's chain links this table follows
    rcu_pointer<client_node>* bucket;
};

extern rcu_pointer<index_table> tree_index_current;

// Fibonacci hashing: the high bits of the product mix every octet.
inline ks_u32 tree_index_bucket(ks_u32 addr_word, ks_u32 bits) { return (addr_word * 2654435769u) >> (32 - bits); }

// The tree node of the address, or none.  Inside an RCU read side or with
// zevezodir_seqlock held for writing.  On the packet path, so inline.
inline client_node* tree_index_find(ks_u32 addr_word)
{
    const index_table* t = tree_index_current.dereference();
    ks_u32 link = t->link;
    for (client_node* n = t->bucket[tree_index_bucket(addr_word, t->bits)].dereference(); n;
         n = n->hash_next[link].dereference())
        if (n->rec.ip.load() == addr_word)
            return n;
    return nullptr;
}

// Adds a node that has just been inserted into the tree.  Caller holds
// zevezodir_seqlock for writing.
void tree_index_add(client_node* n);

// Empties the index and goes back to the first table, once all state is
// being cleared and no reader is left in the index.  Caller holds
// zevezodir_seqlock for writing.  Returns the table to free with ks_kvfree
// once the lock is released, or none.
void* tree_index_reset();

// Grows the table when the tree has outgrown it.  Process context, with no
// lock held; may sleep.
void tree_index_maintain();

// How many buckets the current table has (for the tests and benchmarks).
ks_u32 tree_index_buckets();

// ---- finding a record --------------------------------------------------------
// The record of the client at addr_word: its slot when the slot is its own,
// otherwise its tree node, or none.  Inside an RCU read side, where a record
// stays in place, or with zevezodir_seqlock held for writing, where the
// answer is final.
inline client_record* client_find(ks_u32 addr_word)
{
    client_record* slot = slot_of(addr_word);
    if (slot->ip.load(order::acquire) == addr_word)
        return slot;
    client_node* n = tree_index_find(addr_word);
    return n ? &n->rec : nullptr;
}

// ---- creating a record -------------------------------------------------------
// Creating a client's record: on its first counted upload (the packet path)
// and when the manager gives a client its usage back before it has sent
// anything (record_restore).  Both inside an RCU read side, where the rule
// looked up stays in place; neither sleeps.

// The slot is empty: claims it for the client.  Only the claimer gives it
// the quotas of the rule that covers the client and an id, then marks it
// ready; a processor that loses the claim to the same address uses the slot
// as it is, one that loses to another address goes to the tree.  True when
// this call claimed it.
bool client_claim_slot(client_record* slot, ks_u32 addr_word, const ks_u8* mac);

// A new tree node for a client whose slot belongs to another address,
// holding the given bytes, its quotas and an id, in the tree and its index.
// When another processor inserted the client's node meanwhile, that node is
// returned and *created is false: the bytes are not in it.  None when memory
// runs out.
client_record* client_create_in_tree(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now,
                                     bool* created);

// ---- the subnet, ids and flags ------------------------------------------------

struct gateway_subnet {
    ks_u32 addr;  // addr_word
    ks_u32 mask;  // addr_word
    // All ones for a network, 0 for the sentinel: an address ANDed with it
    // is the address itself for a network's member and 0 at the sentinel,
    // so that the hook's one test tells both the sentinel and 0.0.0.0.
    ks_u32 member;
};

inline gateway_subnet network_of(ks_u32 addr, ks_u32 mask)
{
    return {addr, mask, ~0u};
}

// Whether the address lies in the entry's network.
[[gnu::always_inline]] inline bool in_subnet(const gateway_subnet& e, ks_u32 addr_word)
{
    return (addr_word & e.mask) == e.addr;
}

// Whether an address that lies in the entry's network is a client there:
// not at the sentinel, and not 0.0.0.0.  On x86_64 one test of the member
// word where it lies, where GCC would AND a copy of the address with it.
[[gnu::always_inline]] inline bool is_member(const gateway_subnet& e, ks_u32 addr_word)
{
#if defined(__x86_64__)
    bool member;
    asm("testl %2, %1" : "=@ccnz"(member) : "m"(e.member), "r"(addr_word));
    return member;
#else
    return (addr_word & e.member) != 0;
#endif
}

// The LAN networks, in the order the hook tests them.  entry[count] is a
// sentinel of zeroes, which every address matches, so that the hook's walks
// need no count (a full list's walk ends at the bound, before entry[count]).
// No network at all is no_networks, the sentinel alone, never freed, so
// that the hook tests no pointer.  At most BW_NET_MAX: a home
// router serves a LAN, a guest network and perhaps an IoT network or a few
// VLANs, and the hook tests the networks one by one, a few instructions
// each, so the bound keeps the worst packet cheap.  Never changed once
// published: a command publishes a whole new list and frees the old one
// after a grace period.
struct gateway_list {
    gateway_subnet entry[BW_NET_MAX + 1];  // first, where the list's pointer points
    ks_u32 count;
};

extern gateway_list no_networks;
extern rcu_pointer<gateway_list> gateway_info;

// Frees a list that is no longer published, once no hook can be reading it.
inline void gateway_list_free(gateway_list* l)
{
    if (l != &no_networks)
        ks_kfree(l);
}

// Whether the address lies in one of the networks.  Inside an RCU read side
// or a command.
inline bool in_any_subnet(const gateway_list* l, ks_u32 addr_word)
{
    for (ks_u32 i = 0; i < l->count; ++i)
        if (in_subnet(l->entry[i], addr_word))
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
// for every slot and every device record, empty or not.  Caller holds zevezodir_seqlock for writing
// over the whole walk.  change may send events but must not erase nodes.
template <typename Change>
void for_every_record(Change change)
{
    assert_tree_write_locked();
    for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
        change(&client_node_of(n)->rec);
    for (client_slot& s : speed)
        change(&s.rec);
    for (client_slot& s : device_records)
        change(&s.rec);
}

// Zeroes one record field by field, so that lock-free readers never see a
// torn value.
void client_record_clear(client_record* r);

}  // namespace bw
