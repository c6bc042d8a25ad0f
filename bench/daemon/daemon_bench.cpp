// bwd's core at 100 to 60,000 clients: the module on the user-space
// kernel, a real SQLite file, the HTTP listener on loopback, and every
// client active in every sample.  What it takes per sample and changed
// client, what the status page, a client's page and /metrics cost, bwd's
// peak memory, and what a day of samples writes to the database.
//
// Peak RSS is the process's: run one client count per process to read it
// (bench/README.md).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module/host/host.h"
#include "tools/bwd/config.h"
#include "tools/bwd/daemon.h"
#include "tools/bwd/log.h"
#include "tools/bwd/services.h"
#include "tools/manager/host/host_transport.h"

namespace {

struct quiet : bwd::logger {
    void write(bwd::priority, std::string_view) override {}
};

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// A line of /proc/self/status in MiB: VmRSS (resident now) or VmHWM (the
// peak since the last reset_peak()).
double status_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

// The peak starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Bytes this process has written with write(2) and pwrite(2) so far.
uint64_t bytes_written() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

std::string address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// The daemon, its listener and `n` clients that each sent a packet, all
// sampled once.
struct router {
    explicit router(int n, int64_t commit_interval = 60) : clients(n) {
        host::reset();
        if (host::module_load() != 0) std::abort();
        char tmpl[] = "/tmp/bwd-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // A quota for every client: one range rule per /24 in use.
        std::string toml = "lan = \"10.0.0.0/16\"\ninterval = 60\n";
        // Left out at the default, so that a daemon without the setting runs too.
        if (commit_interval != 60) toml += "commit_interval = " + std::to_string(commit_interval) + "\n";
        toml += "[names]\nethers = \"" + dir + "/ethers\"\n";
        for (int net = 0; net <= (n - 1) / 250; ++net)
            toml += "[[rule]]\nrange = \"" + address(net * 250) + "-" + address(net * 250 + 249) +
                    "\"\nup = \"10G\"\ndown = \"10G\"\n";
        bwd::config c = bwd::parse_config(toml, "bench.toml");
        c.http_listen = bwd::http::listen_address{"127.0.0.1", 0};
        bwd::environment env;
        env.open_netlink = [] { return manager::open_host_netlink(); };
        env.now = [] { return host::clock_now(); };
        env.database_path = dir + "/usage.db";
        env.log = &log;
        for (int i = 0; i < n; ++i) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
            frames.push_back(host::ipv4_frame(address(i), "198.51.100.1", 100, mac));
        }
        d = std::make_unique<bwd::daemon>(c, env);
        extras = std::make_unique<bwd::services>(*d, log, nullptr);
        d->start();
        extras->begin();
        traffic();
        minute();
    }
    ~router() {
        extras.reset();
        d.reset();
        host::module_unload();
        std::string rm = "rm -rf " + dir;
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    // Every client sends a packet.
    void traffic() {
        for (const auto& f : frames) host::forward(f);
    }
    // A minute later: the daemon's loop does what is due.
    void minute() {
        host::clock_set(host::clock_now() + 60);
        d->handle_events();
        d->tick();
    }
    // GET path: the body's size, counted as it comes and not kept (the
    // peak is the daemon's); 0 for anything but 200.
    size_t get(const std::string& path) {
        httplib::Client client("127.0.0.1", extras->http_port());
        size_t size = 0;
        auto r = client.Get(path, [&](const char*, size_t n) {
            size += n;
            return true;
        });
        return r && r->status == 200 ? size : 0;
    }

    int clients;
    std::string dir;
    quiet log;
    std::vector<host::packet> frames;
    std::unique_ptr<bwd::daemon> d;
    std::unique_ptr<bwd::services> extras;
};

void counters(benchmark::State& state, int n) {
    state.counters["clients"] = n;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// One sample with every client moved, and its commit.
void BM_sample(benchmark::State& state) {
    const int n = int(state.range(0));
    router r(n);
    for (auto _ : state) {
        state.PauseTiming();
        r.traffic();
        state.ResumeTiming();
        r.minute();
    }
    // Wall-clock seconds per changed client (printed as "3.1us").
    state.counters["per_client"] = benchmark::Counter(double(n) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    counters(state, n);
}

// The requests' cost in memory: how far the peak rises above what the
// daemon holds before them (set up, sampled once).
void get_path(benchmark::State& state, const std::string& path) {
    const int n = int(state.range(0));
    router r(n);
    const std::string p = path == "/client?id=" ? path + std::to_string(n / 2) : path;
    reset_peak();
    const double before = status_mib("VmRSS:");
    size_t size = 0;
    for (auto _ : state)
        if ((size = r.get(p)) == 0) return state.SkipWithError(("GET " + p + " failed").c_str());
    state.counters["KB"] = double(size) / 1000.0;
    counters(state, n);
    state.counters["rss_before_MiB"] = before;
    state.counters["raised_MiB"] = status_mib("VmHWM:") - before;
}

void BM_status_page(benchmark::State& state) { get_path(state, "/"); }
void BM_client_page(benchmark::State& state) { get_path(state, "/client?id="); }
void BM_metrics(benchmark::State& state) { get_path(state, "/metrics"); }

// A day of samples a minute apart, every client active in each: what
// reaches the database file and its log, at a commit interval of
// range(1) seconds.
void BM_day(benchmark::State& state) {
    const int n = int(state.range(0));
    router r(n, state.range(1));
    uint64_t written = 0;
    for (auto _ : state) {
        const uint64_t before = bytes_written();
        for (int m = 0; m < 1440; ++m) {
            r.traffic();
            r.minute();
        }
        written = bytes_written() - before;
    }
    state.counters["MB_written_per_day"] = double(written) / 1e6 / double(state.iterations());
    counters(state, n);
}

BENCHMARK(BM_sample)->Arg(100)->Arg(1000)->Arg(10000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_page)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_page)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_metrics)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day)->Args({1000, 60})->Args({1000, 300})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
