#include "core/tree_index.h"

namespace bw {

namespace {

constexpr int kFirstBits = 10;  // the table every load starts with
constexpr int kMostBits = 18;   // 256 Ki buckets: 2 MiB of table on 64-bit

struct index_table {
    ks_u32 bits;
    ks_u32 link;  // which of a node's chain links this table follows
    rcu_pointer<client_node>* bucket;
};

rcu_pointer<client_node> first_buckets[1u << kFirstBits];
index_table first_table = {kFirstBits, 0, first_buckets};

rcu_pointer<index_table> current(&first_table);
atomic<ks_u32> node_count;  // changed under zevezodir_seqlock
atomic<ks_u8> growing;  // one growth at a time, whatever the caller

// Fibonacci hashing: the high bits of the product mix every octet.
ks_u32 bucket_of(ks_u32 addr_word, ks_u32 bits) { return (addr_word * 2654435769u) >> (32 - bits); }

void link_into(index_table* t, client_node* n)
{
    rcu_pointer<client_node>& head = t->bucket[bucket_of(n->rec.ip.load(), t->bits)];
    n->hash_next[t->link].assign(head.dereference());
    head.assign(n);  // publishes the filled node
}

}  // namespace

client_node* tree_index_find(ks_u32 addr_word)
{
    const index_table* t = current.dereference();
    ks_u32 link = t->link;
    for (client_node* n = t->bucket[bucket_of(addr_word, t->bits)].dereference(); n;
         n = n->hash_next[link].dereference())
        if (n->rec.ip.load() == addr_word)
            return n;
    return nullptr;
}

void tree_index_add(client_node* n)
{
    assert_tree_write_locked();
    link_into(current.dereference(), n);
    node_count.store(node_count.load() + 1);
}

void* tree_index_reset()
{
    assert_tree_write_locked();
    index_table* t = current.dereference();
    ks_memset(first_buckets, 0, sizeof(first_buckets));
    first_table.link = 0;
    current.assign(&first_table);
    node_count.store(0);
    return t == &first_table ? nullptr : t;
}

void tree_index_maintain()
{
    ks_u32 bits = current.dereference()->bits;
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
            old = current.dereference();
            grown->link = old->link ^ 1;
            for (ks_rb_node* n = ks_rb_first(&client_tree); n; n = ks_rb_next(n))
                link_into(grown, client_node_of(n));
            current.assign(grown);
        }
        // Readers that took the old table are done with it and its links.
        ks_synchronize_rcu();
        if (old != &first_table)
            ks_kvfree(old);
    }
    growing.store(0, order::release);
}

ks_u32 tree_index_buckets() { return 1u << current.dereference()->bits; }

}  // namespace bw
