#include "core/rules.h"

#include "core/addr.h"

namespace bw {

namespace {

// An empty list's head links to itself.
bw_rule bw_list_head = {rcu_pointer<bw_rule>(&bw_list_head), 0, 0, 0, 0, nullptr, 0};

bool covers_by_mac(const bw_rule* r, const ks_u8* mac)
{
    return r->match_type == BW_MATCH_MAC && r->mac && ks_memcmp(r->mac, mac, kMacLen) == 0;
}

bool covers_by_ip(const bw_rule* r, ks_u32 a) { return r->match_type == BW_MATCH_IP && r->ip_start == a; }

bool covers_by_range(const bw_rule* r, ks_u32 a)
{
    return r->match_type == BW_MATCH_RANGE && r->ip_end != 0 && !(r->ip_end < a) &&
           !(a < r->ip_start);
}

// ip_end holds the netmask.
bool covers_by_subnet(const bw_rule* r, ks_u32 a)
{
    return r->match_type == BW_MATCH_SUBNET && (a & r->ip_end) == r->ip_start;
}

template <typename Covers>
const bw_rule* first_covering(Covers covers)
{
    const bw_rule* h = &bw_list_head;
    for (const bw_rule* r = h->next.dereference(); r != h; r = r->next.dereference())
        if (covers(r))
            return r;
    return nullptr;
}

}  // namespace

const bw_rule* bw_list_find(ks_u32 a, const ks_u8* m)
{
    if (const bw_rule* r = first_covering([&](const bw_rule* r) { return covers_by_mac(r, m); }))
        return r;
    if (const bw_rule* r = first_covering([&](const bw_rule* r) { return covers_by_ip(r, a); }))
        return r;
    if (const bw_rule* r = first_covering([&](const bw_rule* r) { return covers_by_range(r, a); }))
        return r;
    return first_covering([&](const bw_rule* r) { return covers_by_subnet(r, a); });
}

unsigned bw_list_count()
{
    unsigned n = 0;
    const bw_rule* h = &bw_list_head;
    for (const bw_rule* r = h->next.dereference(); r != h; r = r->next.dereference())
        ++n;
    return n;
}

void bw_list_add(bw_rule* rule)
{
    bw_rule* h = &bw_list_head;
    rule->next.assign(h->next.dereference());
    h->next.assign(rule);  // publishes the filled rule
}

bw_rule* bw_list_take_all()
{
    bw_rule* h = &bw_list_head;
    bw_rule* first = h->next.dereference();
    if (first == h)
        return nullptr;
    // Readers still in the old chain follow it to the head, where they stop.
    h->next.assign(h);
    return first;
}

void bw_list_free(bw_rule* chain)
{
    const bw_rule* h = &bw_list_head;
    while (chain && chain != h) {
        bw_rule* next = chain->next.dereference();
        if (chain->mac)
            ks_kfree(chain->mac);
        ks_kfree(chain);
        chain = next;
    }
}

void bw_list_distroy()
{
    bw_rule* chain = bw_list_take_all();
    if (!chain)
        return;
    ks_synchronize_rcu();
    bw_list_free(chain);
}

}  // namespace bw
