// Rounds of benchmarks for the report: every selected benchmark once per
// round, round after round, so that a change in the machine's load touches
// every figure of a round alike instead of a few figures entirely.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bwreport {

struct sample {
    double ns = 0;          // wall-clock per iteration (per packet, all threads together)
    double cpu_ns = 0;      // the timing thread's processor time per iteration
    double per_second = 0;  // items per second, all threads together
    std::map<std::string, double> counters;
};

// One round's samples by benchmark name (as Google Benchmark prints it).
using round = std::map<std::string, sample>;

// Runs the benchmarks whose names match `filter` (a regular expression),
// `rounds` times.  Progress goes to stderr.  Stops with a message when a
// benchmark reports an error.
std::vector<round> run_rounds(const std::string& filter, int rounds);

}  // namespace bwreport
