// Memory of the client stores, as counters of a benchmark that times
// nothing: the sizes the module's own headers give, and the slab objects a
// tree client really costs on the platform (measured, not assumed).
#include <benchmark/benchmark.h>

#include "bench/router.h"
#include "core/client_store.h"

namespace bwbench {
namespace {

using benchmark::Counter;
using benchmark::State;

void BM_footprint(State& state)
{
    constexpr int kClients = 1024;
    load();
    double objects_per_tree_client = 0;
    {
        session m = open_manager();
        counting_on(m, {lan_rule()});
        for (int octet = 0; octet < 256; ++octet)
            forward_accepted(upload(lan_host(0, octet)));
        size_t before = host::slab_live();
        for (int i = 0; i < kClients; ++i)
            forward_accepted(upload(lan_host(1 + i / 256, i % 256)));
        objects_per_tree_client = static_cast<double>(host::slab_live() - before) / kClients;
        // Slot clients allocate nothing.
        before = host::slab_live();
        clear(m, {lan_rule()});
        size_t cleared = host::slab_live();
        for (int octet = 0; octet < 256; ++octet)
            forward_accepted(upload(lan_host(0, octet)));
        if (host::slab_live() != cleared)
            fail("a slot client allocated memory");
        if (cleared >= before)
            fail("clearing all state freed no tree node");
    }
    unload();
    for (auto _ : state) {
    }
    state.counters["record_bytes"] = sizeof(bw::client_record);
    state.counters["slot_bytes"] = sizeof(bw::client_slot);
    state.counters["node_bytes"] = sizeof(bw::client_node);
    state.counters["slot_table_bytes"] = sizeof(bw::speed);
    state.counters["slots"] = bw::kSlots;
    state.counters["objs_per_tree_client"] = objects_per_tree_client;
}
BENCHMARK(BM_footprint)->Iterations(1);

}  // namespace
}  // namespace bwbench
