// One processor, every subject side by side: the chain alone (the baseline
// to subtract), the module and the peers, fed the same packets.
//
//   BM_hot/<clients>/<subject>            one client's uploads, over and over
//   BM_mix/<shape>/<clients>/<subject>    a rotating shuffled mix (client_mix.h)
//
// Clients: slot256 (256 clients in their own slots), tree4096 (one client
// in the middle of a 4096-node tree), tree1000 / tree10000 / tree60000 (that
// many clients in the tree, behind the 256 slot owners).  The mixes draw
// from the tree clients only, so every packet of a tree mix takes the
// tree's path.
#include <benchmark/benchmark.h>

#include <functional>

#include "bench/subject.h"

namespace bwbench {
namespace {

using benchmark::State;

void forward_mix(State& state, subject& s, const std::vector<mix_entry>& mix)
{
    forwarder f;
    size_t i = 0;
    const size_t n = mix.size();
    for (auto _ : state) {
        f.forward(mix[i]);
        if (++i == n)
            i = 0;
    }
    s.expect_mix(mix, state.iterations());
    s.verify();
    state.SetItemsProcessed(state.iterations());
}

struct clients {
    const char* name;
    std::function<population()> make;
    bool hot;    // BM_hot of its middle client
    bool mixes;  // BM_mix, uniform and zipf
};

void register_all()
{
    const clients all[] = {
        {"slot256", [] { return slot_clients(256); }, true, true},
        {"tree1000", [] { return tree_clients(1000); }, false, true},
        {"tree4096", [] { return tree_clients(4096); }, true, false},
        {"tree10000", [] { return tree_clients(10000); }, false, true},
        {"tree60000", [] { return tree_clients(60000); }, false, true},
    };
    std::vector<subject_kind> subjects{subject_kind::chain};
    subjects.insert(subjects.end(), std::begin(kCounters), std::end(kCounters));
    // Each case runs on every subject in a row, the chain first, so that
    // the figures compared are measured close together in time.
    for (const clients& c : all) {
        auto run_hot = [c](subject_kind k) {
            return [c, k](State& state) {
                population p = c.make();
                subject& s = cached_subject(c.name, k, p);
                forward_mix(state, s, {entry_of(p.active[p.active.size() / 2], direction::up)});
            };
        };
        auto run_mix = [c](subject_kind k, mix_shape shape) {
            return [c, k, shape](State& state) {
                population p = c.make();
                subject& s = cached_subject(c.name, k, p);
                forward_mix(state, s, cached_mix(c.name, p.active, shape));
            };
        };
        if (c.hot)
            for (subject_kind k : subjects)
                benchmark::RegisterBenchmark(("BM_hot/" + std::string(c.name) + "/" + name_of(k)).c_str(), run_hot(k));
        if (!c.mixes)
            continue;
        for (mix_shape shape : {mix_shape::uniform, mix_shape::zipf})
            for (subject_kind k : subjects)
                benchmark::RegisterBenchmark(
                    ("BM_mix/" + std::string(name_of(shape)) + "/" + c.name + "/" + name_of(k)).c_str(),
                    run_mix(k, shape));
    }
}

const bool registered = (register_all(), true);

}  // namespace
}  // namespace bwbench
