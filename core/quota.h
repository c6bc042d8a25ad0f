// Quota assignment, the over-quota check and the release of idle clients.
#pragma once

#include "core/client_store.h"

namespace bw {

constexpr ks_s64 kSweepInterval = 1200;  // seconds between release sweeps
constexpr ks_s64 kIdleLimit = 1200;      // seconds idle before a release

// Differences of wall-clock times, in signed 64 bits, wrapping rather than
// overflowing on absurd clock values.
inline ks_s64 seconds_between(ks_s64 earlier, ks_s64 later)
{
    return static_cast<ks_s64>(static_cast<ks_u64>(later) - static_cast<ks_u64>(earlier));
}

// What a new record takes from the rule that covers its client.  Inside an
// RCU read side.
struct quota_grant {
    ks_u64 down_limit;
    ks_u64 up_limit;
    bool matched;  // a rule covers the client: the record takes an id
};
quota_grant quota_lookup(ks_u32 addr_word, const ks_u8* mac);

// Gives a new record the quotas of the rule that matched, if any: a slot
// with zevezodir_seqlock held for writing, a node before it is published.
void quota_assign(client_record* r, const quota_grant& g);
void quota_assign_unpublished(client_record* r, const quota_grant& g);
// Gives a new record the next id when a rule matched.  A tree node takes it
// only once it is in the tree, so that ids run without gaps.
void id_assign(client_record* r, const quota_grant& g);

// Whether one of the totals is past its quota: strict comparisons, upload
// first.
[[gnu::always_inline]] inline bool past_quota(const client_record* r, ks_u64 up_total, ks_u64 down_total)
{
    ks_u64 up_limit = record_limit(&r->w, direction::up);
    if (up_limit && up_total > up_limit)
        return true;
    ks_u64 down_limit = record_limit(&r->w, direction::down);
    return down_limit && down_total > down_limit;
}

// Whether the record's counters, as they stand, are past one of its quotas.
// The loads are sequentially consistent, so that a slot's claimer sees the
// bytes of every packet that found the slot not yet ready (client_store.h).
inline bool past_quota_now(const client_record* r)
{
    return past_quota(r, record_bytes(&r->w, direction::up), record_bytes(&r->w, direction::down));
}

// The crossing, once the packet path found a counter past its quota: takes
// zevezodir_seqlock and checks again there, where no reset or release of
// the record can come between the mark and its event.
void quota_cross(client_record* r);
// Marks the record and sends one over-quota event the first time a counter
// passes its quota; does nothing while it is marked.  Caller holds
// zevezodir_seqlock for writing.
void quota_check_locked(client_record* r);

// Runs the release sweep, claimed by the processor that moves check_time
// from `last`; one processor at a time.
void release_sweep(ks_s64 last, ks_s64 now);

// Whether a sweep is due at `now`, the last having run at `last`: 1200
// seconds later, or at once when the clock went back.  Tested on every
// packet, so inline; the sweep itself out of line.
inline bool sweep_due(ks_s64 last, ks_s64 now)
{
    ks_s64 since = seconds_between(last, now);
    return since < 0 || since >= kSweepInterval;
}

// sweep_due on the low 32 bits of the last sweep's time: the same answer
// whenever the clock has moved less than 68 years either way since then; a
// clock that moved further finds a sweep due at most 20 minutes late.  A
// packet that finds it true tests the whole time.
inline bool sweep_may_be_due(ks_u32 last_low, ks_s64 now)
{
    auto since = static_cast<int>(static_cast<ks_u32>(now) - last_low);
    return since < 0 || since >= kSweepInterval;
}

// Whether the sweep may be due at the clock's copy (zevezodir_seconds):
// set again with every new copy and whenever the sweep's time moves, so
// that a hook counting at the copy tests one byte where it would compare
// times.  At worst a tick late or early: a packet that finds it set tests
// the whole time.
extern atomic<ks_u8> sweep_hint;
void sweep_hint_update();

// Clears the mark of a marked record idle at `now`, with a release event.
// Caller holds zevezodir_seqlock for writing.
void release_if_idle(client_record* r, ks_s64 now);

// Clears the mark of a marked record and sends its release event.  Caller
// holds zevezodir_seqlock for writing.
void release_mark(client_record* r);

}  // namespace bw
