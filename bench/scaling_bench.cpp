// The forward hook on several processors at once: one benchmark thread per
// processor, each forwarding its own prebuilt packet, timed by the wall
// clock.  Slot clients take no shared lock, so on distinct slots they should
// scale like the platform's chain alone; one slot shared by every processor
// contends for its cache line; tree clients share the tree's lock.  Every
// client has quotas (a rule covers the LAN), so the quota check runs too.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <thread>

#include "bench/router.h"

namespace bwbench {
namespace {

using benchmark::State;

constexpr int kMaxThreads = 255;

enum class shape { none, slot_distinct, slot_same, tree_distinct, tree_same };

// What one run sets up and checks; only the benchmark's setup and teardown
// touch it outside the threads' own entries.
struct run {
    shape kind = shape::none;
    std::unique_ptr<session> m;
    std::vector<host::packet> packets;     // per thread
    std::vector<std::string> clients;      // per thread
    std::array<uint64_t, kMaxThreads> sent{};  // timed packets, per thread
};
run g_run;

bool shared(shape kind) { return kind == shape::slot_same || kind == shape::tree_same; }
bool in_tree(shape kind) { return kind == shape::tree_distinct || kind == shape::tree_same; }

// Slot clients live in 192.168.1.0/24; tree clients in 192.168.2.0/24,
// their slots owned by the client of the same last octet in 192.168.1.0/24.
int octet_of(shape kind, int t) { return shared(kind) ? 10 : t + 1; }
std::string client_of(shape kind, int t) { return lan_host(in_tree(kind) ? 2 : 1, octet_of(kind, t)); }
std::string slot_owner_of(shape kind, int t) { return lan_host(1, octet_of(kind, t)); }

template <shape Kind>
void setup(const State& state)
{
    if (state.threads() > kMaxThreads)
        fail("too many threads");
    g_run = run{};
    g_run.kind = Kind;
    if (Kind == shape::none) {
        host::reset();
    } else {
        load();
        g_run.m = std::make_unique<session>(open_manager());
        counting_on(*g_run.m, {lan_rule()});
    }
    for (int t = 0; t < state.threads(); ++t) {
        std::string client = client_of(Kind, t);
        if (Kind != shape::none && (t == 0 || !shared(Kind))) {
            if (in_tree(Kind))
                forward_accepted(upload(slot_owner_of(Kind, t)));
            forward_accepted(upload(client));
            forward_accepted(download(client));
        }
        g_run.clients.push_back(client);
        g_run.packets.push_back(upload(client));
    }
}

// Every timed packet is in its client's upload count.
void teardown(const State& state)
{
    if (g_run.kind != shape::none) {
        uint64_t all = 0;
        for (int t = 0; t < state.threads(); ++t)
            all += g_run.sent[t];
        for (int t = 0; t < state.threads(); ++t) {
            uint64_t timed = shared(g_run.kind) ? all : g_run.sent[t];
            expect_counts(g_run.clients[t], kPacketLen, kPacketLen * (1 + timed));
            if (shared(g_run.kind))
                break;
        }
        g_run.m.reset();
        unload();
    }
    g_run = run{};
}

void BM_scale(State& state)
{
    const host::packet& p = g_run.packets[state.thread_index()];
    for (auto _ : state)
        benchmark::DoNotOptimize(host::forward(p));
    g_run.sent[state.thread_index()] = state.iterations();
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

#define BW_SCALING(name, kind) \
    BENCHMARK(BM_scale)->Name(name)->Setup(setup<kind>)->Teardown(teardown)->Apply(thread_counts)

BW_SCALING("BM_scale_no_module", shape::none);
BW_SCALING("BM_scale_slot_distinct", shape::slot_distinct);
BW_SCALING("BM_scale_slot_same", shape::slot_same);
BW_SCALING("BM_scale_tree_distinct", shape::tree_distinct);
BW_SCALING("BM_scale_tree_same", shape::tree_same);

}  // namespace
}  // namespace bwbench
