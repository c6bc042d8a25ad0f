// IPv6 counting per device: the devices seen over IPv6, keyed by their
// link-layer address, each charging one record (the IPv4 record with its
// MAC, else a device record of its own), and the IPv6 addresses learned
// from their uploads, through which downloads find them.
//
// Both tables have fixed sizes, so that the packet path never allocates:
//
// - Devices.  Open addressing by MAC; an entry, once used, keeps its MAC
//   until all state is cleared, so a lock-free reader that probes up to the
//   first unused entry finds every device published before it looked.
//   Entries are filled and published (`used`, release) with
//   zevezodir_seqlock held for writing; `target` may be moved once to the
//   IPv4 record with the device's MAC when one turns up later.
// - Addresses.  Open addressing by address within a window of
//   kAddressWindow entries.  An entry's words change only with
//   zevezodir_seqlock held for writing, bracketed by the entry's sequence
//   count; readers retry while it is odd or moved.  An upload refreshes its
//   entry's `seen` with one store.  An entry not refreshed for
//   BW_IPV6_ADDRESS_IDLE seconds no longer answers and may be reused; a full
//   window gives way to its least recently seen entry.
#pragma once

#include "core/client_store.h"
#include "uapi/bandwidth.h"

namespace bw {

constexpr int kAddresses = BW_IPV6_ADDRESSES;
constexpr int kAddressWindow = 8;
constexpr int kAddressIdle = BW_IPV6_ADDRESS_IDLE;
constexpr int kRelinkInterval = 60;

struct device_entry {
    atomic<ks_u8> used;                 // published: the words below are in place
    atomic<ks_u32> mac_lo, mac_hi;      // the mac_word, fixed once used
    rcu_pointer<client_record> target;  // the record its bytes go to
    atomic<ks_u32> link_tried;          // low word of the wall seconds of the last search
    // The IPv6 part of what target counted, while target is not the
    // device's own record (whose bytes are all IPv6).
    record_wide share;
};

extern device_entry devices[kDevices];

struct learned_address {
    atomic<ks_u32> seq;  // odd while a writer changes key and device
    atomic<ks_u32> key[4];
    atomic<ks_u32> device;  // index in devices + 1; 0: empty
    atomic<ks_u32> seen;    // low word of the wall seconds of its latest upload
};

extern learned_address addresses[kAddresses];

// 1 while IPv6 is counted: the IPv6 hook's active flag.
extern atomic<ks_u8> ipv6_on;
// The LAN's interface index; 0 while IPv6 is not counted.  Also the
// platform's zevezodir_ipv6_lan (module/module.h), by which the kernel's
// glue tells an upload from a download before it calls the module.
extern atomic<ks_u32> ipv6_lan asm("zevezodir_ipv6_lan");
static_assert(sizeof(atomic<ks_u32>) == sizeof(ks_u32), "zevezodir_ipv6_lan is a plain word to C");
// IPv6 bytes that reached no device: down, to an address not learned; up,
// from no known device (no Ethernet source, or the device table full).
extern record_wide ipv6_unattributed;
extern atomic<ks_u32> device_count;

inline client_record* own_record(const device_entry* d) { return &device_records[d - devices].rec; }

// ---- the packet path's lookups: inline, no call, no lock ---------------------

inline ks_u32 device_mix(ks_u32 h) { return h * 2654435769u; }

inline ks_u32 device_bucket(ks_u64 mac_word)
{
    return device_mix(static_cast<ks_u32>(mac_word) ^ device_mix(static_cast<ks_u32>(mac_word >> 32))) >> 24;
}
static_assert(kDevices == 1 << 8, "device_bucket yields 8 bits");

struct address_key {
    ks_u32 w[4];
};

inline address_key address_key_of(const ks_u8* addr)
{
    address_key k;
    ks_memcpy(k.w, addr, sizeof(k.w));
    return k;
}

// All four words folded before one multiplication: the interface
// identifier (the low two) varies between a LAN's addresses, the prefix
// between a device's after a prefix change; a window takes collisions.
inline ks_u32 address_bucket(const address_key& k)
{
    return device_mix(k.w[0] ^ k.w[1] ^ k.w[2] ^ k.w[3]) >> 22;
}
static_assert(kAddresses == 1 << 10, "address_bucket yields 10 bits");

inline bool address_live(ks_u32 seen, ks_s64 now)
{
    return static_cast<int>(static_cast<ks_u32>(now) - seen) <= kAddressIdle;
}

inline learned_address* address_window_entry(ks_u32 bucket, int i) { return &addresses[(bucket + i) % kAddresses]; }

// Where an address's entry was looked for: found (live), not found, or
// unsure, when an entry that held the key was being written meanwhile.
enum class address_lookup { found, none, unsure };

// Word i of the address at `addr` whose words `k` holds.  Where general
// registers are few (x86), read again from the packet for each entry
// compared (the caller makes `addr` opaque), rather than kept in four
// registers, which would make the hook save as many; where they are many
// (MIPS, whose unaligned word takes two loads) the copy's words are used.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool kAddressReread = true;
#else
constexpr bool kAddressReread = false;
#endif

[[gnu::always_inline]] inline ks_u32 address_word(const ks_u8* addr, const address_key& k, int i)
{
    if constexpr (!kAddressReread)
        return k.w[i];
    ks_u32 w;
    ks_memcpy(&w, addr + 4 * i, sizeof(w));
    return w;
}

// The entry of a live address (the 16 bytes at `addr`) in its window, with
// its device (index in devices + 1), without a retry: a key compared in
// place that differs is no answer whatever its sequence count says (an
// entry being rewritten from or to this address may be taken for either),
// so the count is checked only for an entry that holds it.
[[gnu::always_inline]] inline address_lookup address_entry_find(const ks_u8* addr, ks_s64 now,
                                                                learned_address** entry, ks_u32* device)
{
    const address_key k = address_key_of(addr);
    ks_u32 b = address_bucket(k);
    for (int i = 0; i < kAddressWindow; ++i) {
        learned_address* e = address_window_entry(b, i);
        if constexpr (kAddressReread)
            asm("" : "+r"(addr));
        ks_u32 s = e->seq.load(order::acquire);
        if (e->key[0].load() != address_word(addr, k, 0) || e->key[1].load() != address_word(addr, k, 1) ||
            e->key[2].load() != address_word(addr, k, 2) || e->key[3].load() != address_word(addr, k, 3))
            continue;
        ks_u32 holder = e->device.load();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if ((s & 1) || e->seq.load() != s) [[unlikely]]
            return address_lookup::unsure;
        if (holder && address_live(e->seen.load(), now)) {
            *entry = e;
            *device = holder;
            return address_lookup::found;
        }
    }
    return address_lookup::none;
}

// ---- the rest ---------------------------------------------------------------

// The device with the MAC, or none.  Lock-free.
device_entry* device_find(ks_u64 mac_word);

// The device with the MAC, made when there is none: linked to the IPv4
// record with its MAC if one exists, else to its own record, with the
// quotas and id of the MAC rule.  None when the table is full.  Inside an
// RCU read side, with zevezodir_seqlock not held; never sleeps.
device_entry* device_create(const ks_u8* mac, ks_s64 now);

// Whether a device with only its own record is due to look for an IPv4
// record again (device_relink).
inline bool device_relink_due(const device_entry* d, ks_s64 now)
{
    return static_cast<int>(static_cast<ks_u32>(now) - d->link_tried.load()) >= kRelinkInterval;
}

// Once a minute at most, while a device has only its own record: looks
// for an IPv4 record with its MAC and moves the device to it.  The bytes
// its own record counted stay there.
void device_relink(device_entry* d, ks_s64 now);

// The device whose bytes go to the record (by the record's MAC), or none.
// For an IPv4 record, with zevezodir_seqlock held or inside an RCU read side.
device_entry* device_charging(const client_record* r);

// The device of a learned address that uploaded within
// BW_IPV6_ADDRESS_IDLE seconds of `now`, or none.  Lock-free.
device_entry* address_find(const ks_u8* addr, ks_s64 now);

// Records that `addr` is the device's as of `now`: one store when it is
// already, otherwise an entry taken under zevezodir_seqlock.
void address_learn(const ks_u8* addr, device_entry* d, ks_s64 now);

// Forgets every device and address and zeroes the unattributed counters,
// once all state is being cleared and no hook is left in the tables.
void device_store_clear();

// Zeroes every device's IPv6 share (the reset command).  Caller holds
// zevezodir_seqlock for writing.
void device_shares_reset();

// How many addresses answer at `now` (for the tests).
ks_u32 addresses_live(ks_s64 now);

// One learned address as it was at one moment.
struct address_view {
    ks_u8 addr[16];
    device_entry* device;
    ks_u32 idle;  // seconds since its latest upload
};

// The address in entry `index` (below BW_IPV6_ADDRESSES) of the table, when
// it answers at `now`: address, device and last upload read as one
// consistent copy, again while a writer changes the entry.  Lock-free.
bool address_at(ks_u32 index, ks_s64 now, address_view* out);

inline ks_u64 device_mac(const device_entry* d)
{
    return static_cast<ks_u64>(d->mac_hi.load()) << 32 | d->mac_lo.load();
}

}  // namespace bw
