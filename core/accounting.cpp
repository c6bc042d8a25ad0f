#include "core/accounting.h"

#include "core/client_store.h"
#include "core/quota.h"

namespace bw {

namespace {

constexpr unsigned kIpv4HeaderMin = 20;



// The packet path ends in its slow paths: each is the last thing a packet
// does, a tail call that returns the verdict, so that the fast path keeps
// nothing across a call and saves no register.
constexpr unsigned kAccept = KS_NF_ACCEPT;

[[gnu::cold, gnu::noinline]] unsigned cross(client_record* r)
{
    quota_cross(r);
    return kAccept;
}

// The rest of a counted packet whose record needs a locked write (a fold
// of the 32-bit form's delta, a changed link-layer address, the high word
// of the time): the bytes are in the record already.
[[gnu::cold, gnu::noinline]] unsigned finish_slow(client_record* r, ks_u64 mac_word, ks_s64 now)
{
    record_fold_due(&r->w);
    record_seen(&r->w, now, mac_word);
    if (!quota_tested(r))
        return kAccept;
    if (past_quota(r, record_bytes(&r->w, direction::up), record_bytes(&r->w, direction::down)))
        return cross(r);
    return kAccept;
}

// Counts one packet into a record, an upload's `bytes` (sent from the
// link-layer address `mac`, zevezodir_no_link_source when the frame had no
// Ethernet header) or a download's, and runs the quota check after its
// addition, where the quota gate lets it: a record with no quota is not
// tested, one marked over quota waits for its release, and one whose quotas
// are not yet in place (a slot its claimer is still filling) is left to the
// claimer's check.  A record that may be past a quota is tested again
// under the lock, which sends the event.  Makes no call but its last, so
// that the hook saves no register on the common path.
template <direction d>
[[gnu::always_inline]] inline unsigned count(client_record* r, const ks_u8* mac, ks_u32 bytes, ks_s64 now)
{
    static_assert(sizeof zevezodir_no_link_source == kMacLen);
    // Sequentially consistent, so that the claimer's check sees the bytes of
    // every packet that finds the slot not yet ready (see client_store.h).
    bool fast = true;
    record_added added = record_add(&r->w, d, bytes, &fast);
    ks_u64 mac_word = d == direction::up ? mac_word_from_bytes(mac) : 0;
    if (!fast || !record_seen_fast(&r->w, now, mac_word)) [[unlikely]]
        return finish_slow(r, mac_word, now);

    if (!quota_tested(r)) [[likely]]
        return kAccept;
    if (record_may_pass(&r->w, d, added)) [[unlikely]]
        return cross(r);
    return kAccept;
}

// The client's first counted upload, when its slot belongs to another
// address: a new tree node, counted but not tested against its quotas.
// When no node can be allocated the packet is not counted; the client's
// next upload tries again.
[[gnu::cold, gnu::noinline]] unsigned tree_create(ks_u32 addr_word, const ks_u8* mac, ks_u32 bytes, ks_s64 now)
{
    bool created;
    client_record* r = client_create_in_tree(addr_word, mac, 0, bytes, now, &created);
    // Another processor created the node meanwhile: the packet is charged
    // to it instead of being lost.
    if (r && !created)
        return count<direction::up>(r, mac, bytes, now);
    return kAccept;
}

// The client's first counted upload, while its slot is empty: claimed, then
// counted wherever the claim left the client.
[[gnu::cold, gnu::noinline]] unsigned claim_and_count(client_record* slot, ks_u32 addr_word, const ks_u8* mac,
                                                        ks_u32 bytes, ks_s64 now)
{
    client_claim_slot(slot, addr_word, mac);
    if (client_record* r = client_find(addr_word))
        return count<direction::up>(r, mac, bytes, now);
    return tree_create(addr_word, mac, bytes, now);
}

// Adds the packet's bytes to the client's record, creating the record on
// the client's first upload; no record is ever created from download
// traffic.  Inside the hook's RCU read side; inlined at each of its two
// calls.
template <direction d>
[[gnu::always_inline]] inline unsigned client_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 bytes, ks_s64 now)
{
    client_record* slot = slot_of(addr_word);
    // One register for the slot: opaque, so that the compiler does not
    // address each field from the slot table's own address with a register
    // of its own.
    asm("" : "+r"(slot));
#if defined(__x86_64__)
    // Compared where it lies; where that fails it is read again, and the
    // second reading decides: the slot may have been claimed for this
    // address since, and then it must not get a tree node too.  Elsewhere
    // it is read once, into a register, as the compare needs it anyway.
    if (slot->ip.holds_acquire(addr_word)) [[likely]]
        return count<d>(slot, mac, bytes, now);
#endif
    ks_u32 owner = slot->ip.load(order::acquire);
    if (owner == addr_word) [[likely]]
        return count<d>(slot, mac, bytes, now);
    if (owner == 0 && d == direction::up)
        return claim_and_count(slot, addr_word, mac, bytes, now);
    if (client_node* n = tree_index_find(addr_word))
        return count<d>(&n->rec, mac, bytes, now);
    return d == direction::up ? tree_create(addr_word, mac, bytes, now) : kAccept;
}

// Where an address's walk over the networks ended: at a network it
// belongs to, or at the sentinel (or 0.0.0.0 at a network), outside.
enum class walk_end { member = 1, outside = 2 };

// The walk from entry i on: the first network the address lies in, or the
// sentinel, which every address matches, ends it, and the member word tells
// the two apart.  Unrolled over the list's bound, so that each network is a
// test at its own offset from the list with no pointer stepped: 4
// instructions on x86_64.  Past the bound every entry was a network: the
// address is outside.  (The two ends are constants, which the caller's test
// of the result folds into each end's branch.)
template <unsigned i>
[[gnu::always_inline]] inline walk_end walk(const gateway_subnet* e, ks_u32 addr_word)
{
    if constexpr (i == BW_NET_MAX) {
        return walk_end::outside;
    } else {
        if (in_subnet(e[i], addr_word))
            return is_member(e[i], addr_word) ? walk_end::member : walk_end::outside;
        return walk<i + 1>(e, addr_word);
    }
}

// Charges one packet to the LAN client that sent or receives it: the source
// against every network first, then the destination, so that a packet
// between two networks is charged once, as upload.
[[gnu::always_inline]] inline unsigned account(const ks_u8* network, unsigned linear, unsigned len,
                                               const ks_u8* link_source, ks_s64 now)
{
    if (linear < kIpv4HeaderMin)
        return kAccept;
    ks_u32 src = addr_word_from_bytes(network + 12);
    const gateway_subnet* e = gateway_info.dereference()->entry;
    // 0.0.0.0 is no host's address (the kernel's routing forwards nothing
    // from or to it) and never a client: the empty slot 0 it maps to stays
    // zero for its next owner, and no tree node is made for it.  The member
    // word leaves it outside, as it does every address at the sentinel: a
    // packet from it is tested by its destination, as one from outside.
    if (walk<0>(e, src) == walk_end::member)
        return client_update<direction::up>(src, link_source, len, now);
    // The list read again rather than its first network kept in registers
    // from the first walk, which would make every packet save two.
    asm("" : "+r"(e));
    ks_u32 dst = addr_word_from_bytes(network + 16);
    if (walk<0>(e, dst) == walk_end::member)
        return client_update<direction::down>(dst, nullptr, len, now);
    return kAccept;
}

// A sweep may be due: the whole time of the last one decides; if it is, the
// sweep runs first.  Then the packet is counted.
[[gnu::cold, gnu::noinline]] unsigned sweep_and_account(const ks_u8* network, unsigned linear, unsigned len,
                                                          const ks_u8* link_source, ks_s64 now)
{
    ks_s64 last = static_cast<ks_s64>(check_time.load());
    if (sweep_due(last, now))
        release_sweep(last, now);
    return account(network, linear, len, link_source, now);
}


// The packet, counted.  The sweep falls due once in 1200 seconds, whether
// or not the packet concerns the LAN.  Tested here on the time's low word,
// one load where the whole time is read under a sequence count (32-bit
// processors).
[[gnu::always_inline]] inline unsigned forward(const ks_u8* network, unsigned linear, unsigned len,
                                               const ks_u8* link_source, ks_s64 now)
{
    if (sweep_may_be_due(check_time.low(), now)) [[unlikely]]
        return sweep_and_account(network, linear, len, link_source, now);
    return account(network, linear, len, link_source, now);
}

}  // namespace

// The packet always goes on its way.  Inside the platform's RCU read side,
// which keeps the subnets, the rules and the records in place.  The
// platform calls it only while hook_active is set: counting is started and
// no clear is under way.
//
// Not traced: on MIPS the tracer's call at entry would make the hook save
// every register it uses before its first test.
extern "C" [[gnu::no_instrument_function]] unsigned int zevezodir_forward(const ks_u8* network, unsigned int linear,
                                                                        unsigned int len, const ks_u8* link_source,
                                                                        ks_s64 now, unsigned int segment_headers)
{
    if (segment_headers && wire_length.load())
        len += segment_headers;
    return forward(network, linear, len, link_source ? link_source : zevezodir_no_link_source, now);
}

// At the clock's copy, whose sweep hint stands for the test of the time.
extern "C" [[gnu::no_instrument_function]] unsigned int zevezodir_forward_single(const ks_u8* network, unsigned int len,
                                                                               const ks_u8* link_source)
{
    ks_s64 now = zevezodir_seconds_read();
    if (!sweep_hint.holds(0)) [[unlikely]]
        return sweep_and_account(network, kIpv4HeaderMin, len, link_source, now);
    return account(network, kIpv4HeaderMin, len, link_source, now);
}

extern "C" {
zevezodir_clock zevezodir_seconds;
// The link-layer address a record is created with from a packet that came
// without an Ethernet header (tun, ppp).  Such a client is still counted,
// known by its IPv4 address alone; its packets create its record but never
// overwrite a link-layer address that an Ethernet frame gave the record.
extern const ks_u8 zevezodir_no_link_source[6] = {};
}

atomic<ks_u8> wire_length;

// Not called at all until the start command, nor while all state is being
// cleared: counting off costs one test of a flag, in the platform.
ks_nf_hook_ops nfhos = {zevezodir_forward, KS_NFPROTO_IPV4, KS_NF_INET_FORWARD, KS_NF_IP_PRI_LAST, &hook_active, nullptr};

}  // namespace bw
