// The tree's index: tree clients counted with no lock while the index grows
// under them, and given back when all state is cleared.
#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/client_store.h"
#include "harness.h"
#include "processors.h"
#include "status_lines.h"

namespace bwtest {
namespace {

using TreeIndexConcurrentTest = module_test;

// Client i of a /16 in which slot owners hold 10.0.0.x: the others share
// their last octets and live in the tree.
std::string client(size_t i) { return "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

std::string mac_of(size_t i)
{
    char m[18];
    snprintf(m, sizeof(m), "02:00:00:%02x:%02x:%02x", unsigned(i >> 16) & 0xff, unsigned(i >> 8) & 0xff,
             unsigned(i) & 0xff);
    return m;
}

TEST_F(TreeIndexConcurrentTest, CountsStayExactWhileTheIndexGrowsUnderTheTraffic)
{
    run("10.0.0.0/16");
    for (int octet = 1; octet <= 250; octet++)
        send("10.0.0." + std::to_string(octet), "8.8.8.8", 40);
    const ks_u32 first_buckets = bw::tree_index_buckets();

    // Each processor creates its own share of the tree clients and keeps
    // counting into all of them, while another task reads the status file
    // over and over: each read may grow the index.
    const size_t n = 5000;
    const unsigned cpus = processors();
    const int rounds = 3;
    std::atomic<bool> done{false};
    std::barrier all_created(static_cast<std::ptrdiff_t>(cpus));
    std::thread reader([&] {
        while (!done.load())
            read_status();
    });
    on_every_processor(cpus, [&](unsigned cpu) {
        for (int r = 0; r < rounds; r++)
            for (size_t c = cpu; c < n; c += cpus) {
                host::forward(host::ipv4_frame(client(c), "8.8.8.8", 100, mac_of(c)));
                host::forward(host::ipv4_frame("8.8.8.8", client(c), 200));
            }
        // Then everyone's clients, not only this processor's own.
        all_created.arrive_and_wait();
        for (size_t c = 0; c < n; c++)
            host::forward(host::ipv4_frame("8.8.8.8", client(c), 50));
    });
    done.store(true);
    reader.join();

    auto lines = parse_status(read_status());
    ASSERT_EQ(lines.size(), n);  // slot owners have downloaded nothing
    size_t exact = 0;
    for (const status_line& l : lines) {
        // The first upload of each client created its record; every later
        // packet, both directions, is counted.
        if (l.up == 100u * rounds && l.down == 200u * rounds + 50u * cpus)
            exact++;
        else
            ADD_FAILURE() << l.ip << " up " << l.up << " down " << l.down;
    }
    EXPECT_EQ(exact, n);
    EXPECT_GE(bw::tree_index_buckets(), n) << "the index grew to the tree";
    EXPECT_GT(bw::tree_index_buckets(), first_buckets);

    // Clearing all state gives the grown table back (the harness checks that
    // nothing is left allocated) and starts again from the first table.
    ASSERT_EQ(mgr->gateway("10.0.0.0/16"), 0);
    EXPECT_EQ(bw::tree_index_buckets(), first_buckets);
    send("10.0.0.1", "8.8.8.8", 40);
    send(client(0), "8.8.8.8", 40, mac_of(0));
    send("8.8.8.8", client(0), 60);
    auto after = parse_status(read_status());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].down, 60u);
}

}  // namespace
}  // namespace bwtest
