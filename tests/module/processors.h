// Test threads standing in for processors that run the forward hook at once.
#pragma once

#include <thread>
#include <vector>

namespace bwtest {

// One thread per core, at least two and at most eight.
inline unsigned processors()
{
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : (n > 8 ? 8 : n);
}

// Runs work(cpu) on n threads at once and waits for all of them.
template <typename Work>
void on_every_processor(unsigned n, Work work)
{
    std::vector<std::thread> cpus;
    for (unsigned cpu = 0; cpu < n; cpu++)
        cpus.emplace_back(work, cpu);
    for (auto& t : cpus)
        t.join();
}

}  // namespace bwtest
