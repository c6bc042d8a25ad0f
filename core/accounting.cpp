#include "core/accounting.h"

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

void add_packet(client_record* r, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    if (up)
        r->up_bytes.fetch_add(up, order::seq_cst);
    if (down)
        r->down_bytes.fetch_add(down, order::seq_cst);
    if (mac && mac != kNoLinkLayer) {
        ks_u64 w = mac_word_from_bytes(mac);
        if (r->mac.load() != w)
            r->mac.store(w);
    }
    r->last_seen.store(now);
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
    r->down_bytes.store(down);
    r->up_bytes.store(up);
    r->mac.store(mac_word_from_bytes(mac));
    r->last_seen.store(now);
    quota_assign(r, *grant);
    return fresh;
}

int tree_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    {
        tree_write_guard lock;
        if (client_record* r = client_find(addr_word)) {
            add_packet(r, mac, down, up, now);
            quota_check_locked(r);
            return 0;
        }
    }
    if (!mac)
        return 0;

    quota_grant grant;
    client_node* fresh = new_tree_client(addr_word, mac, down, up, now, &grant);
    if (!fresh)
        return -1;
    tree_write_guard lock;
    if (client_node* first = zevezodir_insert(fresh)) {
        // Another processor created the node meanwhile: the packet is
        // charged to it instead of being lost.
        add_packet(&first->rec, mac, down, up, now);
        quota_check_locked(&first->rec);
        ks_kfree(fresh);
        return 0;
    }
    id_assign(&fresh->rec, grant);
    return 0;
}

}  // namespace

int client_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now)
{
    client_record* slot = slot_of(addr_word);
    ks_u32 owner = slot->ip.load(order::acquire);
    if (owner == 0) {
        if (!mac)
            return 0;  // no record is ever created from download traffic
        if (slot->ip.compare_exchange(owner, addr_word)) {
            quota_grant grant = quota_lookup(addr_word, mac);
            quota_assign(slot, grant);
            id_assign(slot, grant);
            slot->ready.store(1, order::seq_cst);
            owner = addr_word;
        }
    }
    if (owner != addr_word)
        return tree_update(addr_word, mac, down, up, now);

    add_packet(slot, mac, down, up, now);
    if (slot->ready.load(order::seq_cst))
        quota_check(slot);
    return 0;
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
