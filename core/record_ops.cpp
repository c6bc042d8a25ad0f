#include "core/record_ops.h"

#include "core/quota.h"
#include "core/tree_index.h"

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

bool past_quota_now(const client_record* r)
{
    return past_quota(r, record_bytes(&r->w, direction::up), record_bytes(&r->w, direction::down));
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

// The slot is empty: claimed as the packet path claims it, the claimer alone
// giving it quotas and an id before marking it ready.
void claim_slot(client_record* slot, ks_u32 addr_word, ks_u64 mac_word, ks_s64 now)
{
    ks_u32 empty = 0;
    if (!slot->ip.compare_exchange(empty, addr_word))
        return;
    // record_seen takes the lock itself where it needs it.
    record_seen(&slot->w, now, mac_word);
    quota_grant grant = lookup(addr_word, mac_word);
    {
        tree_write_guard lock;
        quota_assign(slot, grant);
    }
    id_assign(slot, grant);
    slot->ready.store(1, order::seq_cst);
}

// A new tree node for a client whose slot belongs to another address, in
// the tree and its index once it is filled; the node already there when a
// packet created it meanwhile.  None when memory runs out.
client_record* create_in_tree(ks_u32 addr_word, ks_u64 mac_word, ks_s64 now)
{
    auto* fresh = static_cast<client_node*>(ks_kmalloc(sizeof(client_node), KS_GFP_KERNEL));
    if (!fresh)
        return nullptr;
    ks_memset(fresh, 0, sizeof(*fresh));
    quota_grant grant = lookup(addr_word, mac_word);
    client_record* r = &fresh->rec;
    r->ip.store(addr_word);
    record_init(&r->w, mac_word, 0, 0, now);
    quota_assign_unpublished(r, grant);
    r->ready.store(1);
    client_node* first;
    {
        tree_write_guard lock;
        first = zevezodir_insert(fresh);
        if (!first) {
            id_assign(r, grant);
            tree_index_add(fresh);
        }
    }
    if (!first)
        return r;
    ks_kfree(fresh);
    return &first->rec;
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
    ks_u64 mac_word = mac_word_from_bytes(mac);
    client_record* slot = slot_of(addr_word);
    if (slot->ip.load(order::acquire) == 0)
        claim_slot(slot, addr_word, mac_word, now);
    client_record* r;
    {
        ks_rcu_read_lock();
        r = client_find(addr_word);
        ks_rcu_read_unlock();
    }
    // Records are freed only by the commands, which run one at a time, so
    // the one found stays.
    if (!r) {
        r = create_in_tree(addr_word, mac_word, now);
        if (!r)
            return -KS_ENOMEM;
    }
    tree_write_guard lock;
    add_usage(r, down, up);
    // A slot that another processor is still claiming is checked by it.
    if (r->ready.load(order::seq_cst))
        quota_check_locked(r);
    return 0;
}

void record_requota(client_record* r)
{
    assert_tree_write_locked();
    quota_grant g = lookup(r->ip.load(), record_mac(&r->w));
    record_set_limits(&r->w, g.matched ? g.down_limit : 0, g.matched ? g.up_limit : 0);
    if (!r->over_quota.load())
        quota_check_locked(r);
    else if (!past_quota_now(r))
        release_mark(r);
}

}  // namespace bw
