// The wall clock: whatever the test sets; threads may read it while a test
// steps it.
#include <atomic>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace host {
namespace {

std::atomic<int64_t> g_now{kBootTime};

}  // namespace

void clock_set(int64_t seconds) { g_now.store(seconds, std::memory_order_relaxed); }
void clock_step(int64_t delta_seconds) { g_now.fetch_add(delta_seconds, std::memory_order_relaxed); }
int64_t clock_now() { return g_now.load(std::memory_order_relaxed); }

}  // namespace host

extern "C" ks_s64 ks_wall_seconds(void) { return host::clock_now(); }
