// The report's figures, computed round by round from the benchmarks'
// samples, and printed as Markdown tables: each figure as the median over
// the rounds with the rounds' range, beside the bare atomic addition (the
// limit) and the best of the peer designs a user would pick instead
// (spin_arrays, percpu_hash, rwlock_hash), and the targets with whether
// they are met.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/report/rounds.h"

namespace bwreport {

// Benchmarks every figure needs, as a filter for run_rounds, for `threads`
// processors at most.
std::string figure_filter(int threads);

// Packets' 64-bit atomic operations that take a lock on a 32-bit target,
// by kind of packet (bw_bench_atomic64's output); empty when not measured.
using lock_counts = std::map<std::string, unsigned long>;

void print_report(const std::vector<round>& rounds, int threads, int repetitions, const lock_counts& locks);

}  // namespace bwreport
