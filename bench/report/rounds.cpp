#include "bench/report/rounds.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bwreport {
namespace {

class collector : public benchmark::BenchmarkReporter {
public:
    collector(round* into, int round_no, int rounds) : into_(into), round_no_(round_no), rounds_(rounds) {}

    bool ReportContext(const Context&) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            if (r.error_occurred) {
                std::fprintf(stderr, "bw_bench_report: %s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
                std::exit(1);
            }
            sample s;
            s.ns = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
            s.cpu_ns = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations);
            for (const auto& [name, counter] : r.counters)
                s.counters[name] = counter.value;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                s.per_second = it->second.value;
            auto [it_round, fresh] = into_->emplace(r.benchmark_name(), s);
            if (!fresh) {
                sample& best = it_round->second;
                best.ns = std::min(best.ns, s.ns);
                best.cpu_ns = std::min(best.cpu_ns, s.cpu_ns);
                best.per_second = std::max(best.per_second, s.per_second);
            } else {
                ++done_;
            }
        }
        if (isatty(STDERR_FILENO))
            std::fprintf(stderr, "\rround %d/%d: %zu benchmarks done ", round_no_, rounds_, done_);
    }

    void Finalize() override
    {
        std::fprintf(stderr, "%sround %d/%d: %zu benchmarks done\n", isatty(STDERR_FILENO) ? "\r" : "", round_no_,
                     rounds_, done_);
    }

private:
    round* into_;
    int round_no_;
    int rounds_;
    size_t done_ = 0;
};

}  // namespace

std::vector<round> run_rounds(const std::string& filter, int rounds)
{
    std::vector<round> out(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        collector c(&out[static_cast<size_t>(i)], i + 1, rounds);
        if (benchmark::RunSpecifiedBenchmarks(&c, filter) == 0) {
            std::fprintf(stderr, "bw_bench_report: no benchmark matches %s\n", filter.c_str());
            std::exit(1);
        }
    }
    return out;
}

}  // namespace bwreport
