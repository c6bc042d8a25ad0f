// Rounds of benchmarks for the report: every selected benchmark once per
// round, round after round, so that a change in the machine's load touches
// every figure of a round alike instead of a few figures entirely.  Within
// a round each benchmark runs a few times back to back and keeps its best
// run (least time, most throughput): on a machine shared with other work,
// the best of a few short runs is the one least disturbed by it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bwreport {

// The best of a benchmark's runs in one round, each field on its own.
struct sample {
    double ns = 0;          // wall-clock per iteration (per packet, all threads together)
    double cpu_ns = 0;      // the timing thread's processor time per iteration
    double per_second = 0;  // items per second, all threads together
    std::map<std::string, double> counters;
};

// One round's samples by benchmark name (as Google Benchmark prints it).
using round = std::map<std::string, sample>;

// Runs the benchmarks whose names match `filter` (a regular expression),
// `rounds` times, each `repetitions` times per round (Google Benchmark's
// --benchmark_repetitions, set by the caller).  Progress goes to stderr.
// Stops with a message when a benchmark reports an error.
std::vector<round> run_rounds(const std::string& filter, int rounds);

}  // namespace bwreport
