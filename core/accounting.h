// Packet accounting: the forward hook and the charge of one packet to one
// LAN client.
#pragma once

#include "core/client_store.h"
#include "module/module.h"  // zevezodir_forward, the hook

namespace bw {

extern ks_nf_hook_ops nfhos;

// 1 while an aggregated packet is charged as the segments it stands for
// (BW_LENGTH_WIRE); 0, its length alone, after each load.
extern atomic<ks_u8> wire_length;


}  // namespace bw
