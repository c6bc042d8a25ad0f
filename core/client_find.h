// The record of a client, in its slot or in the tree: the one lookup of the
// packet path, reset requests and the manager's commands.
#pragma once

#include "core/client_store.h"
#include "core/tree_index.h"

namespace bw {

// The record of the client at addr_word: its slot when the slot is its own,
// otherwise its tree node, or none.  Inside an RCU read side, where a record
// stays in place, or with zevezodir_seqlock held for writing, where the
// answer is final.
inline client_record* client_find(ks_u32 addr_word)
{
    client_record* slot = slot_of(addr_word);
    if (slot->ip.load(order::acquire) == addr_word)
        return slot;
    client_node* n = tree_index_find(addr_word);
    return n ? &n->rec : nullptr;
}

}  // namespace bw
