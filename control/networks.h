// The LAN networks as commands set them.
#pragma once

#include "core/client_store.h"

namespace bw {

// A new list holding one network, for the gateway command; none when memory
// runs out.
gateway_list* gateway_list_of_one(ks_u32 addr, ks_u32 mask);

}  // namespace bw
