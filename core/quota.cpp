#include "core/quota.h"

#include "control/events.h"
#include "control/protocol.h"
#include "core/rules.h"

namespace bw {

quota_grant quota_lookup(ks_u32 addr_word, const ks_u8* mac)
{
    const bw_rule* rule = bw_list_find(addr_word, mac);
    if (!rule)
        return {0, 0, false};
    return {rule->down_limit, rule->up_limit, true};
}

void quota_assign(client_record* r, const quota_grant& g)
{
    if (!g.matched)
        return;
    r->down_limit.store(g.down_limit);
    r->up_limit.store(g.up_limit);
}

void id_assign(client_record* r, const quota_grant& g)
{
    if (g.matched)
        r->id.store(global_id.fetch_add(kIdStep));
}

namespace {

// A counter past its quota; strict comparisons, upload first.
bool past_quota(const client_record* r)
{
    // Sequentially consistent, so that a slot's check sees the bytes of every
    // packet that found the slot not yet ready (see client_store.h).
    ks_u64 up_limit = r->up_limit.load();
    ks_u64 down_limit = r->down_limit.load();
    return (up_limit && r->up_bytes.load(order::seq_cst) > up_limit) ||
           (down_limit && r->down_bytes.load(order::seq_cst) > down_limit);
}

void release_sweep(ks_s64 now)
{
    tree_write_guard lock;
    for_every_record([now](client_record* r) { release_if_idle(r, now); });
}

}  // namespace

void quota_check(client_record* r)
{
    if (r->over_quota.load(order::seq_cst) || !past_quota(r))
        return;
    // The crossing: marked and reported under the lock, where a reset or a
    // release of the same record cannot come between the two.
    tree_write_guard lock;
    quota_check_locked(r);
}

void quota_check_locked(client_record* r)
{
    assert_tree_write_locked();
    // Tested again under the lock: a reset may have zeroed the counters or
    // another processor marked the record since the caller looked.
    if (r->over_quota.load() || !past_quota(r))
        return;
    send_record_event(r, BW_NL_EVT_OVER_QUOTA);
    r->over_quota.store(1, order::seq_cst);
}

void release_mark(client_record* r)
{
    assert_tree_write_locked();
    if (!r->over_quota.load())
        return;
    r->over_quota.store(0, order::seq_cst);
    send_record_event(r, BW_NL_EVT_RELEASE);
}

void release_if_idle(client_record* r, ks_s64 now)
{
    if (!r->over_quota.load())
        return;
    ks_s64 idle = seconds_between(r->last_seen.load(), now);
    if (idle >= 0 && idle <= kIdleLimit)
        return;
    release_mark(r);
}

void release_sweep_if_due(ks_s64 now)
{
    ks_s64 last = check_time.load();
    ks_s64 since = seconds_between(last, now);
    if (since >= 0 && since < kSweepInterval)
        return;
    // The processor that moves check_time runs the sweep; the others see it
    // no longer due.
    if (check_time.compare_exchange(last, now))
        release_sweep(now);
}

}  // namespace bw
