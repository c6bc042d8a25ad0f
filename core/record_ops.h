// Operations on one record for the manager's commands: read it, take its
// counters, give it usage back, give it the quotas of today's rules.  They
// are the only code outside the packet path that changes a record's
// counters or quotas, so that a change in how counters are stored changes
// this file and the packet path alone.
//
// Counters, quotas, times and addresses are reached through core/record.h.
//
// Locking: every operation that may change a mark runs with
// zevezodir_seqlock held for writing, for slots as for tree records, so
// that a mark change and its event form one step and the events of one
// record stay in the order of its mark changes.
#pragma once

#include "core/client_store.h"

namespace bw {

// One record as it was read, field by field, each field atomically.
struct record_snapshot {
    ks_u32 ip;
    ks_u64 mac;  // mac_word
    ks_u64 down_bytes;
    ks_u64 up_bytes;
    ks_u64 down_limit;
    ks_u64 up_limit;
    ks_s64 last_seen;
    ks_u32 id;
    ks_u8 over_quota;
};

// A tree record's caller holds zevezodir_seqlock; a slot is read lock-free.
record_snapshot record_read(const client_record* r);

// Exchanges both byte counters for 0, each in one atomic step, and clears
// the mark, sending a release event when it was set.  Returns the record
// with the bytes taken and the mark as it was.  Caller holds
// zevezodir_seqlock for writing.
record_snapshot record_take_counters(client_record* r);

// Gives back bytes taken by record_take_counters that could not be handed on, so
// that none is lost.
void record_give_back(client_record* r, ks_u64 down, ks_u64 up);

// Adds usage to the client's record, creating the record when the client
// has none, as its first upload would (slot, else tree; quotas and id from
// the rule that covers it; last_seen `now`), then runs the quota check.
// The caller has checked that the address lies in the subnet.  Process
// context (sleeps to allocate a tree node); 0 or -ENOMEM.
int record_restore(ks_u32 addr_word, const ks_u8* mac, ks_u64 down, ks_u64 up, ks_s64 now);

// The same for a device seen over IPv6 only, by its MAC: its device is made
// as its first IPv6 upload would make it, and the bytes go to the record it
// charges.  0, or -ENOMEM when the device table is full.
int record_restore_device(const ks_u8* mac, ks_u64 down, ks_u64 up, ks_s64 now);

// Adds IPv6 bytes given back with an IPv4 record's usage to the share of
// the device that charges it; while IPv6 is counted, a device with the
// record's MAC not seen yet is made for it.  Not inside an RCU read side.
void record_restore_share(ks_u32 addr_word, ks_u64 down6, ks_u64 up6, ks_s64 now);

// Gives the record the quotas of the rule that covers it now (none: no
// quota), keeping counters and id; releases a marked record that is over
// neither quota now, with a release event, and runs the quota check on an
// unmarked one.  Caller holds zevezodir_seqlock for writing.
void record_requota(client_record* r);

}  // namespace bw
