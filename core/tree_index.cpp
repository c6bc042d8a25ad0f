#include "core/tree_index.h"

namespace bw {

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

}  // namespace bw
