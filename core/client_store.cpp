#include "core/client_store.h"

#include "core/quota.h"

namespace bw {

client_slot speed[kSlots];
client_slot device_records[kDevices];
ks_rb_root client_tree;
gateway_list no_networks;
rcu_pointer<gateway_list> gateway_info{&no_networks};
atomic<ks_u32> global_id;
atomic<ks_u8> zevezodir_start;
guarded64 check_time;
atomic<ks_u8> clearing;
atomic<ks_u8> hook_active;

client_node* zevezodir_insert(client_node* fresh)
{
    assert_tree_write_locked();
    ks_u32 key = fresh->rec.ip.load();
    ks_rb_node** link = &client_tree.rb_node;
    ks_rb_node* parent = nullptr;
    while (*link) {
        client_node* c = client_node_of(*link);
        ks_u32 ip = c->rec.ip.load();
        parent = *link;
        if (key < ip)
            link = &(*link)->rb_left;
        else if (key > ip)
            link = &(*link)->rb_right;
        else
            return c;
    }
    ks_rb_link_node(&fresh->node, parent, link);
    ks_rb_insert_color(&fresh->node, &client_tree);
    return nullptr;
}

void client_record_clear(client_record* r)
{
    r->ip.store(0);
    r->over_quota.store(0);
    r->ready.store(0);
    r->limited.store(0);
    r->id.store(0);
    record_clear(&r->w);
}

// ---- the tree's index

namespace {

constexpr int kFirstBits = 10;  // the table every load starts with
constexpr int kMostBits = 18;   // 256 Ki buckets: 2 MiB of table on 64-bit

rcu_pointer<client_node> first_buckets[1u << kFirstBits];
index_table first_table = {kFirstBits, 0, first_buckets};

atomic<ks_u32> node_count;  // changed under zevezodir_seqlock
atomic<ks_u8> growing;  // one growth at a time, whatever the caller

void link_into(index_table* t, client_node* n)
{
    rcu_pointer<client_node>& head = t->bucket[tree_index_bucket(n->rec.ip.load(), t->bits)];
    n->hash_next[t->link].assign(head.dereference());
    head.assign(n);  // publishes the filled node
}

}  // namespace

rcu_pointer<index_table> tree_index_current(&first_table);

void tree_index_add(client_node* n)
{
    assert_tree_write_locked();
    link_into(tree_index_current.dereference(), n);
    node_count.store(node_count.load() + 1);
}

void* tree_index_reset()
{
    assert_tree_write_locked();
    index_table* t = tree_index_current.dereference();
    ks_memset(first_buckets, 0, sizeof(first_buckets));
    first_table.link = 0;
    tree_index_current.assign(&first_table);
    node_count.store(0);
    return t == &first_table ? nullptr : t;
}

void tree_index_maintain()
{
    ks_u32 bits = tree_index_current.dereference()->bits;
    if (bits >= kMostBits || node_count.load() <= (1u << bits))
        return;
    ks_u8 idle = 0;
    if (!growing.compare_exchange(idle, 1))
        return;

    // Room for twice the nodes there are now, so that chains stay short
    // until the next growth.
    ks_u32 want = bits;
    while (want < kMostBits && (1u << want) < 2 * node_count.load())
        want++;
    ks_size_t buckets = static_cast<ks_size_t>(1) << want;
    auto* grown = static_cast<index_table*>(ks_kvmalloc(sizeof(index_table) + buckets * sizeof(rcu_pointer<client_node>)));
    if (grown) {
        grown->bits = want;
        grown->bucket = reinterpret_cast<rcu_pointer<client_node>*>(grown + 1);
        ks_memset(grown->bucket, 0, buckets * sizeof(rcu_pointer<client_node>));
        index_table* old;
        {
            tree_write_guard lock;
            old = tree_index_current.dereference();
            grown->link = old->link ^ 1;
            for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
                link_into(grown, client_node_of(n));
            tree_index_current.assign(grown);
        }
        // Readers that took the old table are done with it and its links.
        ks_synchronize_rcu();
        if (old != &first_table)
            ks_kvfree(old);
    }
    growing.store(0, order::release);
}

ks_u32 tree_index_buckets() { return 1u << tree_index_current.dereference()->bits; }

// ---- creating a record
bool client_claim_slot(client_record* slot, ks_u32 addr_word, const ks_u8* mac)
{
    ks_u32 empty = 0;
    if (!slot->ip.compare_exchange(empty, addr_word))
        return false;
    quota_grant grant = quota_lookup(addr_word, mac);
    {
        tree_write_guard lock;
        quota_assign(slot, grant);
    }
    id_assign(slot, grant);
    slot->ready.store(1, order::seq_cst);
    return true;
}

client_record* client_create_in_tree(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now,
                                     bool* created)
{
    auto* fresh = static_cast<client_node*>(ks_kmalloc(sizeof(client_node), KS_GFP_ATOMIC));
    if (!fresh)
        return nullptr;
    ks_memset(fresh, 0, sizeof(*fresh));
    quota_grant grant = quota_lookup(addr_word, mac);
    client_record* r = &fresh->rec;
    r->ip.store(addr_word);
    record_init(&r->w, mac_word_from_bytes(mac), down, up, now);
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
    *created = !first;
    if (!first)
        return r;
    ks_kfree(fresh);
    return &first->rec;
}

}  // namespace bw
