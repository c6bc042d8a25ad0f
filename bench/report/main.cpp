// bw_bench_report: every figure of the benchmark report in one command.
//
//   bw_bench_report [--rounds N] [--repetitions K] [--min-time SECONDS]
//                   [--atomic64 PATH]
//
// Runs the one-processor, mix, scaling (one thread and one per processor),
// status-read and sweep benchmarks of bw_bench in N alternating rounds
// (default 5), each benchmark K times per round (default 3, the best run
// kept) for at least SECONDS each (default 0.1), runs bw_bench_atomic64
// (default: beside this program) for the
// count of locked 64-bit operations, and prints the report in Markdown on
// standard output.  Exit codes: 0 done, 1 a benchmark failed, 2 usage.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/figures.h"
#include "bench/report/rounds.h"
#include "bench/router.h"

namespace {

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr,
                 "bw_bench_report: %s\n"
                 "usage: bw_bench_report [--rounds N] [--repetitions K] [--min-time SECONDS]"
                 " [--atomic64 PATH]\n",
                 why.c_str());
    std::exit(2);
}

std::string beside_me(const char* name)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return name;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

bwreport::lock_counts count_locks(const std::string& path)
{
    bwreport::lock_counts out;
    if (access(path.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bw_bench_report: %s not found: locked 64-bit operations not counted\n", path.c_str());
        return out;
    }
    FILE* p = popen(path.c_str(), "r");
    if (!p) {
        std::fprintf(stderr, "bw_bench_report: cannot run %s\n", path.c_str());
        std::exit(1);
    }
    char kind[64];
    unsigned long n = 0;
    while (std::fscanf(p, "%63s %lu", kind, &n) == 2)
        out[kind] = n;
    int status = pclose(p);
    if (status != 0 || out.empty()) {
        std::fprintf(stderr, "bw_bench_report: %s failed (status %d)\n", path.c_str(), status);
        std::exit(1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int repetitions = 3;
    std::string min_time = "0.1";
    std::string atomic64 = beside_me("bw_bench_atomic64");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            usage(arg == "--help" ? "every figure of the benchmark report" : "missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--rounds" || arg == "--repetitions") {
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end || n < 1 || n > 100)
                usage(arg + ": not a number from 1 to 100: " + value);
            (arg == "--rounds" ? rounds : repetitions) = static_cast<int>(n);
        } else if (arg == "--min-time") {
            char* end = nullptr;
            double t = std::strtod(value.c_str(), &end);
            if (*end || !(t > 0 && t <= 60))
                usage("--min-time: not a number of seconds from 0 to 60: " + value);
            min_time = value;
        } else if (arg == "--atomic64") {
            atomic64 = value;
        } else {
            usage("unknown option " + arg);
        }
    }

    std::string time_flag = "--benchmark_min_time=" + min_time;
    std::string repetitions_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::vector<char*> gb_argv{argv[0], time_flag.data(), repetitions_flag.data()};
    int gb_argc = static_cast<int>(gb_argv.size());
    benchmark::Initialize(&gb_argc, gb_argv.data());

    int threads = static_cast<int>(std::thread::hardware_concurrency());
    if (threads < 1)
        threads = 1;
    bwreport::lock_counts locks = count_locks(atomic64);
    std::vector<bwreport::round> results = bwreport::run_rounds(bwreport::figure_filter(threads), rounds);
    bwbench::fresh_platform();
    bwreport::print_report(results, threads, repetitions, locks);
    benchmark::Shutdown();
    return 0;
}
