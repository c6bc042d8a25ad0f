// The packet path while the table is being read: one thread forwards a
// rotating mix while another reads the whole table back to back (the
// module: the status file; a peer: its own walk under its own exclusion),
// beside the same mix with no reader.  The slowdown is what a manager that
// polls the table costs the router's traffic at worst.
//
//   BM_status/<clients>/<subject>/<idle|reading>
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bench/subject.h"

namespace bwbench {
namespace {

using benchmark::State;

void forward_while(State& state, subject& s, const std::vector<mix_entry>& mix, bool reading)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader;
    if (reading) {
        reader = std::thread([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(s.read_all());
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
        // The reader is under way before the clock starts.
        while (reads.load() == 0)
            std::this_thread::yield();
    }
    forwarder f;
    size_t i = 0;
    const size_t n = mix.size();
    for (auto _ : state) {
        f.forward(mix[i]);
        if (++i == n)
            i = 0;
    }
    uint64_t before_stop = reads.load();
    stop.store(true);
    if (reader.joinable())
        reader.join();
    s.expect_mix(mix, state.iterations());
    s.verify();
    state.SetItemsProcessed(state.iterations());
    if (reading)
        state.counters["reads"] = static_cast<double>(before_stop);
}

void register_all()
{
    struct clients {
        const char* name;
        std::function<population()> make;
    };
    const clients all[] = {
        {"slot256", [] { return slot_clients(256); }},
        {"tree10000", [] { return tree_clients(10000); }},
    };
    for (const clients& c : all) {
        for (subject_kind k : kCounters) {
            for (bool reading : {false, true}) {
                std::string name = std::string("BM_status/") + c.name + "/" + name_of(k) + (reading ? "/reading" : "/idle");
                benchmark::RegisterBenchmark(name.c_str(), [c, k, reading](State& state) {
                    population p = c.make();
                    subject& s = cached_subject(c.name, k, p);
                    forward_while(state, s, cached_mix(c.name, p.active, mix_shape::uniform), reading);
                })->UseRealTime();
            }
        }
    }
}

const bool registered = (register_all(), true);

}  // namespace
}  // namespace bwbench
