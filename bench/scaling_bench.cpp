// Several processors at once: one benchmark thread per processor, each
// forwarding its own client's uploads, timed by the wall clock, for the
// chain alone, the module and the peers.
//
//   BM_scale/chain                      no hook: what the platform allows
//   BM_scale/slot_distinct/<subject>    each thread its own slot client
//   BM_scale/slot_shared/<subject>      every thread the same slot client
//   BM_scale/tree_distinct/<subject>    each thread its own tree client
//   BM_scale/tree_shared/module         every thread the same tree client
//
// Slot clients of thread t are 192.168.1.<t+1> (shared: .10); tree clients
// 192.168.2.<t+1>, their slots owned by 192.168.1.<t+1>.  For the peers the
// names only say which addresses the packets carry.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <utility>

#include "bench/subject.h"

namespace bwbench {
namespace {

using benchmark::State;

enum class shape { slot_distinct, slot_shared, tree_distinct, tree_shared };

const char* name_of(shape s)
{
    switch (s) {
    case shape::slot_distinct:
        return "slot_distinct";
    case shape::slot_shared:
        return "slot_shared";
    case shape::tree_distinct:
        return "tree_distinct";
    case shape::tree_shared:
        return "tree_shared";
    }
    return "?";
}

struct config {
    shape kind;
    subject_kind counter;
};

constexpr config kConfigs[] = {
    {shape::slot_distinct, subject_kind::chain},
    {shape::slot_distinct, subject_kind::module},
    {shape::slot_distinct, subject_kind::bare_add},
    {shape::slot_distinct, subject_kind::spin_arrays},
    {shape::slot_distinct, subject_kind::percpu_hash},
    {shape::slot_distinct, subject_kind::rwlock_hash},
    {shape::slot_shared, subject_kind::module},
    {shape::slot_shared, subject_kind::bare_add},
    {shape::slot_shared, subject_kind::spin_arrays},
    {shape::slot_shared, subject_kind::percpu_hash},
    {shape::slot_shared, subject_kind::rwlock_hash},
    {shape::tree_distinct, subject_kind::module},
    {shape::tree_distinct, subject_kind::bare_add},
    {shape::tree_distinct, subject_kind::spin_arrays},
    {shape::tree_distinct, subject_kind::percpu_hash},
    {shape::tree_distinct, subject_kind::rwlock_hash},
    {shape::tree_shared, subject_kind::module},
};

bool shared(shape s) { return s == shape::slot_shared || s == shape::tree_shared; }
bool in_tree(shape s) { return s == shape::tree_distinct || s == shape::tree_shared; }

host_id client_of(shape s, int t)
{
    int octet = shared(s) ? 10 : t + 1;
    return static_cast<host_id>((in_tree(s) ? 2 : 1) << 8 | octet);
}

// What one run sets up and checks; only the benchmark's setup and teardown
// touch it outside the threads' own entries.
struct run {
    std::unique_ptr<subject> counter;
    std::vector<forwarder> forwarders;  // per thread
    std::vector<mix_entry> entries;     // per thread
    std::vector<uint64_t> sent;         // timed packets, per thread
};
run g_run;

template <size_t I>
void setup(const State& state)
{
    constexpr config c = kConfigs[I];
    population p;
    for (int t = 0; t < state.threads(); ++t) {
        host_id client = client_of(c.kind, t);
        g_run.entries.push_back(entry_of(client, direction::up));
        if (shared(c.kind) && t > 0)
            continue;
        if (in_tree(c.kind))
            p.created.push_back(static_cast<host_id>(1 << 8 | (client & 0xff)));
        p.created.push_back(client);
    }
    g_run.counter = std::make_unique<subject>(c.counter, p);
    g_run.forwarders.resize(static_cast<size_t>(state.threads()));
    g_run.sent.assign(static_cast<size_t>(state.threads()), 0);
}

void teardown(const State& state)
{
    for (int t = 0; t < state.threads(); ++t)
        g_run.counter->expect(g_run.entries[t], g_run.sent[t]);
    g_run.counter->verify();
    g_run = run{};
}

void BM_scale(State& state)
{
    auto t = static_cast<size_t>(state.thread_index());
    forwarder& f = g_run.forwarders[t];
    const mix_entry e = g_run.entries[t];
    for (auto _ : state)
        f.forward(e);
    g_run.sent[t] = state.iterations();
    state.SetItemsProcessed(state.iterations());
}

void thread_counts(benchmark::internal::Benchmark* b)
{
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (cpus < 1)
        cpus = 1;
    for (int n = 1; n < cpus; n *= 2)
        b->Threads(n);
    b->Threads(cpus);
    b->UseRealTime();
}

template <size_t I>
void register_one()
{
    constexpr config c = kConfigs[I];
    std::string name = c.counter == subject_kind::chain
                           ? std::string("BM_scale/chain")
                           : std::string("BM_scale/") + name_of(c.kind) + "/" + bwbench::name_of(c.counter);
    benchmark::RegisterBenchmark(name.c_str(), BM_scale)->Setup(setup<I>)->Teardown(teardown)->Apply(thread_counts);
}

template <size_t... I>
void register_all(std::index_sequence<I...>)
{
    (register_one<I>(), ...);
}

const bool registered = (register_all(std::make_index_sequence<std::size(kConfigs)>()), true);

}  // namespace
}  // namespace bwbench
