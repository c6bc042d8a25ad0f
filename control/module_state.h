// The module's own state as a manager reads it back (command 12), how it
// counts a packet's length (command 13) and whether it counts IPv6
// (command 17).
#pragma once

#include "module/kernel_services.h"

namespace bw {

// Drawn at each load, before the family is registered; never 0.  Read-only
// afterwards.
extern ks_u64 bw_instance;
void bw_instance_draw();

}  // namespace bw
