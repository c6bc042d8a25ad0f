// Networks added and removed while several processors count: the hook
// reads the list a command replaces, and not a byte of the networks that
// stay is lost or counted twice.
#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"
#include "processors.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using NetworksConcurrentTest = module_test;

TEST_F(NetworksConcurrentTest, ListsReplacedUnderTrafficLoseNoByte)
{
    run("192.168.1.0/24");
    ASSERT_EQ(mgr->network(BW_NL_CMD_NET_ADD, "192.168.2.0/24"), 0);
    // Sixteen last octets, each shared by a home and a guest client: one
    // in its slot, the other in the tree.
    std::vector<std::string> clients;
    for (int octet = 1; octet <= 16; octet++)
        for (int net = 1; net <= 2; net++)
            clients.push_back("192.168." + std::to_string(net) + "." + std::to_string(octet));
    auto mac_of = [](size_t i) { return "02:00:00:00:00:" + std::string(1, "0123456789abcdef"[i / 16 % 16]) +
                                        std::string(1, "0123456789abcdef"[i % 16]); };

    for (size_t c = 0; c < clients.size(); c++)
        host::forward(host::ipv4_frame(clients[c], "8.8.8.8", 64, mac_of(c)));

    std::atomic<bool> done{false};
    std::thread admin([&] {
        manager m;
        // Each command publishes a new list and frees the old one after a
        // grace period, while the hook walks them.
        for (int i = 0; i < 100; i++) {
            EXPECT_EQ(m.network(BW_NL_CMD_NET_ADD, "10.9.0.0/16"), 0);
            EXPECT_EQ(m.network(BW_NL_CMD_NET_ADD, "10." + std::to_string(100 + i % 100) + ".0.0/16"), 0);
            EXPECT_EQ(m.network(BW_NL_CMD_NET_DEL, "10." + std::to_string(100 + i % 100) + ".0.0/16"), 0);
            EXPECT_EQ(m.network(BW_NL_CMD_NET_DEL, "10.9.0.0/16"), 0);
        }
        done.store(true);
    });
    const unsigned cpus = processors();
    // Traffic for as long as the commands go on, every processor counting
    // its own rounds.
    std::vector<int> rounds(cpus);
    on_every_processor(cpus, [&](unsigned cpu) {
        for (int r = 0; r == 0 || !done.load(); r++, rounds[cpu]++)
            for (size_t c = 0; c < clients.size(); c++) {
                host::forward(host::ipv4_frame(clients[c], "8.8.8.8", uint16_t(40 + cpu + c), mac_of(c)));
                host::forward(host::ipv4_frame("8.8.8.8", clients[c], uint16_t(400 + r % 1000)));
            }
    });
    admin.join();

    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), clients.size());
    for (size_t c = 0; c < clients.size(); c++) {
        uint64_t up = 64, down = 0;
        for (unsigned cpu = 0; cpu < cpus; cpu++)
            for (int r = 0; r < rounds[cpu]; r++) {
                up += 40 + cpu + c;
                down += 400 + r % 1000;
            }
        const status_line* l = find_line(lines, clients[c]);
        ASSERT_NE(l, nullptr) << clients[c];
        EXPECT_EQ(l->up, up) << clients[c];
        EXPECT_EQ(l->down, down) << clients[c];
    }
}

}  // namespace
}  // namespace bwtest
