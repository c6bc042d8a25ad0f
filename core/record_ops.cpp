#include "core/record_ops.h"

#include "core/quota.h"

namespace bw {

namespace {

void add_usage(client_record* r, ks_u64 down, ks_u64 up)
{
    if (up)
        r->up_bytes.fetch_add(up, order::seq_cst);
    if (down)
        r->down_bytes.fetch_add(down, order::seq_cst);
}

// The quota test of the quota check, without its mark.
bool past_quota(const client_record* r)
{
    ks_u64 up_limit = r->up_limit.load();
    ks_u64 down_limit = r->down_limit.load();
    return (up_limit && r->up_bytes.load(order::seq_cst) > up_limit) ||
           (down_limit && r->down_bytes.load(order::seq_cst) > down_limit);
}

// Usage added to a record and checked, as one step under the lock.
void add_and_check(client_record* r, ks_u64 down, ks_u64 up, bool check)
{
    tree_write_guard lock;
    add_usage(r, down, up);
    if (check)
        quota_check_locked(r);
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

int restore_in_tree(ks_u32 addr_word, ks_u64 mac_word, ks_u64 down, ks_u64 up, ks_s64 now)
{
    {
        tree_write_guard lock;
        if (client_node* found = zevezodir_search(addr_word)) {
            add_usage(&found->rec, down, up);
            quota_check_locked(&found->rec);
            return 0;
        }
    }

    auto* fresh = static_cast<client_node*>(ks_kmalloc(sizeof(client_node), KS_GFP_KERNEL));
    if (!fresh)
        return -KS_ENOMEM;
    ks_memset(fresh, 0, sizeof(*fresh));
    client_record* r = &fresh->rec;
    r->ip.store(addr_word);
    r->mac.store(mac_word);
    r->last_seen.store(now);
    quota_grant grant = lookup(addr_word, mac_word);
    quota_assign(r, grant);

    client_node* first;
    {
        tree_write_guard lock;
        first = zevezodir_insert(fresh);
        if (first) {
            // A packet created the node meanwhile: the usage goes to it.
            r = &first->rec;
        } else {
            id_assign(r, grant);
        }
        add_usage(r, down, up);
        quota_check_locked(r);
    }
    if (first)
        ks_kfree(fresh);
    return 0;
}

}  // namespace

record_snapshot record_read(const client_record* r)
{
    record_snapshot s;
    s.ip = r->ip.load(order::acquire);
    s.mac = r->mac.load();
    s.down_bytes = r->down_bytes.load(order::seq_cst);
    s.up_bytes = r->up_bytes.load(order::seq_cst);
    s.down_limit = r->down_limit.load();
    s.up_limit = r->up_limit.load();
    s.last_seen = r->last_seen.load();
    s.id = r->id.load();
    s.over_quota = r->over_quota.load(order::seq_cst);
    return s;
}

record_snapshot record_take(client_record* r)
{
    assert_tree_write_locked();
    record_snapshot s = record_read(r);
    s.down_bytes = r->down_bytes.exchange(0);
    s.up_bytes = r->up_bytes.exchange(0);
    release_mark(r);
    return s;
}

void record_give_back(client_record* r, ks_u64 down, ks_u64 up) { add_usage(r, down, up); }

int record_restore(ks_u32 addr_word, const ks_u8* mac, ks_u64 down, ks_u64 up, ks_s64 now)
{
    ks_u64 mac_word = mac_word_from_bytes(mac);
    client_record* slot = slot_of(addr_word);
    ks_u32 owner = slot->ip.load(order::acquire);
    // The slot is claimed as the packet path claims it: the claimer alone
    // gives it quotas and an id, then marks it ready.
    if (owner == 0 && slot->ip.compare_exchange(owner, addr_word)) {
        slot->mac.store(mac_word);
        slot->last_seen.store(now);
        quota_grant grant = lookup(addr_word, mac_word);
        quota_assign(slot, grant);
        id_assign(slot, grant);
        slot->ready.store(1, order::seq_cst);
        owner = addr_word;
    }
    if (owner != addr_word)
        return restore_in_tree(addr_word, mac_word, down, up, now);
    // A slot that another processor is still claiming is checked by it.
    add_and_check(slot, down, up, slot->ready.load(order::seq_cst));
    return 0;
}

void record_requota(client_record* r)
{
    assert_tree_write_locked();
    quota_grant g = lookup(r->ip.load(), r->mac.load());
    r->down_limit.store(g.matched ? g.down_limit : 0);
    r->up_limit.store(g.matched ? g.up_limit : 0);
    if (!r->over_quota.load())
        quota_check_locked(r);
    else if (!past_quota(r))
        release_mark(r);
}

}  // namespace bw
