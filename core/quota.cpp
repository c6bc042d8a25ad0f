#include "core/quota.h"

#include "core/events.h"
#include "module/module.h"
#include "uapi/bandwidth.h"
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
    if (g.matched)
        client_set_limits(r, g.down_limit, g.up_limit);
}

void quota_assign_unpublished(client_record* r, const quota_grant& g)
{
    if (g.matched)
        client_set_limits_unpublished(r, g.down_limit, g.up_limit);
}

void id_assign(client_record* r, const quota_grant& g)
{
    if (g.matched)
        r->id.store(global_id.fetch_add(kIdStep));
}

void quota_cross(client_record* r)
{
    tree_write_guard lock;
    quota_check_locked(r);
}

void quota_check_locked(client_record* r)
{
    assert_tree_write_locked();
    // Tested again under the lock: a reset may have zeroed the counters or
    // another processor marked the record since the caller looked.
    if (r->over_quota.load() || !past_quota_now(r))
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
    ks_s64 idle = seconds_between(record_last_seen(&r->w), now);
    if (idle >= 0 && idle <= kIdleLimit)
        return;
    release_mark(r);
}

void release_sweep(ks_s64 last, ks_s64 now)
{
    // The processor that moves check_time runs the sweep, under the lock;
    // the others find it moved and go on counting.
    tree_write_guard lock;
    if (static_cast<ks_s64>(check_time.load()) != last)
        return;
    check_time.store(static_cast<ks_u64>(now));
    sweep_hint_update();
    for_every_record([now](client_record* r) { release_if_idle(r, now); });
}

atomic<ks_u8> sweep_hint;

void sweep_hint_update() { sweep_hint.store(sweep_may_be_due(check_time.low(), zevezodir_seconds_read())); }

}  // namespace bw

extern "C" void zevezodir_clock_set(ks_s64 seconds)
{
    zevezodir_seconds_write(seconds);
    bw::sweep_hint_update();
}
