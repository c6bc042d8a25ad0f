// Packet accounting: the forward hook and the charge of one packet to one
// LAN client.
#pragma once

#include "core/client_store.h"

namespace bw {

extern ks_nf_hook_ops nfhos;

// 1 while an aggregated packet is charged as the segments it stands for
// (BW_LENGTH_WIRE); 0, its length alone, after each load.
extern atomic<ks_u8> wire_length;

unsigned int in_func(const ks_u8* network, unsigned int linear, unsigned int len, const ks_u8* link_source,
                     ks_s64 now, unsigned int segment_headers);

}  // namespace bw
