// What the files of the host platform share among themselves; nothing
// outside module/host includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/host/host.h"

namespace host::detail {

// The slab allocator: counted, and failing on request (host::slab_fail).
// Message buffers of the netlink core come from it too.
void* slab_alloc(size_t size, bool atomic);
void slab_free(const void* p);

// The calling thread's task.
const credentials& current_task();

// Atomic context of the calling thread: bottom halves off, spin locks and
// RCU read sides held.  A sleeping call in atomic context is a kernel bug:
// the platform reports it and aborts, as CONFIG_DEBUG_ATOMIC_SLEEP would.
void local_bh_disable();
void local_bh_enable();
bool in_atomic();
void might_sleep(const char* what);

// Fatal platform-detected bug (BUG()): prints and aborts.
[[noreturn]] void bug(const char* what);

}  // namespace host::detail
