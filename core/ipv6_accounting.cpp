#include "core/ipv6_accounting.h"

#include "core/accounting.h"
#include "core/device_store.h"
#include "core/quota.h"

namespace bw {

namespace {

constexpr unsigned kAccept = KS_NF_ACCEPT;
constexpr unsigned kIpv6Header = 40;
constexpr unsigned kSourceOffset = 8;
constexpr unsigned kDestinationOffset = 24;

// Adds to one counter, folding where the 32-bit form asks for it; the
// counter's total after the addition.
ks_u64 add(record_wide* w, direction dir, ks_u32 len)
{
    bool fast = true;
    ks_u64 total = record_add(w, dir, len, &fast);
    if (fast) [[likely]]
        return total;
    record_fold_due(w);
    return record_bytes(w, dir);
}

// Counts the packet into the device's record and runs the quota check, as
// the IPv4 path does; the record keeps its link-layer address.
unsigned charge(device_entry* d, direction dir, ks_u32 len, ks_s64 now)
{
    client_record* r = d->target.dereference();
    if (r != own_record(d))
        add(&d->share, dir, len);
    ks_u64 total = add(&r->w, dir, len);
    record_seen(&r->w, now, 0);
    if (!r->ready.load(order::seq_cst) || r->over_quota.load(order::seq_cst))
        return kAccept;
    ks_u64 up = dir == direction::up ? total : record_bytes(&r->w, direction::up);
    ks_u64 down = dir == direction::down ? total : record_bytes(&r->w, direction::down);
    if (past_quota(r, up, down)) [[unlikely]]
        quota_cross(r);
    return kAccept;
}

unsigned unattributed(direction dir, ks_u32 len)
{
    add(&ipv6_unattributed, dir, len);
    return kAccept;
}

unsigned upload(const ks_u8* network, ks_u32 len, const ks_u8* link_source, ks_s64 now)
{
    ks_u64 mac_word = link_source ? mac_word_from_bytes(link_source) : 0;
    if (!mac_word)
        return unattributed(direction::up, len);
    device_entry* d = device_find(mac_word);
    if (!d) [[unlikely]]
        d = device_create(link_source, now);
    if (!d)
        return unattributed(direction::up, len);
    address_learn(network + kSourceOffset, d, now);
    if (d->target.dereference() == own_record(d)) [[unlikely]]
        device_relink(d, now);
    return charge(d, direction::up, len, now);
}

unsigned download(const ks_u8* network, ks_u32 len, ks_s64 now)
{
    device_entry* d = address_find(network + kDestinationOffset, now);
    if (!d)
        return unattributed(direction::down, len);
    return charge(d, direction::down, len, now);
}

}  // namespace

// Inside the platform's RCU read side; called only while ipv6_on is set.
// hook_active is tested here too, so that a clear of all state, which
// waits for a grace period after clearing it, finds no IPv6 packet left in
// the tables either.
unsigned int in6_func(const ks_u8* network, unsigned int linear, unsigned int len, const ks_u8* link_source,
                      ks_s64 now, unsigned int segment_headers, int in_ifindex, int out_ifindex)
{
    if (!hook_active.load(order::acquire) || linear < kIpv6Header)
        return kAccept;
    if (segment_headers && wire_length.load())
        len += segment_headers;
    ks_s64 last = static_cast<ks_s64>(check_time.load());
    if (sweep_due(last, now)) [[unlikely]]
        release_sweep(last, now);
    int lan = static_cast<int>(ipv6_lan.load());
    if (!lan)
        return kAccept;  // turned off meanwhile
    if (in_ifindex == lan)
        return upload(network, len, link_source, now);
    if (out_ifindex == lan)
        return download(network, len, now);
    return kAccept;
}

ks_nf_dev_hook_ops nfhos6 = {in6_func, KS_NFPROTO_IPV6, KS_NF_INET_FORWARD, KS_NF_IP_PRI_LAST, &ipv6_on, nullptr};

}  // namespace bw
