// Creating a client's record: on its first counted upload (the packet path)
// and when the manager gives a client its usage back before it has sent
// anything (record_restore).  Both inside an RCU read side, where the rule
// looked up stays in place; neither sleeps.
#pragma once

#include "core/client_store.h"

namespace bw {

// The slot is empty: claims it for the client.  Only the claimer gives it
// the quotas of the rule that covers the client and an id, then marks it
// ready; a processor that loses the claim to the same address uses the slot
// as it is, one that loses to another address goes to the tree.  True when
// this call claimed it.
bool client_claim_slot(client_record* slot, ks_u32 addr_word, const ks_u8* mac);

// A new tree node for a client whose slot belongs to another address,
// holding the given bytes, its quotas and an id, in the tree and its index.
// When another processor inserted the client's node meanwhile, that node is
// returned and *created is false: the bytes are not in it.  None when memory
// runs out.
client_record* client_create_in_tree(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now,
                                     bool* created);

}  // namespace bw
