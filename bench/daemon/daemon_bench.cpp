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
#include "tools/store/store.h"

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

// What this process has written so far: `wchar`, the bytes of its write(2)
// and pwrite(2) calls; `write_bytes`, the page cache's bytes it made dirty,
// which the file system must write out (whole 4 KiB pages).
uint64_t io_counter(const std::string& name) {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == name + ":") return value;
    return 0;
}

std::string address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

std::string mac_of(int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return mac;
}

// A database as a router's is after weeks: the `n` clients known and the
// hourly history full to its bound (`rows`, the oldest hours first), so
// that a day's writes are those of the steady state, not of a young file.
void fill_history(const std::string& path, int n, int64_t rows, int64_t now) {
    bwd::store db(path, bwd::store::mode::read_write);
    bwd::store::transaction t(db);
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(db.client(mac_of(i), address(i), now - 86400));
    const int64_t hours = rows / n, first = now - now % 3600 - hours * 3600;
    for (int64_t h = 0; h < hours; ++h)
        for (int64_t id : ids) db.add_hour(id, first + h * 3600, 6000, 0);
    t.commit();
}

// The daemon, its listener and `n` clients that each sent a packet, all
// sampled once.
struct router {
    // `busy`: each client moves up to 12 KB up and 60 KB down a minute, in
    // 1,500-byte packets (so that its deltas take 3 and 4 bytes), rather
    // than one 100-byte upload.
    explicit router(int n, int64_t commit_interval = 60, bool full_history = false, bool busy = false)
        : clients(n), busy(busy) {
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
            frames.push_back(host::ipv4_frame(address(i), "198.51.100.1", busy ? 1500 : 100, mac_of(i)));
            if (busy) downloads.push_back(host::ipv4_frame("198.51.100.1", address(i), 1500, "02:00:00:ff:ff:ff"));
        }
        if (full_history) fill_history(env.database_path, n, c.history_rows, host::clock_now());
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
        if (!busy) {
            for (const auto& f : frames) host::forward(f);
            return;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            for (size_t k = 0; k <= i % 8; ++k) host::forward(frames[i]);
            for (size_t k = 0; k <= i * 7 % 40; ++k) host::forward(downloads[i]);
        }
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
    bool busy;
    std::vector<host::packet> frames, downloads;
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

// One rate tick between samples with every client moved: the module's
// counters read, the rates over the windows worked out and the page's view
// published, nothing written.  The samples between are not timed.
void BM_rate_tick(benchmark::State& state) {
    const int n = int(state.range(0));
    router r(n);
    int ticks = 0;  // since the sample
    for (auto _ : state) {
        state.PauseTiming();
        r.traffic();
        if (++ticks == 60 / bwd::kDefaultRateInterval) {
            host::clock_set(host::clock_now() + bwd::kDefaultRateInterval);
            r.d->tick();
            ticks = 1;
        }
        host::clock_set(host::clock_now() + bwd::kDefaultRateInterval);
        state.ResumeTiming();
        r.d->tick();
    }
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
// range(1) seconds, with the hourly history full to its bound (range(2)
// 1) or empty (0, a new database), the clients light (range(3) 0) or busy
// (1).
void BM_day(benchmark::State& state) {
    const int n = int(state.range(0));
    router r(n, state.range(1), state.range(2) != 0, state.range(3) != 0);
    uint64_t written = 0, dirtied = 0;
    for (auto _ : state) {
        const uint64_t before = io_counter("wchar"), dirty_before = io_counter("write_bytes");
        for (int m = 0; m < 1440; ++m) {
            r.traffic();
            r.minute();
        }
        written = io_counter("wchar") - before;
        dirtied = io_counter("write_bytes") - dirty_before;
    }
    state.counters["MB_written_per_day"] = double(written) / 1e6 / double(state.iterations());
    state.counters["MB_dirtied_per_day"] = double(dirtied) / 1e6 / double(state.iterations());
    counters(state, n);
}

BENCHMARK(BM_sample)->Arg(100)->Arg(1000)->Arg(10000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rate_tick)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_page)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_client_page)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_metrics)->Arg(1000)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_day)
    ->Args({1000, 60, 1, 0})
    ->Args({1000, 300, 1, 0})
    ->Args({1000, 60, 0, 0})
    ->Args({1000, 60, 1, 1})
    ->Args({1000, 300, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
