// Several processors forwarding at once: every byte counted exactly once.
#include <barrier>
#include <map>
#include <thread>
#include <vector>

#include "harness.h"
#include "processors.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using AccountingConcurrentTest = module_test;

TEST_F(AccountingConcurrentTest, EveryByteIsCountedOnceAndSlotsAreNeverShared)
{
    run("10.0.0.0/8");
    // 32 last octets, each shared by four clients: one of them wins the
    // slot, three live in the tree; all start at the same moment.
    std::vector<std::string> clients;
    for (int octet = 1; octet <= 32; octet++)
        for (int net = 0; net < 4; net++)
            clients.push_back("10.0." + std::to_string(net) + "." + std::to_string(octet));
    auto mac_of = [](size_t i) {
        char m[18];
        snprintf(m, sizeof(m), "02:00:00:00:%02x:%02x", unsigned(i >> 8) & 0xff, unsigned(i) & 0xff);
        return std::string(m);
    };

    const unsigned cpus = processors();
    const int rounds = 50;
    auto len_of = [](unsigned cpu, int round, size_t client) {
        return static_cast<uint16_t>(40 + (cpu * 7 + round * 13 + client) % 1400);
    };

    // First uploads race for the slots; then both directions.
    on_every_processor(cpus, [&](unsigned) {
        for (size_t c = 0; c < clients.size(); c++)
            host::forward(host::ipv4_frame(clients[c], "8.8.8.8", 64, mac_of(c)));
    });
    on_every_processor(cpus, [&](unsigned cpu) {
        for (int r = 0; r < rounds; r++)
            for (size_t c = 0; c < clients.size(); c++) {
                uint16_t len = len_of(cpu, r, c);
                host::forward(host::ipv4_frame(clients[c], "1.1.1.1", len, mac_of(c)));
                host::forward(host::ipv4_frame("1.1.1.1", clients[c], len + 1));
            }
    });

    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), clients.size());
    std::map<std::string, int> seen;
    for (size_t c = 0; c < clients.size(); c++) {
        uint64_t up = 64ull * cpus, down = 0;
        for (unsigned cpu = 0; cpu < cpus; cpu++)
            for (int r = 0; r < rounds; r++) {
                up += len_of(cpu, r, c);
                down += len_of(cpu, r, c) + 1u;
            }
        const status_line* l = find_line(lines, clients[c]);
        ASSERT_NE(l, nullptr) << clients[c];
        EXPECT_EQ(l->up, up) << clients[c];
        EXPECT_EQ(l->down, down) << clients[c];
        EXPECT_EQ(l->mac, mac_of(c));
        seen[clients[c]]++;
    }
    for (auto& [ip, n] : seen)
        EXPECT_EQ(n, 1) << ip << " listed more than once";

    // Slot lines come first, one per last octet: exactly one owner each.
    for (size_t i = 0; i < 32; i++) {
        std::string octet = lines[i].ip.substr(lines[i].ip.rfind('.') + 1);
        EXPECT_EQ(octet, std::to_string(i + 1)) << "slot section out of order at " << i;
    }
}

TEST_F(AccountingConcurrentTest, FirstPacketsOfClientsSharingASlotRaceForIt)
{
    // Every processor sends the first packet of its own client at the same
    // moment, all clients sharing one last octet: exactly one gets the slot.
    const unsigned cpus = processors();
    const int octets = 64;
    for (int round = 0; round < 10; round++) {
        run("10.0.0.0/8");
        std::barrier start(cpus);
        on_every_processor(cpus, [&](unsigned cpu) {
            for (int octet = 1; octet <= octets; octet++) {
                host::packet p = host::ipv4_frame("10.0." + std::to_string(cpu) + "." + std::to_string(octet),
                                                  "8.8.8.8", 64);
                start.arrive_and_wait();
                host::forward(p);
            }
        });
        for (unsigned cpu = 0; cpu < cpus; cpu++)
            for (int octet = 1; octet <= octets; octet++)
                send("8.8.8.8", "10.0." + std::to_string(cpu) + "." + std::to_string(octet), 100);
        auto lines = parse_status(read_status());
        ASSERT_EQ(lines.size(), cpus * octets) << "round " << round;
        for (const auto& l : lines) {
            EXPECT_EQ(l.up, 64u) << l.ip;
            EXPECT_EQ(l.down, 100u) << l.ip;
        }
    }
}

TEST_F(AccountingConcurrentTest, CommandsAndReadsWhileTrafficFlows)
{
    run("10.0.0.0/16");
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        int i = 0;
        while (!stop) {
            std::string a = "10.0." + std::to_string(i % 3) + "." + std::to_string(1 + i % 200);
            host::forward(host::ipv4_frame(a, "8.8.8.8", 100));
            host::forward(host::ipv4_frame("8.8.8.8", a, 200));
            i++;
        }
    });
    for (int i = 0; i < 300; i++) {
        EXPECT_EQ(mgr->reset(), 0);
        EXPECT_EQ(mgr->rules({{BW_MATCH_IP, "10.0.0.5", "", "", 1, 1}}), 0);
        EXPECT_EQ(mgr->stop(), 0);
        for (const auto& l : parse_status(read_status(97)))
            EXPECT_NE(l.ip, "0.0.0.0");
        EXPECT_EQ(mgr->gateway("10.0.0.0/16"), 0);
    }
    stop = true;
    traffic.join();
}

}  // namespace
}  // namespace bwtest
