// Packet accounting: the forward hook and the charge of one packet to one
// LAN client.
#pragma once

#include "core/client_store.h"

namespace bw {

extern ks_nf_hook_ops nfhos;

unsigned int in_func(const ks_packet* pkt);

// Adds `down` and `up` bytes to the client's record, creating the record on
// the client's first upload (when `mac` is given).  0, or -1 when a new tree
// node cannot be allocated.  Caller is inside an RCU read side.
int client_update(ks_u32 addr_word, const ks_u8* mac, ks_u32 down, ks_u32 up, ks_s64 now);

}  // namespace bw
