#include "core/ipv6_accounting.h"

#include "core/accounting.h"
#include "core/device_store.h"
#include "core/quota.h"
#include "module/module.h"

namespace bw {

namespace {

constexpr unsigned kAccept = KS_NF_ACCEPT;
constexpr unsigned kIpv6Header = 40;
constexpr unsigned kSourceOffset = 8;
constexpr unsigned kDestinationOffset = 24;

// The packet path is written as the IPv4 one is (core/accounting.cpp): the
// lookups and the charge inline, without a call; whatever needs a lock or
// a search (a new device, a new or moved address, a fold, a quota
// crossing) is a slow path out of line, the packet's last step, so that
// the common packet saves no register.  The slow paths are flattened: a
// header's inline helper left out of line in them would be a copy that
// the kernel's link discards while its function-tracing record still
// names it.

[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned unattributed(direction dir, ks_u32 len)
{
    bool fast = true;
    record_add_only(&ipv6_unattributed, dir, len, &fast);
    if (!fast)
        record_fold_due(&ipv6_unattributed);
    return kAccept;
}

// The rest of a charge whose record needs a locked write (a fold of the
// 32-bit form's delta, the high word of the time): the bytes are in the
// record and the share already.  Rare enough that the crossing's own test,
// under the lock, decides.
[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned charge_slow(device_entry* d, client_record* r, ks_s64 now)
{
    record_fold_due(&d->share);
    record_fold_due(&r->w);
    record_seen(&r->w, now, 0);
    if (quota_tested(r))
        quota_cross(r);
    return kAccept;
}

[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned cross(client_record* r)
{
    quota_cross(r);
    return kAccept;
}

// Counts the packet into the device's record (and into its IPv6 share when
// that is an IPv4 record) and runs the quota check where the record's quota
// gate lets it, as the IPv4 path does.
template <direction dir>
[[gnu::always_inline]] inline unsigned charge(device_entry* d, client_record* r, client_record* own, ks_u32 len,
                                              ks_s64 now)
{
    bool fast = true;
    if (r != own)
        record_add_only(&d->share, dir, len, &fast);
    record_added added = record_add(&r->w, dir, len, &fast);
    if (!fast || !record_seen_fast(&r->w, now, 0)) [[unlikely]]
        return charge_slow(d, r, now);
    if (!quota_tested(r)) [[likely]]
        return kAccept;
    if (record_may_pass(&r->w, dir, added)) [[unlikely]]
        return cross(r);
    return kAccept;
}

// An upload whose source address was not found live for the device of its
// Ethernet source, or whose device is due to look for its IPv4 record: the
// device found or made, the address taken, the record looked for, then
// charged.
[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned upload_slow(const ks_u8* network, ks_u32 len,
                                                                 const ks_u8* link_source, ks_s64 now)
{
    ks_u64 mac_word = link_source ? mac_word_from_bytes(link_source) : 0;
    if (!mac_word)
        return unattributed(direction::up, len);
    device_entry* d = device_find(mac_word);
    if (!d)
        d = device_create(link_source, now);
    if (!d)
        return unattributed(direction::up, len);
    address_learn(network + kSourceOffset, d, now);
    client_record* own = own_record(d);
    if (d->target.dereference() == own)
        device_relink(d, now);
    return charge<direction::up>(d, d->target.dereference(), own, len, now);
}

// An upload: its device through its source address's entry, when that
// holds the device of the frame's Ethernet source (the common packet: no
// search by MAC), its entry refreshed (a store only when the second moved),
// its record charged.  Anything else goes the slow way.
[[gnu::always_inline]] inline unsigned upload(const ks_u8* network, ks_u32 len, const ks_u8* link_source, ks_s64 now)
{
    if (!link_source) [[unlikely]]
        return unattributed(direction::up, len);
    learned_address* e;
    ks_u32 holder;
    if (address_entry_find(network + kSourceOffset, now, &e, &holder) != address_lookup::found) [[unlikely]]
        return upload_slow(network, len, link_source, now);
    ks_u32 at = holder - 1;
    device_entry* d = &devices[at];
    ks_u64 mac_word = mac_word_from_bytes(link_source);
    if (d->mac_lo.load() != static_cast<ks_u32>(mac_word) || d->mac_hi.load() != static_cast<ks_u32>(mac_word >> 32))
        [[unlikely]]
        return upload_slow(network, len, link_source, now);
    client_record* own = &device_records[at].rec;
    client_record* r = d->target.dereference();
    if (r == own && device_relink_due(d, now)) [[unlikely]]
        return upload_slow(network, len, link_source, now);
    if (e->seen.load() != static_cast<ks_u32>(now))
        e->seen.store(static_cast<ks_u32>(now));
    return charge<direction::up>(d, r, own, len, now);
}

template <direction dir>
[[gnu::always_inline]] inline unsigned charge_device(ks_u32 at, ks_u32 len, ks_s64 now)
{
    device_entry* d = &devices[at];
    return charge<dir>(d, d->target.dereference(), &device_records[at].rec, len, now);
}

// A download that found its address's entry being written: looked up again
// until the entry is still.
[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned download_slow(const ks_u8* network, ks_u32 len, ks_s64 now)
{
    device_entry* d = address_find(network + kDestinationOffset, now);
    if (!d)
        return unattributed(direction::down, len);
    return charge_device<direction::down>(static_cast<ks_u32>(d - devices), len, now);
}

// A download: its device through the destination address, if learned.
[[gnu::always_inline]] inline unsigned download(const ks_u8* network, ks_u32 len, ks_s64 now)
{
    learned_address* e;
    ks_u32 holder;
    address_lookup found = address_entry_find(network + kDestinationOffset, now, &e, &holder);
    if (found == address_lookup::none) [[unlikely]]
        return unattributed(direction::down, len);
    if (found == address_lookup::unsure) [[unlikely]]
        return download_slow(network, len, now);
    return charge_device<direction::down>(holder - 1, len, now);
}

// The tests every packet passes first: hook_active, so that a clear of all
// state, which waits for a grace period after clearing it, finds no IPv6
// packet left in the tables either; a header in the linear part.
[[gnu::always_inline]] inline bool admitted(unsigned linear)
{
    return hook_active.load(order::acquire) && linear >= kIpv6Header;
}

// The release sweep falls due once in 1200 seconds: tested on the time's
// low word, as the IPv4 path does; the packet that finds it may be due
// runs it first, then goes the slow way.
[[gnu::always_inline]] inline bool sweep_maybe(ks_s64 now) { return sweep_may_be_due(check_time.low(), now); }

void sweep(ks_s64 now)
{
    ks_s64 last = static_cast<ks_s64>(check_time.load());
    if (sweep_due(last, now))
        release_sweep(last, now);
}

[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned sweep_and_upload(const ks_u8* network, ks_u32 len,
                                                                      const ks_u8* link_source, ks_s64 now)
{
    sweep(now);
    return upload_slow(network, len, link_source, now);
}

[[gnu::cold, gnu::noinline, gnu::flatten]] unsigned sweep_and_download(const ks_u8* network, ks_u32 len, ks_s64 now)
{
    sweep(now);
    return download(network, len, now);
}

}  // namespace

// Inside the platform's RCU read side; called only while ipv6_on is set.
extern "C" [[gnu::no_instrument_function]] unsigned int zevezodir_forward6(const ks_u8* network, unsigned int linear,
                                                                         unsigned int len, const ks_u8* link_source,
                                                                         ks_s64 now, unsigned int segment_headers,
                                                                         int in_ifindex, int out_ifindex)
{
    if (!admitted(linear))
        return kAccept;
    if (sweep_maybe(now))
        sweep(now);
    if (segment_headers && wire_length.load())
        len += segment_headers;
    int lan = static_cast<int>(ipv6_lan.load());
    if (!lan)
        return kAccept;  // turned off meanwhile
    if (in_ifindex == lan)
        return upload(network, len, link_source, now);
    if (out_ifindex == lan)
        return download(network, len, now);
    return kAccept;
}

extern "C" [[gnu::no_instrument_function]] unsigned int zevezodir_upload6(const ks_u8* network, unsigned int linear,
                                                                        unsigned int len, const ks_u8* link_source)
{
    ks_s64 now = zevezodir_seconds_read();
    if (!admitted(linear))
        return kAccept;
    if (!sweep_hint.holds(0)) [[unlikely]]
        return sweep_and_upload(network, len, link_source, now);
    return upload(network, len, link_source, now);
}

extern "C" [[gnu::no_instrument_function]] unsigned int zevezodir_download6(const ks_u8* network, unsigned int linear,
                                                                          unsigned int len)
{
    ks_s64 now = zevezodir_seconds_read();
    if (!admitted(linear))
        return kAccept;
    if (!sweep_hint.holds(0)) [[unlikely]]
        return sweep_and_download(network, len, now);
    return download(network, len, now);
}

ks_nf_dev_hook_ops nfhos6 = {zevezodir_forward6, KS_NFPROTO_IPV6, KS_NF_INET_FORWARD, KS_NF_IP_PRI_LAST, &ipv6_on,
                             nullptr};

}  // namespace bw
