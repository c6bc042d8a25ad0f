#include "bench/report/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace bwreport {
namespace {

// The designs a user would pick instead of the module; the bare atomic
// addition is the limit, shown on its own.
const std::vector<std::string> kPeers = {"spin_arrays", "percpu_hash", "rwlock_hash"};
const std::string kBare = "bare_add";
const std::vector<std::string> kCounters = {"module", "bare_add", "spin_arrays", "percpu_hash", "rwlock_hash"};

const sample& get(const round& r, const std::string& name)
{
    auto it = r.find(name);
    if (it == r.end()) {
        std::fprintf(stderr, "bw_bench_report: no result for %s\n", name.c_str());
        std::exit(1);
    }
    return it->second;
}

struct stats {
    double median;
    double lo;
    double hi;
};

using per_round = std::function<double(const round&)>;

stats measure(const std::vector<round>& rounds, const per_round& f)
{
    std::vector<double> v;
    for (const round& r : rounds)
        v.push_back(f(r));
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

std::string num(double x)
{
    char buf[32];
    double a = std::fabs(x);
    if (a >= 100)
        std::snprintf(buf, sizeof buf, "%.0f", x);
    else if (a >= 10)
        std::snprintf(buf, sizeof buf, "%.1f", x);
    else if (a >= 1)
        std::snprintf(buf, sizeof buf, "%.2f", x);
    else
        std::snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
}

// "9.8 [9.1–10.4]": the median and the rounds' range.
std::string ranged(const stats& s) { return num(s.median) + " [" + num(s.lo) + "–" + num(s.hi) + "]"; }

// "9.8 ±3%": the median and half the rounds' range, relative to it.
std::string spread(const stats& s)
{
    double pct = s.median != 0 ? (s.hi - s.lo) / 2 / std::fabs(s.median) * 100 : 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, " ±%.0f%%", pct);
    return num(s.median) + buf;
}

// ---- one processor --------------------------------------------------------

std::string one(const std::string& packets, const std::string& subject) { return "BM_" + packets + "/" + subject; }

// What the subject adds to the chain alone, ns per packet.  One thread's
// processor time, not the wall clock: time the thread spent descheduled by
// other work on the machine is not the subject's.
double share(const round& r, const std::string& packets, const std::string& subject)
{
    return get(r, one(packets, subject)).cpu_ns - get(r, one(packets, "chain")).cpu_ns;
}

double best_share(const round& r, const std::string& packets)
{
    double best = share(r, packets, kPeers[0]);
    for (const std::string& p : kPeers)
        best = std::min(best, share(r, packets, p));
    return best;
}

// ---- several processors ---------------------------------------------------

std::string scale(const std::string& shape, const std::string& subject, int threads)
{
    std::string tail = "/real_time/threads:" + std::to_string(threads);
    return shape == "chain" ? "BM_scale/chain" + tail : "BM_scale/" + shape + "/" + subject + tail;
}

double rate(const round& r, const std::string& shape, const std::string& subject, int threads)
{
    return get(r, scale(shape, subject, threads)).per_second;
}

// Throughput at `threads` ÷ (threads × throughput on one).
double efficiency(const round& r, const std::string& shape, const std::string& subject, int threads)
{
    return rate(r, shape, subject, threads) / (threads * rate(r, shape, subject, 1));
}

double best_rate(const round& r, const std::string& shape, int threads)
{
    double best = 0;
    for (const std::string& p : kPeers)
        best = std::max(best, rate(r, shape, p, threads));
    return best;
}

double best_efficiency(const round& r, const std::string& shape, int threads)
{
    double best = 0;
    for (const std::string& p : kPeers)
        best = std::max(best, efficiency(r, shape, p, threads));
    return best;
}

// ---- reading during traffic -----------------------------------------------

double slowdown(const round& r, const std::string& clients, const std::string& subject)
{
    std::string base = "BM_status/" + clients + "/" + subject;
    return get(r, base + "/reading/real_time").ns / get(r, base + "/idle/real_time").ns;
}

double best_slowdown(const round& r, const std::string& clients)
{
    double best = slowdown(r, clients, kPeers[0]);
    for (const std::string& p : kPeers)
        best = std::min(best, slowdown(r, clients, p));
    return best;
}

// ---- printing -------------------------------------------------------------

void row(const std::vector<std::string>& cells)
{
    std::printf("|");
    for (const std::string& c : cells)
        std::printf(" %s |", c.c_str());
    std::printf("\n");
}

void header(const std::vector<std::string>& cells)
{
    row(cells);
    std::vector<std::string> rule(cells.size(), "---");
    row(rule);
}

struct target {
    std::string figure;
    std::string now;
    std::string vs_bare;
    std::string vs_best;
    std::string goal;
    bool met;
};

void print_targets(const std::vector<round>& rs, int n, const lock_counts& locks)
{
    std::vector<target> t;
    const std::string hot_slot = "hot/slot256", hot_tree = "hot/tree4096";
    const std::string mix_slot = "mix/uniform/slot256", mix_tree = "mix/uniform/tree60000";

    stats slot_vs_bare = measure(rs, [&](const round& r) { return share(r, hot_slot, "module") / share(r, hot_slot, kBare); });
    t.push_back({"slot client, one processor: module's share ÷ bare atomic add's", ranged(slot_vs_bare),
                 ranged(slot_vs_bare),
                 ranged(measure(rs, [&](const round& r) { return share(r, hot_slot, "module") / best_share(r, hot_slot); })),
                 "≤ 3", slot_vs_bare.median <= 3});

    stats tree_hot = measure(rs, [&](const round& r) { return share(r, hot_tree, "module") / share(r, hot_slot, "module"); });
    t.push_back({"tree client (4096 nodes) ÷ slot client, one hot client", ranged(tree_hot),
                 ranged(measure(rs, [&](const round& r) { return share(r, hot_tree, "module") / share(r, hot_tree, kBare); })),
                 ranged(measure(rs, [&](const round& r) { return share(r, hot_tree, "module") / best_share(r, hot_tree); })),
                 "≤ 2", tree_hot.median <= 2});

    stats tree_mix = measure(rs, [&](const round& r) { return share(r, mix_tree, "module") / share(r, mix_slot, "module"); });
    stats tree_mix_ns = measure(rs, [&](const round& r) { return share(r, mix_tree, "module"); });
    stats slot_mix_ns = measure(rs, [&](const round& r) { return share(r, mix_slot, "module"); });
    t.push_back({"tree ÷ slot, 60 000 tree clients in a rotating shuffled mix",
                 ranged(tree_mix) + " (" + num(tree_mix_ns.median) + " vs " + num(slot_mix_ns.median) + " ns)",
                 ranged(measure(rs, [&](const round& r) { return share(r, mix_tree, "module") / share(r, mix_tree, kBare); })),
                 ranged(measure(rs, [&](const round& r) { return share(r, mix_tree, "module") / best_share(r, mix_tree); })),
                 "≤ 3", tree_mix.median <= 3});

    const std::string threads = std::to_string(n);
    stats tree_eff = measure(rs, [&](const round& r) { return efficiency(r, "tree_distinct", "module", n); });
    stats slot_eff = measure(rs, [&](const round& r) { return efficiency(r, "slot_distinct", "module", n); });
    stats chain_eff = measure(rs, [&](const round& r) { return efficiency(r, "chain", "", n); });
    stats tree_vs_slot = measure(rs, [&](const round& r) {
        return efficiency(r, "tree_distinct", "module", n) / efficiency(r, "slot_distinct", "module", n);
    });
    stats tree_1 = measure(rs, [&](const round& r) { return rate(r, "tree_distinct", "module", 1) / 1e6; });
    stats tree_n = measure(rs, [&](const round& r) { return rate(r, "tree_distinct", "module", n) / 1e6; });
    t.push_back({"distinct tree clients, " + threads + " threads: throughput ÷ (" + threads + " × one thread)",
                 ranged(tree_eff) + " (" + num(tree_1.median) + " → " + num(tree_n.median) + " M packets/s)",
                 ranged(measure(rs, [&](const round& r) {
                     return efficiency(r, "tree_distinct", "module", n) / efficiency(r, "tree_distinct", kBare, n);
                 })),
                 ranged(measure(rs, [&](const round& r) {
                     return efficiency(r, "tree_distinct", "module", n) / best_efficiency(r, "tree_distinct", n);
                 })),
                 "≥ 0.8 × the slots' " + num(slot_eff.median) + " (now " + num(tree_vs_slot.median) + " ×)",
                 tree_vs_slot.median >= 0.8});

    stats slot_vs_chain = measure(rs, [&](const round& r) {
        return efficiency(r, "slot_distinct", "module", n) / efficiency(r, "chain", "", n);
    });
    t.push_back({"distinct slot clients, same", ranged(slot_eff) + " (the chain alone " + num(chain_eff.median) + ")",
                 ranged(measure(rs, [&](const round& r) {
                     return efficiency(r, "slot_distinct", "module", n) / efficiency(r, "slot_distinct", kBare, n);
                 })),
                 ranged(measure(rs, [&](const round& r) {
                     return efficiency(r, "slot_distinct", "module", n) / best_efficiency(r, "slot_distinct", n);
                 })),
                 "keep: ≥ 0.85 × the chain alone's (now " + num(slot_vs_chain.median) + " ×)",
                 slot_vs_chain.median >= 0.85});

    stats shared = measure(rs, [&](const round& r) { return rate(r, "slot_shared", "module", n) / 1e6; });
    stats shared_vs_bare = measure(rs, [&](const round& r) {
        return rate(r, "slot_shared", "module", n) / rate(r, "slot_shared", kBare, n);
    });
    t.push_back({"one slot shared by all " + threads + " threads, M packets/s", ranged(shared), ranged(shared_vs_bare),
                 ranged(measure(rs, [&](const round& r) {
                     return rate(r, "slot_shared", "module", n) / best_rate(r, "slot_shared", n);
                 })),
                 "≥ the bare shared atomic add's ÷ 2", shared_vs_bare.median >= 0.5});

    if (!locks.empty()) {
        unsigned long most = 0;
        for (const char* k : {"slot_upload", "slot_download", "slot_upload_quota", "slot_download_quota"}) {
            auto it = locks.find(k);
            if (it != locks.end())
                most = std::max(most, it->second);
        }
        t.push_back({"64-bit counter operations per slot packet that take a lock on 32-bit targets",
                     std::to_string(most), "—", "—", "≤ 1", most <= 1});
    }

    std::printf("## Targets\n\n");
    header({"figure", "now", "÷ bare add", "÷ best peer", "target", "met"});
    for (const target& x : t)
        row({x.figure, x.now, x.vs_bare, x.vs_best, x.goal, x.met ? "yes" : "no"});
}

void print_one_processor(const std::vector<round>& rs)
{
    std::printf("\n## One processor, ns per packet\n\n"
                "The chain alone, then what each subject adds to it; a cell is the median ±"
                " half the rounds' range.\n\n");
    std::vector<std::string> cols{"packets", "chain alone"};
    cols.insert(cols.end(), kCounters.begin(), kCounters.end());
    cols.push_back("module ÷ bare add");
    cols.push_back("module ÷ best peer");
    header(cols);
    std::vector<std::string> cases{"hot/slot256", "hot/tree4096"};
    for (const char* clients : {"slot256", "tree1000", "tree10000", "tree60000"})
        for (const char* shape : {"uniform", "zipf"})
            cases.push_back(std::string("mix/") + shape + "/" + clients);
    for (const std::string& c : cases) {
        std::vector<std::string> cells{c, spread(measure(rs, [&](const round& r) { return get(r, one(c, "chain")).cpu_ns; }))};
        for (const std::string& s : kCounters)
            cells.push_back(spread(measure(rs, [&](const round& r) { return share(r, c, s); })));
        cells.push_back(ranged(measure(rs, [&](const round& r) { return share(r, c, "module") / share(r, c, kBare); })));
        cells.push_back(ranged(measure(rs, [&](const round& r) { return share(r, c, "module") / best_share(r, c); })));
        row(cells);
    }
}

void print_scaling(const std::vector<round>& rs, int n)
{
    std::printf("\n## %d processors: M packets/s, all threads together, and in brackets ÷ (%d × one thread)\n\n", n, n);
    std::vector<std::string> cols{"clients", "chain alone"};
    cols.insert(cols.end(), kCounters.begin(), kCounters.end());
    cols.push_back("module ÷ bare add");
    cols.push_back("module ÷ best peer");
    header(cols);
    auto cell = [&](const std::string& shape, const std::string& subject) {
        stats m = measure(rs, [&](const round& r) { return rate(r, shape, subject, n) / 1e6; });
        stats e = measure(rs, [&](const round& r) { return efficiency(r, shape, subject, n); });
        return spread(m) + " (" + num(e.median) + ")";
    };
    for (const std::string shape : {"slot_distinct", "slot_shared", "tree_distinct", "tree_shared"}) {
        std::vector<std::string> cells{shape, shape == "slot_distinct" ? cell("chain", "") : ""};
        bool peers = shape != "tree_shared";
        for (const std::string& s : kCounters)
            cells.push_back(s == "module" || peers ? cell(shape, s) : "");
        if (peers) {
            cells.push_back(ranged(measure(rs, [&](const round& r) { return rate(r, shape, "module", n) / rate(r, shape, kBare, n); })));
            cells.push_back(ranged(measure(rs, [&](const round& r) { return rate(r, shape, "module", n) / best_rate(r, shape, n); })));
        } else {
            cells.push_back("");
            cells.push_back("");
        }
        row(cells);
    }
}

void print_status(const std::vector<round>& rs)
{
    std::printf("\n## Reading the whole table back to back during traffic: the packet path's slowdown\n\n"
                "One thread forwards a uniform mix; the ratio of its time per packet with a reader"
                " running to its time without.\n\n");
    std::vector<std::string> cols{"clients"};
    cols.insert(cols.end(), kCounters.begin(), kCounters.end());
    cols.push_back("module ÷ bare add");
    cols.push_back("module ÷ best peer");
    header(cols);
    for (const std::string clients : {"slot256", "tree10000"}) {
        std::vector<std::string> cells{clients};
        for (const std::string& s : kCounters)
            cells.push_back(spread(measure(rs, [&](const round& r) { return slowdown(r, clients, s); })));
        cells.push_back(ranged(measure(rs, [&](const round& r) { return slowdown(r, clients, "module") / slowdown(r, clients, kBare); })));
        cells.push_back(ranged(measure(rs, [&](const round& r) { return slowdown(r, clients, "module") / best_slowdown(r, clients); })));
        row(cells);
    }
}

void print_sweep(const std::vector<round>& rs)
{
    const std::string name = "BM_sweep/tree60000/module";
    stats us = measure(rs, [&](const round& r) { return get(r, name).cpu_ns / 1000; });
    stats per = measure(rs, [&](const round& r) { return get(r, name).cpu_ns / get(r, name).counters.at("records"); });
    double records = get(rs.front(), name).counters.at("records");
    std::printf("\n## Release sweep\n\n"
                "Over %.0f records (256 slots, the rest in the tree), holding the tree's lock: %s µs per"
                " sweep, %s ns per record.  The peers have no sweep.\n",
                records, spread(us).c_str(), spread(per).c_str());
}

void print_locks(const lock_counts& locks)
{
    std::printf("\n## 64-bit atomic operations per packet that take a lock on a 32-bit target\n\n");
    if (locks.empty()) {
        std::printf("Not measured: bw_bench_atomic64 did not run.\n");
        return;
    }
    header({"packet", "operations"});
    for (const auto& [kind, n] : locks)
        row({kind, std::to_string(n)});
}

}  // namespace

std::string figure_filter(int threads)
{
    return "^BM_(hot|mix|status|sweep)/|^BM_scale/.*/threads:(1|" + std::to_string(threads) + ")$";
}

void print_report(const std::vector<round>& rounds, int threads, int repetitions, const lock_counts& locks)
{
    std::printf("# bandwidth benchmark report\n\n"
                "%zu round(s), each running every benchmark %d time(s) and keeping its best run;"
                " figures are medians over the rounds,"
                " [low–high] the rounds' range.  \"Share\" is what a subject adds to the platform's"
                " forward chain alone, in the forwarding thread's processor time; throughputs and"
                " slowdowns are by the wall clock.  Best peer: the best of spin_arrays, percpu_hash and"
                " rwlock_hash in that round.\n\n",
                rounds.size(), repetitions);
    print_targets(rounds, threads, locks);
    print_one_processor(rounds);
    print_scaling(rounds, threads);
    print_status(rounds);
    print_sweep(rounds);
    print_locks(locks);
}

}  // namespace bwreport
