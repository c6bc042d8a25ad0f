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

void quota_check(client_record* r)
{
    if (r->over_quota.load(order::seq_cst))
        return;
    // Sequentially consistent, so that a slot's check sees the bytes of every
    // packet that found the slot not yet ready (see client_store.h).
    ks_u64 up_limit = r->up_limit.load();
    ks_u64 down_limit = r->down_limit.load();
    bool over = (up_limit && r->up_bytes.load(order::seq_cst) > up_limit) ||
                (down_limit && r->down_bytes.load(order::seq_cst) > down_limit);
    if (!over)
        return;
    ks_u8 unmarked = 0;
    if (r->over_quota.compare_exchange(unmarked, 1))
        send_record_event(r, BW_NL_EVT_OVER_QUOTA);
}

void release_if_idle(client_record* r, ks_s64 now)
{
    if (!r->over_quota.load())
        return;
    ks_s64 idle = seconds_between(r->last_seen.load(), now);
    if (idle >= 0 && idle <= kIdleLimit)
        return;
    ks_u8 marked = 1;
    if (r->over_quota.compare_exchange(marked, 0))
        send_record_event(r, BW_NL_EVT_RELEASE);
}

static void release_sweep(ks_s64 now)
{
    for_each_tree_record([now](client_record* r) { release_if_idle(r, now); });
    for (client_slot& s : speed)
        release_if_idle(&s.rec, now);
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
