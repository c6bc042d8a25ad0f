// An index of the overflow tree's records by address, beside the tree, so
// that the packet of an existing tree client finds its record without the
// tree's lock.  The tree stays the ordered structure that the report, the
// sweep, the commands and the clear walk.
//
// A hash table of chains, published with RCU.  Readers are inside an RCU
// read side (the hook always is); under zevezodir_seqlock held for writing
// the index holds exactly the tree's nodes, so a lookup there is as good as
// a search of the tree.  Writers hold the lock: a node enters the index in
// the critical section that inserts it into the tree, and leaves it only
// when all state is cleared.
//
// Every node has two chain links, and a table chains its nodes through one
// of them.  Growing builds the next table through the other link, publishes
// it, and frees the old table after a grace period, when no reader follows
// the old links any more and the next growth may reuse them.  Growing sleeps
// (an allocation and a grace period), so it runs only in process context:
// commands and status-file operations call tree_index_maintain.  Until then a
// table that has filled up only makes its chains longer.
#pragma once

#include "core/client_store.h"

namespace bw {

// One table of the index: 2^bits chains of nodes.
struct index_table {
    ks_u32 bits;
    ks_u32 link;  // which of a node's chain links this table follows
    rcu_pointer<client_node>* bucket;
};

extern rcu_pointer<index_table> tree_index_current;

// Fibonacci hashing: the high bits of the product mix every octet.
inline ks_u32 tree_index_bucket(ks_u32 addr_word, ks_u32 bits) { return (addr_word * 2654435769u) >> (32 - bits); }

// The tree node of the address, or none.  Inside an RCU read side or with
// zevezodir_seqlock held for writing.  On the packet path, so inline.
inline client_node* tree_index_find(ks_u32 addr_word)
{
    const index_table* t = tree_index_current.dereference();
    ks_u32 link = t->link;
    for (client_node* n = t->bucket[tree_index_bucket(addr_word, t->bits)].dereference(); n;
         n = n->hash_next[link].dereference())
        if (n->rec.ip.load() == addr_word)
            return n;
    return nullptr;
}

// Adds a node that has just been inserted into the tree.  Caller holds
// zevezodir_seqlock for writing.
void tree_index_add(client_node* n);

// Empties the index and goes back to the first table, once all state is
// being cleared and no reader is left in the index.  Caller holds
// zevezodir_seqlock for writing.  Returns the table to free with ks_kvfree
// once the lock is released, or none.
void* tree_index_reset();

// Grows the table when the tree has outgrown it.  Process context, with no
// lock held; may sleep.
void tree_index_maintain();

// How many buckets the current table has (for the tests and benchmarks).
ks_u32 tree_index_buckets();

}  // namespace bw
