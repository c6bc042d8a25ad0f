#include "core/record_ops.h"

#include "core/client_store.h"
#include "core/device_store.h"
#include "core/quota.h"

namespace bw {

namespace {

// Under zevezodir_seqlock held for writing.
void add_usage(client_record* r, ks_u64 down, ks_u64 up)
{
    if (up)
        record_credit(&r->w, direction::up, up);
    if (down)
        record_credit(&r->w, direction::down, down);
}

void add_usage_share(device_entry* d, ks_u64 down, ks_u64 up)
{
    if (up)
        record_credit(&d->share, direction::up, up);
    if (down)
        record_credit(&d->share, direction::down, down);
}

quota_grant lookup(ks_u32 addr_word, ks_u64 mac_word)
{
    ks_u8 mac[kMacLen];
    mac_word_to_bytes(mac_word, mac);
    ks_rcu_read_lock();
    quota_grant g = quota_lookup(addr_word, mac);
    ks_rcu_read_unlock();
    return g;
}

}  // namespace

record_snapshot record_read(const client_record* r)
{
    record_snapshot s;
    s.ip = r->ip.load(order::acquire);
    s.mac = record_mac(&r->w);
    s.down_bytes = record_bytes(&r->w, direction::down);
    s.up_bytes = record_bytes(&r->w, direction::up);
    s.down_limit = record_limit(&r->w, direction::down);
    s.up_limit = record_limit(&r->w, direction::up);
    s.last_seen = record_last_seen(&r->w);
    s.id = r->id.load();
    s.over_quota = r->over_quota.load(order::seq_cst);
    return s;
}

record_snapshot record_take_counters(client_record* r)
{
    assert_tree_write_locked();
    record_snapshot s = record_read(r);
    record_totals t = record_take(&r->w);
    s.down_bytes = t.down;
    s.up_bytes = t.up;
    release_mark(r);
    return s;
}

void record_give_back(client_record* r, ks_u64 down, ks_u64 up)
{
    assert_tree_write_locked();
    add_usage(r, down, up);
}

int record_restore(ks_u32 addr_word, const ks_u8* mac, ks_u64 down, ks_u64 up, ks_s64 now)
{
    // Created as the client's first upload would create it, inside a read
    // side as the packet path is; records are freed only by the commands,
    // which run one at a time, so the one found stays after it.
    ks_rcu_read_lock();
    client_record* slot = slot_of(addr_word);
    if (slot->ip.load(order::acquire) == 0 && client_claim_slot(slot, addr_word, mac))
        record_seen(&slot->w, now, mac_word_from_bytes(mac));
    client_record* r = client_find(addr_word);
    bool created;
    if (!r)
        r = client_create_in_tree(addr_word, mac, 0, 0, now, &created);
    ks_rcu_read_unlock();
    if (!r)
        return -KS_ENOMEM;

    tree_write_guard lock;
    add_usage(r, down, up);
    // A slot that another processor is still claiming is checked by it.
    if (r->ready.load(order::seq_cst))
        quota_check_locked(r);
    return 0;
}

int record_restore_device(const ks_u8* mac, ks_u64 down, ks_u64 up, ks_s64 now)
{
    ks_rcu_read_lock();
    device_entry* d = device_find(mac_word_from_bytes(mac));
    if (!d)
        d = device_create(mac, now);
    ks_rcu_read_unlock();
    if (!d)
        return -KS_ENOMEM;
    tree_write_guard lock;
    client_record* r = d->target.dereference();
    add_usage(r, down, up);
    if (r != own_record(d))
        add_usage_share(d, down, up);
    if (r->ready.load(order::seq_cst))
        quota_check_locked(r);
    return 0;
}

void record_restore_share(ks_u32 addr_word, ks_u64 down6, ks_u64 up6, ks_s64 now)
{
    if (!down6 && !up6)
        return;
    ks_u64 mac_word = 0;
    {
        tree_write_guard lock;
        client_record* r = client_find(addr_word);
        if (!r)
            return;
        if (device_entry* d = device_charging(r)) {
            add_usage_share(d, down6, up6);
            return;
        }
        mac_word = record_mac(&r->w);
    }
    // After a load the device is not known until it uploads again: made now,
    // it charges the record (the first with its MAC) and holds the part.
    if (!ipv6_lan.load())
        return;
    ks_u8 mac[kMacLen];
    mac_word_to_bytes(mac_word, mac);
    ks_rcu_read_lock();
    device_create(mac, now);
    ks_rcu_read_unlock();
    tree_write_guard lock;
    client_record* r = client_find(addr_word);
    if (device_entry* d = r ? device_charging(r) : nullptr)
        add_usage_share(d, down6, up6);
}

void record_requota(client_record* r)
{
    assert_tree_write_locked();
    quota_grant g = lookup(r->ip.load(), record_mac(&r->w));
    client_set_limits(r, g.matched ? g.down_limit : 0, g.matched ? g.up_limit : 0);
    if (!r->over_quota.load())
        quota_check_locked(r);
    else if (!past_quota_now(r))
        release_mark(r);
}

}  // namespace bw
