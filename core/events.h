// Over-quota and release events on the group "bwevents": the core raises
// them as quotas are crossed, control/events.cpp builds and sends them.
#pragma once

#include "core/client_store.h"
#include "module/kernel_services.h"

namespace bw {

// Builds, logs and multicasts one event.  0, -ENOMEM or -EMSGSIZE.  Never
// sleeps: it runs from the hook and under zevezodir_seqlock.
int send_client_info(ks_u32 addr_word, ks_u32 id, const ks_u8* mac, int event);

// The event for one record: its address, id and link-layer address.
void send_record_event(const client_record* r, int event);

}  // namespace bw
