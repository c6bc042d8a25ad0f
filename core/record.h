// The 64-bit state of a client record (its byte counters, quotas, last-seen
// time and link-layer address) and the only code that touches it; the lock
// that its rare writes take.
//
// Where the processor has 8-byte atomics, each is one atomic word.  Where it
// has not (32-bit MIPS routers), every 8-byte atomic would be a call into the
// kernel's generic atomic64, a hashed spin lock with interrupts off, several
// times per packet.  There the state is kept in 32-bit words that a packet
// updates with no lock at all:
//
// - a byte counter is a 64-bit base and a 32-bit atomic delta: a packet adds
//   to the delta; a packet whose addition leaves the delta past 2^31 folds
//   it into the base (every 2 GiB of one client's traffic, and long before
//   the delta could wrap, whatever many processors add at once);
// - the last-seen time's low word is stored by every packet, its high word
//   (which changes once in 136 years) with the base words;
// - the link-layer address is two words, changed only when it changes.
//
// The base words, the high words and the quotas change only with
// zevezodir_seqlock held for writing (a rare fold or a changed address on the
// packet path; commands, reset requests and the sweep hold it anyway), so
// they have one writer at a time, which brackets each change with the
// record's sequence count; lock-free readers take a consistent copy by
// retrying while the count is odd or has moved.  A record not yet published
// is written freely by its one creator.
//
// BW_NO_ATOMIC64 builds the 32-bit form on any processor, so that the host
// platform's tests and benchmarks run it too.
#pragma once

#include "core/atomic.h"
#include "module/kernel_services.h"

#if __GCC_ATOMIC_LLONG_LOCK_FREE < 2 || defined(BW_NO_ATOMIC64)
#define BW_RECORD_SPLIT 1
#else
#define BW_RECORD_SPLIT 0
#endif

namespace bw {

// ---- the store's lock ---------------------------------------------------------
// `zevezodir_seqlock`: despite its name a reader/writer spin lock, always
// taken with bottom halves off.  It guards the overflow tree's shape and the
// rarely written words of every record (below), and it makes every change of
// an over-quota mark, slot or node, one step with the event that reports it
// (see client_store.h).
//
// Taken only through the guards below, so that every lock is released on
// every path; functions that need it held say so with the assertion, which
// the host platform checks on every call.

inline ks_rwlock* const zevezodir_seqlock = &ks_module_rwlock;

class tree_write_guard {
public:
    tree_write_guard() { ks_write_lock_bh(zevezodir_seqlock); }
    ~tree_write_guard() { ks_write_unlock_bh(zevezodir_seqlock); }
    tree_write_guard(const tree_write_guard&) = delete;
    tree_write_guard& operator=(const tree_write_guard&) = delete;
};

class tree_read_guard {
public:
    tree_read_guard() { ks_read_lock_bh(zevezodir_seqlock); }
    ~tree_read_guard() { ks_read_unlock_bh(zevezodir_seqlock); }
    tree_read_guard(const tree_read_guard&) = delete;
    tree_read_guard& operator=(const tree_read_guard&) = delete;
};

inline void assert_tree_write_locked() { ks_lockdep_assert_held_write(zevezodir_seqlock); }

// ---- the record ---------------------------------------------------------------

#if BW_RECORD_SPLIT

// A 64-bit value in two 32-bit words, changed only under the record's
// sequence count.
class split64 {
public:
    ks_u64 raw() const
    {
        return static_cast<ks_u64>(hi_.load()) << 32 | lo_.load();
    }
    void set_raw(ks_u64 v)
    {
        lo_.store(static_cast<ks_u32>(v));
        hi_.store(static_cast<ks_u32>(v >> 32));
    }
    atomic<ks_u32>& lo() { return lo_; }
    const atomic<ks_u32>& lo() const { return lo_; }
    ks_u32 hi() const { return hi_.load(); }

private:
    atomic<ks_u32> lo_;
    atomic<ks_u32> hi_;
};

struct record_wide {
    atomic<ks_u32> seq;  // odd while a writer changes the words below
    split64 down_base, up_base;
    atomic<ks_u32> down_delta, up_delta;
    // The delta at which the counter's total passes its quota, for the base
    // and the quota as they stand (record_trip): set by every writer of
    // either, so that a packet tests its quotas on two 32-bit words.
    atomic<ks_u32> down_trip, up_trip;
    split64 last_seen;  // the low word is stored by packets, outside the count
    split64 mac;
    split64 down_limit, up_limit;
};

#else

struct record_wide {
    atomic<ks_u64> down_bytes;  // wraps modulo 2^64
    atomic<ks_u64> up_bytes;
    atomic<ks_s64> last_seen;   // wall-clock seconds of the latest counted packet
    atomic<ks_u64> mac;         // mac_word of the latest counted upload's source
    // The quotas as the packet tests them: the highest total within the
    // quota, ~0 for none, so that the test is one compare (0 in a record
    // never given quotas, whose quota gate stays shut).
    atomic<ks_u64> down_cap;
    atomic<ks_u64> up_cap;
    atomic<ks_u64> down_limit;  // bytes; 0 means no quota
    atomic<ks_u64> up_limit;
};

#endif

// A 64-bit value written with zevezodir_seqlock held for writing and read by
// anyone with no lock: a global such as the time of the last sweep.
class guarded64 {
public:
#if BW_RECORD_SPLIT
    ks_u64 load() const
    {
        for (;;) {
            ks_u32 s = seq_.load(order::acquire);
            if (s & 1)
                continue;
            ks_u64 v = v_.raw();
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (seq_.load() == s)
                return v;
        }
    }
    void store(ks_u64 v)
    {
        assert_tree_write_locked();
        seq_.store(seq_.load() + 1);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        v_.set_raw(v);
        seq_.store(seq_.load() + 1, order::release);
    }
    void init(ks_u64 v) { v_.set_raw(v); }
    // The low word alone: one atomic load, no sequence count.
    ks_u32 low() const { return v_.lo().load(); }

private:
    atomic<ks_u32> seq_;
    split64 v_;
#else
    ks_u64 load() const { return v_.load(); }
    void store(ks_u64 v)
    {
        assert_tree_write_locked();
        v_.store(v);
    }
    void init(ks_u64 v) { v_.store(v); }
    ks_u32 low() const { return static_cast<ks_u32>(v_.load()); }

private:
    atomic<ks_u64> v_;
#endif
};

enum class direction { down, up };

// Zeroes both counters and returns what they held, down then up, in one step
// with respect to every packet: none of its bytes is in both or in neither.
struct record_totals {
    ks_u64 down, up;
};

// ---- readers: lock-free, any context ----------------------------------------
//   ks_u64 record_bytes(const record_wide*, direction)
//   ks_u64 record_limit(const record_wide*, direction)
//   ks_s64 record_last_seen(const record_wide*)
//   ks_u64 record_mac(const record_wide*)
// ---- the packet path: no lock -------------------------------------------------
//   record_added record_add(record_wide*, direction, ks_u32 bytes, bool* fast):
//       the addition, and what a quota test of it needs; where the 32-bit
//       form's delta must be folded, clears *fast (the bytes are in)
//   void record_add_only(record_wide*, direction, ks_u32 bytes, bool* fast):
//       the addition alone, for a caller that tests no quota after it
//   bool record_may_pass(const record_wide*, direction, record_added): after
//       record_add in that direction, whether a total may be past its quota:
//       true whenever one is, but where a locked writer changes the record
//       meanwhile and tests it itself after the change (a fold, a restore);
//       the caller confirms it under the lock (quota_cross)
//   void record_seen(record_wide*, ks_s64 now, ks_u64 mac_word): counted at
//       `now`, sent from mac_word unless it is 0
//   bool record_seen_fast(record_wide*, ks_s64 now, ks_u64 mac_word): the
//       same as record_seen where no locked write is needed; false, having
//       changed nothing, where one is
//   void record_fold_due(record_wide*): the fold record_add left undone
//   Neither record_add nor record_seen_fast makes a call, so that the hook
//   makes none before its last step.
// ---- writers: zevezodir_seqlock held for writing ------------------------------
//   record_totals record_take(record_wide*)
//   void record_set_limits(record_wide*, ks_u64 down, ks_u64 up)
//   void record_set_last_seen(record_wide*, ks_s64 t)
//   void record_credit(record_wide*, direction, ks_u64 bytes): adds usage
//       given back by the manager, any amount
// ---- a record nobody else sees yet (a new node), or one being cleared -------
//   void record_init(record_wide*, ks_u64 mac_word, ks_u32 down, ks_u32 up, ks_s64 now)
//   void record_init_limits(record_wide*, ks_u64 down, ks_u64 up)
//   void record_clear(record_wide*)

#if BW_RECORD_SPLIT

// BW_FOLD_AT is for a test build only (the module's Kbuild sets it from the
// make variable of that name): it folds at that many bytes, so that a
// stress sees many folds, and counts the folds.
#ifdef BW_FOLD_AT
constexpr ks_u32 kFoldAt = BW_FOLD_AT;
extern atomic<ks_u32> record_folds;
#else
constexpr ks_u32 kFoldAt = 1u << 31;
#endif

// The slow paths, under zevezodir_seqlock.
void record_fold(record_wide* w, direction d);
void record_set_mac_locked(record_wide* w, ks_u64 mac_word);
void record_set_last_seen_locked(record_wide* w, ks_s64 t);

inline split64& base_of(record_wide* w, direction d) { return d == direction::up ? w->up_base : w->down_base; }
inline const split64& base_of(const record_wide* w, direction d)
{
    return d == direction::up ? w->up_base : w->down_base;
}
inline atomic<ks_u32>& delta_of(record_wide* w, direction d) { return d == direction::up ? w->up_delta : w->down_delta; }
inline const atomic<ks_u32>& delta_of(const record_wide* w, direction d)
{
    return d == direction::up ? w->up_delta : w->down_delta;
}

inline atomic<ks_u32>& trip_of(record_wide* w, direction d) { return d == direction::up ? w->up_trip : w->down_trip; }
inline const atomic<ks_u32>& trip_of(const record_wide* w, direction d)
{
    return d == direction::up ? w->up_trip : w->down_trip;
}

// The least delta that takes `base` past `limit` (0: none): 0 when the base
// is past it already, ~0 when no delta reaches it before its fold (deltas
// fold at 2^31 and never come near ~0) or there is no quota.
constexpr ks_u32 record_trip(ks_u64 base, ks_u64 limit)
{
    if (!limit)
        return ~0u;
    if (base > limit)
        return 0;
    ks_u64 room = limit - base;
    return room < ~0u ? static_cast<ks_u32>(room) + 1 : ~0u;
}

// After every change of a base or a quota, inside the writer's sequence
// count.  The fence pairs with the packet's in record_may_pass: a packet
// that read a trip from before the change added its bytes before the
// writer's own quota test after the change reads the counters.
inline void trips_update(record_wide* w)
{
    w->down_trip.store(record_trip(w->down_base.raw(), w->down_limit.raw()));
    w->up_trip.store(record_trip(w->up_base.raw(), w->up_limit.raw()));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// A consistent copy of what read() returns: retried while a writer is at work.
template <typename Read>
[[gnu::always_inline]] inline ks_u64 seq_read(const record_wide* w, Read read)
{
    for (;;) {
        ks_u32 s = w->seq.load(order::acquire);
        if (s & 1)
            continue;
        ks_u64 v = read();
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (w->seq.load() == s)
            return v;
    }
}

inline void seq_write_begin(record_wide* w)
{
    assert_tree_write_locked();
    w->seq.store(w->seq.load() + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

inline void seq_write_end(record_wide* w) { w->seq.store(w->seq.load() + 1, order::release); }

[[gnu::always_inline]] inline ks_u64 record_bytes(const record_wide* w, direction d)
{
    // Sequentially consistent, for the claimer's check (see client_store.h).
    return seq_read(w, [&] { return base_of(w, d).raw() + delta_of(w, d).load(order::seq_cst); });
}

inline ks_u64 record_limit(const record_wide* w, direction d)
{
    const split64& l = d == direction::up ? w->up_limit : w->down_limit;
    return seq_read(w, [&] { return l.raw(); });
}

inline ks_s64 record_last_seen(const record_wide* w)
{
    return static_cast<ks_s64>(seq_read(w, [&] { return w->last_seen.raw(); }));
}

inline ks_u64 record_mac(const record_wide* w)
{
    return seq_read(w, [&] { return w->mac.raw(); });
}

[[gnu::always_inline]] inline void record_seen(record_wide* w, ks_s64 now, ks_u64 mac_word)
{
    if (mac_word && w->mac.raw() != mac_word)
        record_set_mac_locked(w, mac_word);
    ks_u64 t = static_cast<ks_u64>(now);
    if (w->last_seen.hi() == static_cast<ks_u32>(t >> 32))
        w->last_seen.lo().store(static_cast<ks_u32>(t));
    else
        record_set_last_seen_locked(w, now);
}

// The counter's delta after the addition.
struct record_added {
    ks_u32 delta;
};

[[gnu::always_inline]] inline record_added record_add(record_wide* w, direction d, ks_u32 bytes, bool* fast)
{
    ks_u32 after = delta_of(w, d).fetch_add(bytes, order::seq_cst) + bytes;
    if (after >= kFoldAt) [[unlikely]]
        *fast = false;
    return {after};
}

[[gnu::always_inline]] inline void record_add_only(record_wide* w, direction d, ks_u32 bytes, bool* fast)
{
    record_add(w, d, bytes, fast);
}

// The deltas against their trips: no 64-bit value is read.  A trip read
// from before a fold, a restore or a new quota may be stale; that writer
// tests the record itself after its change, and the fence (with the one in
// trips_update) makes sure that its test sees this packet's bytes then.  A
// stale trip from before a take only sends the packet to the locked test.
[[gnu::always_inline]] inline bool record_may_pass(const record_wide* w, direction d, record_added a)
{
    direction o = d == direction::up ? direction::down : direction::up;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return a.delta >= trip_of(w, d).load() || delta_of(w, o).load() >= trip_of(w, o).load();
}

// Every packet that finds a delta past the fold point folds it (or waits
// for the fold), so that however long the first folder waits for the lock,
// the delta grows by at most a packet per processor.
inline void record_fold_due(record_wide* w)
{
    if (w->down_delta.load() >= kFoldAt)
        record_fold(w, direction::down);
    if (w->up_delta.load() >= kFoldAt)
        record_fold(w, direction::up);
}

[[gnu::always_inline]] inline bool record_seen_fast(record_wide* w, ks_s64 now, ks_u64 mac_word)
{
    ks_u64 t = static_cast<ks_u64>(now);
    // The address compared first: the same as the record's is the common
    // case.  A download's, none by construction, is not read at all.
    if (!(__builtin_constant_p(mac_word) && mac_word == 0)) {
        // Both halves in one test, where GCC would branch on each.
        ks_u32 differ = (w->mac.lo().load() ^ static_cast<ks_u32>(mac_word)) |
                        (w->mac.hi() ^ static_cast<ks_u32>(mac_word >> 32));
        if (differ && mac_word) [[unlikely]]
            return false;
    }
    if (w->last_seen.hi() != static_cast<ks_u32>(t >> 32)) [[unlikely]]
        return false;
    w->last_seen.lo().store(static_cast<ks_u32>(t));
    return true;
}

inline record_totals record_take(record_wide* w)
{
    seq_write_begin(w);
    record_totals t;
    t.down = w->down_base.raw() + w->down_delta.exchange(0);
    t.up = w->up_base.raw() + w->up_delta.exchange(0);
    w->down_base.set_raw(0);
    w->up_base.set_raw(0);
    trips_update(w);
    seq_write_end(w);
    return t;
}

inline void record_set_limits(record_wide* w, ks_u64 down, ks_u64 up)
{
    seq_write_begin(w);
    w->down_limit.set_raw(down);
    w->up_limit.set_raw(up);
    trips_update(w);
    seq_write_end(w);
}

inline void record_set_last_seen(record_wide* w, ks_s64 t)
{
    seq_write_begin(w);
    w->last_seen.set_raw(static_cast<ks_u64>(t));
    seq_write_end(w);
}

inline void record_credit(record_wide* w, direction d, ks_u64 bytes)
{
    seq_write_begin(w);
    split64& base = base_of(w, d);
    base.set_raw(base.raw() + bytes);
    trips_update(w);
    seq_write_end(w);
}

inline void record_init(record_wide* w, ks_u64 mac_word, ks_u32 down, ks_u32 up, ks_s64 now)
{
    w->down_delta.store(down);
    w->up_delta.store(up);
    w->mac.set_raw(mac_word);
    w->last_seen.set_raw(static_cast<ks_u64>(now));
}

inline void record_init_limits(record_wide* w, ks_u64 down, ks_u64 up)
{
    w->down_limit.set_raw(down);
    w->up_limit.set_raw(up);
    trips_update(w);
}

inline void record_clear(record_wide* w)
{
    w->down_base.set_raw(0);
    w->up_base.set_raw(0);
    w->down_delta.store(0);
    w->up_delta.store(0);
    w->last_seen.set_raw(0);
    w->mac.set_raw(0);
    w->down_limit.set_raw(0);
    w->up_limit.set_raw(0);
    trips_update(w);
    w->seq.store(0);
}

#else

inline atomic<ks_u64>& bytes_of(record_wide* w, direction d) { return d == direction::up ? w->up_bytes : w->down_bytes; }

inline ks_u64 record_bytes(const record_wide* w, direction d)
{
    // Sequentially consistent, for the claimer's check (see client_store.h).
    return (d == direction::up ? w->up_bytes : w->down_bytes).load(order::seq_cst);
}

inline atomic<ks_u64>& cap_of(record_wide* w, direction d) { return d == direction::up ? w->up_cap : w->down_cap; }
inline const atomic<ks_u64>& cap_of(const record_wide* w, direction d)
{
    return d == direction::up ? w->up_cap : w->down_cap;
}
constexpr ks_u64 record_cap(ks_u64 limit) { return limit ? limit : ~0ull; }

inline ks_u64 record_limit(const record_wide* w, direction d)
{
    return (d == direction::up ? w->up_limit : w->down_limit).load();
}

inline ks_s64 record_last_seen(const record_wide* w) { return w->last_seen.load(); }
inline ks_u64 record_mac(const record_wide* w) { return w->mac.load(); }

// The counter's total after the addition.
struct record_added {
    ks_u64 total;
};

[[gnu::always_inline]] inline record_added record_add(record_wide* w, direction d, ks_u32 bytes, bool*)
{
    // The sum kept apart from the addition: GCC would make the two one
    // add-and-fetch, whose sum is computed on every packet, where only a
    // record tested against its quotas uses it.
    ks_u64 before = bytes_of(w, d).fetch_add(bytes, order::seq_cst);
    asm("" : "+r"(before));
    return {before + bytes};
}

// The totals against the caps, each compared where it lies.
[[gnu::always_inline]] inline bool record_may_pass(const record_wide* w, direction d, record_added a)
{
    direction o = d == direction::up ? direction::down : direction::up;
    return cap_of(w, d).below(a.total) || cap_of(w, o).below(record_bytes(w, o));
}

[[gnu::always_inline]] inline void record_add_only(record_wide* w, direction d, ks_u32 bytes, bool*)
{
    bytes_of(w, d).fetch_add(bytes, order::seq_cst);
}

[[gnu::always_inline]] inline void record_seen(record_wide* w, ks_s64 now, ks_u64 mac_word)
{
    // The address compared first: the same as the record's is the common
    // case.  A download's, none by construction, is not read at all.
    // Nested, so that every inlined copy compares and branches once: as one
    // condition GCC may make the two tests flags and test them again.
    if (!(__builtin_constant_p(mac_word) && mac_word == 0) && !w->mac.holds(mac_word)) [[unlikely]] {
        asm("");
        if (mac_word)
            w->mac.store(mac_word);
    }
    w->last_seen.store(now);
}


inline void record_fold_due(record_wide*) {}

[[gnu::always_inline]] inline bool record_seen_fast(record_wide* w, ks_s64 now, ks_u64 mac_word)
{
    record_seen(w, now, mac_word);
    return true;
}

inline record_totals record_take(record_wide* w)
{
    assert_tree_write_locked();
    return {w->down_bytes.exchange(0), w->up_bytes.exchange(0)};
}

inline void record_init_limits(record_wide* w, ks_u64 down, ks_u64 up);

inline void record_set_limits(record_wide* w, ks_u64 down, ks_u64 up)
{
    assert_tree_write_locked();
    record_init_limits(w, down, up);  // the same words, with the lock held
}

inline void record_set_last_seen(record_wide* w, ks_s64 t)
{
    assert_tree_write_locked();
    w->last_seen.store(t);
}

inline void record_credit(record_wide* w, direction d, ks_u64 bytes)
{
    assert_tree_write_locked();
    bytes_of(w, d).fetch_add(bytes, order::seq_cst);
}

inline void record_init(record_wide* w, ks_u64 mac_word, ks_u32 down, ks_u32 up, ks_s64 now)
{
    w->down_bytes.store(down);
    w->up_bytes.store(up);
    w->mac.store(mac_word);
    w->last_seen.store(now);
}

inline void record_init_limits(record_wide* w, ks_u64 down, ks_u64 up)
{
    w->down_limit.store(down);
    w->up_limit.store(up);
    w->down_cap.store(record_cap(down));
    w->up_cap.store(record_cap(up));
}

inline void record_clear(record_wide* w)
{
    record_init(w, 0, 0, 0, 0);
    record_init_limits(w, 0, 0);
}

#endif

}  // namespace bw
