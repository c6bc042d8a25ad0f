#include "core/accounting.h"

#include "core/quota.h"
#include "core/tree_index.h"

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
void count(client_record* r, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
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

// The slot is empty and the packet is the client's upload: claim the slot
// for it.  A processor that loses the claim to the same address counts into
// the slot like any later packet; one that loses to another address goes to
// the tree.
void claim_slot(client_record* slot, ks_u32 addr_word, const ks_u8* mac)
{
    ks_u32 empty = 0;
    if (!slot->ip.compare_exchange(empty, addr_word))
        return;
    quota_grant grant = quota_lookup(addr_word, mac);
    {
        tree_write_guard lock;
        quota_assign(slot, grant);
    }
    id_assign(slot, grant);
    slot->ready.store(1, order::seq_cst);
}

// A new node for a client whose slot belongs to another address, filled
// outside the lock; none when memory runs out.
client_node* new_tree_client(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now,
                             quota_grant* grant)
{
    auto* fresh = static_cast<client_node*>(ks_kmalloc(sizeof(client_node), KS_GFP_ATOMIC));
    if (!fresh)
        return nullptr;
    ks_memset(fresh, 0, sizeof(*fresh));
    *grant = quota_lookup(addr_word, mac);
    client_record* r = &fresh->rec;
    r->ip.store(addr_word);
    record_init(&r->w, mac_word_from_bytes(mac), down, up, now);
    quota_assign_unpublished(r, *grant);
    r->ready.store(1);
    return fresh;
}

// The client's first counted upload, when its slot belongs to another
// address: a new tree node, counted but not tested against its quotas.
int tree_create(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    quota_grant grant;
    client_node* fresh = new_tree_client(addr_word, mac, down, up, now, &grant);
    if (!fresh)
        return -1;
    client_node* first;
    {
        tree_write_guard lock;
        first = zevezodir_insert(fresh);
        if (!first) {
            id_assign(&fresh->rec, grant);
            tree_index_add(fresh);
        }
    }
    if (first) {
        // Another processor created the node meanwhile: the packet is
        // charged to it instead of being lost.
        ks_kfree(fresh);
        count(&first->rec, mac, down, up, now);
    }
    return 0;
}

}  // namespace

int client_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    client_record* slot = slot_of(addr_word);
    if (mac && slot->ip.load(order::acquire) == 0)
        claim_slot(slot, addr_word, mac);
    if (client_record* r = client_find(addr_word)) {
        count(r, mac, down, up, now);
        return 0;
    }
    // No record is ever created from download traffic.
    return mac ? tree_create(addr_word, mac, down, up, now) : 0;
}

// Charges one packet to the LAN client that sent or receives it.
static void account(const ks_packet* pkt)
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
