// The release sweep over 60 256 records (the 256 slot owners and 60 000
// tree clients): each timed packet finds a sweep due and runs it, which
// walks every record holding the tree's lock for writing, so it is also how
// long every tree client's packets wait on other processors meanwhile.  The
// clock goes forward by one sweep interval and back again on alternate
// packets (a clock that went back makes a sweep due, too), so that no
// client is ever idle long enough to be released or hidden.
#include <benchmark/benchmark.h>

#include "bench/subject.h"
#include "core/quota.h"

namespace bwbench {
namespace {

using benchmark::State;

void BM_sweep(State& state)
{
    population p = tree_clients(60000);
    subject& s = cached_subject("tree60000", subject_kind::module, p);
    forwarder f;
    const mix_entry e = entry_of(p.active[p.active.size() / 2], direction::up);
    int64_t step = bw::kSweepInterval;
    for (auto _ : state) {
        host::clock_step(step);
        step = -step;
        f.forward(e);
    }
    if (step < 0)
        host::clock_step(step);
    s.expect(e, state.iterations());
    s.verify();
    state.counters["records"] = static_cast<double>(p.created.size());
}
BENCHMARK(BM_sweep)->Name("BM_sweep/tree60000/module")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bwbench
