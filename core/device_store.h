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

namespace bw {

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

// 1 while IPv6 is counted: the IPv6 hook's active flag.
extern atomic<ks_u8> ipv6_on;
// The LAN's interface index; 0 while IPv6 is not counted.
extern atomic<ks_u32> ipv6_lan;
// IPv6 bytes that reached no device: down, to an address not learned; up,
// from no known device (no Ethernet source, or the device table full).
extern record_wide ipv6_unattributed;
extern atomic<ks_u32> device_count;

inline client_record* own_record(const device_entry* d) { return &device_records[d - devices].rec; }

// The device with the MAC, or none.  Lock-free.
device_entry* device_find(ks_u64 mac_word);

// The device with the MAC, made when there is none: linked to the IPv4
// record with its MAC if one exists, else to its own record, with the
// quotas and id of the MAC rule.  None when the table is full.  Inside an
// RCU read side, with zevezodir_seqlock not held; never sleeps.
device_entry* device_create(const ks_u8* mac, ks_s64 now);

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
