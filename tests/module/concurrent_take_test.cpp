// Counters taken while several processors count into them: no byte is lost
// or taken twice, and each record's events alternate as its mark does.
#include <atomic>
#include <map>
#include <thread>

#include "daemon_fixture.h"
#include "processors.h"

namespace bwtest {
namespace {

using TakeConcurrentTest = daemon_test;

TEST_F(TakeConcurrentTest, EveryByteIsTakenExactlyOnceWhilePacketsFlow)
{
    run("10.0.0.0/16");
    // Quotas of 2 KiB each way: clients keep crossing them between takes.
    ASSERT_EQ(mgr->rules({{BW_MATCH_RANGE, "10.0.0.1", "10.0.3.254", "", 2, 2}}), 0);
    // 16 last octets shared by three clients each: 16 slots, 32 tree nodes.
    std::vector<std::string> clients;
    for (int octet = 1; octet <= 16; octet++)
        for (int net = 0; net < 3; net++)
            clients.push_back("10.0." + std::to_string(net) + "." + std::to_string(octet));

    const unsigned cpus = processors();
    constexpr int kRounds = 150;
    auto up_len = [](unsigned cpu, size_t c, int round) { return uint16_t(60 + (cpu * 7 + c * 3 + round) % 400); };
    auto down_len = [](unsigned cpu, size_t c, int round) { return uint16_t(40 + (cpu * 5 + c + round * 11) % 900); };

    std::map<std::string, std::pair<uint64_t, uint64_t>> taken;  // down, up
    auto add = [&](const std::vector<::manager::record_state>& page) {
        for (const auto& r : page) {
            auto& t = taken[::manager::format_ipv4(r.ip)];
            t.first += r.down_bytes;
            t.second += r.up_bytes;
        }
    };
    std::atomic<bool> done{false};
    // A take comes only after 64 frames each way per client since the one
    // before (at least 64 * 40 bytes, past either quota), so that every
    // client crosses its quotas between takes however the threads are
    // scheduled; a taker that ran between every few frames would leave
    // nothing to cross on a loaded machine.
    std::atomic<uint64_t> forwarded{0};
    const uint64_t frames_between_takes = 2 * 64 * clients.size();
    size_t takes = 0;
    std::thread taker([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const uint64_t now = forwarded.load(std::memory_order_relaxed);
            if (now - last < frames_between_takes) {
                std::this_thread::yield();
                continue;
            }
            last = now;
            daemon->take_counters(add);
            ++takes;
        }
    });
    on_every_processor(cpus, [&](unsigned cpu) {
        for (int round = 0; round < kRounds; round++)
            for (size_t c = 0; c < clients.size(); c++) {
                host::forward(host::ipv4_frame(clients[c], "8.8.8.8", up_len(cpu, c, round), "02:00:00:00:00:01"));
                host::forward(host::ipv4_frame("8.8.8.8", clients[c], down_len(cpu, c, round)));
                forwarded.fetch_add(2, std::memory_order_relaxed);
            }
    });
    done.store(true);
    taker.join();
    daemon->take_counters(add);
    EXPECT_GT(takes, 0u);

    for (size_t c = 0; c < clients.size(); c++) {
        uint64_t down = 0, up = 0;
        for (unsigned cpu = 0; cpu < cpus; cpu++)
            for (int round = 0; round < kRounds; round++) {
                up += up_len(cpu, c, round);
                down += down_len(cpu, c, round);
            }
        EXPECT_EQ(taken[clients[c]].second, up) << clients[c] << " upload";
        EXPECT_EQ(taken[clients[c]].first, down) << clients[c] << " download";
    }

    // Per client: over-quota, release, over-quota, ... and, after the last
    // take, released.
    std::map<std::string, std::vector<int>> seq;
    for (const event& e : events->take())
        seq[e.ip].push_back(e.cmd);
    for (const auto& [client, cmds] : seq) {
        ASSERT_FALSE(cmds.empty());
        for (size_t i = 0; i < cmds.size(); i++)
            ASSERT_EQ(cmds[i], i % 2 ? BW_NL_EVT_RELEASE : BW_NL_EVT_OVER_QUOTA) << client << " event " << i;
        EXPECT_EQ(cmds.back(), BW_NL_EVT_RELEASE) << client;
    }
    EXPECT_EQ(seq.size(), clients.size()) << "every client crossed a quota";
    for (const auto& r : daemon->records())
        EXPECT_FALSE(r.over_quota);
}

}  // namespace
}  // namespace bwtest
