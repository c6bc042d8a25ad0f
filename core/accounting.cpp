#include "core/accounting.h"

#include "core/client_create.h"
#include "core/client_find.h"
#include "core/quota.h"

namespace bw {

namespace {

constexpr unsigned kIpv4HeaderMin = 20;
constexpr unsigned kEthHeaderLen = 14;
constexpr unsigned kEthSourceOffset = 6;

// Six zero bytes: the link-layer address of a packet that came without an
// Ethernet header (tun, ppp).  Such a client is still counted, known by its
// IPv4 address alone; its packets create its record but never overwrite a
// link-layer address that an Ethernet frame gave the record.
const ks_u8 kNoLinkLayer[kMacLen] = {};

// The Ethernet source address of the frame, or kNoLinkLayer.
const ks_u8* link_source(const ks_packet* pkt)
{
    return pkt->link && pkt->link_len >= kEthHeaderLen ? pkt->link + kEthSourceOffset : kNoLinkLayer;
}

// Counts one packet into a record and runs the quota check on the totals its
// addition left; a record whose quotas are not yet in place (a slot its
// claimer is still filling) is left to the claimer's check.
[[gnu::always_inline]] inline void count(client_record* r, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    // Sequentially consistent, so that the claimer's check sees the bytes of
    // every packet that finds the slot not yet ready (see client_store.h).
    ks_u64 up_total = up ? record_add(&r->w, direction::up, up) : 0;
    ks_u64 down_total = down ? record_add(&r->w, direction::down, down) : 0;
    record_seen(&r->w, now, mac ? mac_word_from_bytes(mac) : 0);

    if (!r->ready.load(order::seq_cst) || r->over_quota.load(order::seq_cst))
        return;
    if (!up)
        up_total = record_bytes(&r->w, direction::up);
    if (!down)
        down_total = record_bytes(&r->w, direction::down);
    if (past_quota(r, up_total, down_total))
        quota_cross(r);
}

// The client's first counted upload, when its slot belongs to another
// address: a new tree node, counted but not tested against its quotas.
[[gnu::cold, gnu::noinline]] int tree_create(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up,
                                               ks_s64 now)
{
    bool created;
    client_record* r = client_create_in_tree(addr_word, mac, down, up, now, &created);
    if (!r)
        return -1;
    // Another processor created the node meanwhile: the packet is charged
    // to it instead of being lost.
    if (!created)
        count(r, mac, down, up, now);
    return 0;
}

// Adds `down` and `up` bytes to the client's record, creating the record on
// the client's first upload (when `mac` is given).  0, or -1 when a new tree
// node cannot be allocated.  Inside the hook's RCU read side; inlined at
// each of its two calls, where one direction is 0.
[[gnu::always_inline]] inline int client_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up,
                                                ks_s64 now)
{
    client_record* slot = slot_of(addr_word);
    if (mac && slot->ip.load(order::acquire) == 0) [[unlikely]]
        client_claim_slot(slot, addr_word, mac);
    if (client_record* r = client_find(addr_word)) {
        count(r, mac, down, up, now);
        return 0;
    }
    // No record is ever created from download traffic.
    return mac ? tree_create(addr_word, mac, down, up, now) : 0;
}

// Charges one packet to the LAN client that sent or receives it.
void account(const ks_packet* pkt)
{
    ks_s64 now = ks_wall_seconds();
    release_sweep_if_due(now);

    if (!pkt->network || pkt->linear < kIpv4HeaderMin)
        return;
    ks_u32 src = addr_word_from_bytes(pkt->network + 12);
    ks_u32 dst = addr_word_from_bytes(pkt->network + 16);

    for (const gateway_subnet* e = gateway_info.dereference(); e; e = e->next) {
        if ((src & e->mask) == e->addr) {
            client_update(src, link_source(pkt), 0, pkt->len, now);
        } else if ((dst & e->mask) == e->addr) {
            client_update(dst, nullptr, pkt->len, 0, now);
        }
    }
}

}  // namespace

// The packet always goes on its way.  Inside the platform's RCU read side,
// which keeps the subnets, the rules and the records in place.
unsigned int in_func(const ks_packet* pkt)
{
    if (!zevezodir_start.load())
        return KS_NF_ACCEPT;
    if (!clearing.load(order::acquire))
        account(pkt);
    return KS_NF_ACCEPT;
}

ks_nf_hook_ops nfhos = {in_func, KS_NFPROTO_IPV4, KS_NF_INET_FORWARD, KS_NF_IP_PRI_LAST, nullptr};

}  // namespace bw
