// Several processors taking the same clients over their quotas at once: one
// over-quota event per crossing, one release per client, ids without gaps.
#include <barrier>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "harness.h"
#include "processors.h"

namespace bwtest {
namespace {

using QuotaConcurrentTest = module_test;

std::string mac_of(size_t i)
{
    char m[18];
    snprintf(m, sizeof(m), "02:00:00:00:%02x:%02x", static_cast<unsigned>((i >> 8) & 0xff),
             static_cast<unsigned>(i & 0xff));
    return m;
}

// Events of one kind per client address.
std::map<std::string, std::vector<event>> by_client(const std::vector<event>& es, int cmd)
{
    std::map<std::string, std::vector<event>> out;
    for (const event& e : es)
        if (e.cmd == cmd)
            out[e.ip].push_back(e);
    return out;
}

TEST_F(QuotaConcurrentTest, EachCrossingIsReportedOnceAndIdsRunWithoutGaps)
{
    run("10.0.0.0/16");
    // Covers every last octet from 2 to 63, whatever the third octet.
    rule all{BW_MATCH_RANGE, "10.0.0.1", "10.0.3.64", "", 2, 2};
    ASSERT_EQ(mgr->rules({all}), 0);

    // 32 last octets shared by four clients each: 32 slot owners, 96 in the tree.
    std::vector<std::string> clients;
    for (int octet = 2; octet <= 33; octet++)
        for (int net = 0; net < 4; net++)
            clients.push_back("10.0." + std::to_string(net) + "." + std::to_string(octet));
    const size_t n = clients.size();

    // Eight clients at a time, those of two last octets, on every processor
    // at once and in a different order on each: records are created side by
    // side (two slots, six nodes) and in races for the same slot or node, and
    // uploads and downloads pass their quotas on several processors together.
    // Each direction carries cpus * 12 * 120 bytes, past the 2048 of either
    // quota with two processors already.
    const unsigned cpus = processors();
    const size_t group = 8;
    std::barrier together(static_cast<std::ptrdiff_t>(cpus));
    on_every_processor(cpus, [&](unsigned cpu) {
        for (size_t first = 0; first < n; first += group) {
            together.arrive_and_wait();
            for (int i = 0; i < 12; i++)
                for (size_t k = 0; k < group; k++) {
                    size_t c = first + (k + cpu) % group;
                    host::forward(host::ipv4_frame(clients[c], "8.8.8.8", 120, mac_of(c)));
                    host::forward(host::ipv4_frame("8.8.8.8", clients[c], 120));
                }
        }
    });

    auto over = by_client(events->take(), BW_NL_EVT_OVER_QUOTA);
    ASSERT_EQ(over.size(), n) << "clients reported";
    std::set<int64_t> ids;
    std::map<std::string, int64_t> id_of;
    for (size_t c = 0; c < n; c++) {
        const auto& es = over[clients[c]];
        ASSERT_EQ(es.size(), 1u) << clients[c] << " reported " << es.size() << " times";
        EXPECT_EQ(es[0].mac, mac_of(c));
        ids.insert(es[0].id);
        id_of[clients[c]] = es[0].id;
    }
    std::set<int64_t> expected_ids;
    for (size_t i = 1; i <= n; i++)
        expected_ids.insert(static_cast<int64_t>(10 * i));
    EXPECT_EQ(ids, expected_ids);

    // Every processor finds the sweep due at the same moment: one of them
    // runs it, and every client is released once.
    host::clock_step(1201);
    on_every_processor(cpus, [&](unsigned) {
        together.arrive_and_wait();
        for (int i = 0; i < 20; i++)
            host::forward(host::ipv4_frame("8.8.8.8", "8.8.4.4", 40));
    });
    auto released = by_client(events->take(), BW_NL_EVT_RELEASE);
    ASSERT_EQ(released.size(), n);
    for (const auto& [ip, es] : released) {
        ASSERT_EQ(es.size(), 1u) << ip << " released " << es.size() << " times";
        EXPECT_EQ(es[0].id, id_of[ip]);
    }

    // Still over their quotas: the next packets report each client once more,
    // under the id it was created with.
    on_every_processor(cpus, [&](unsigned cpu) {
        for (size_t first = 0; first < n; first += group) {
            together.arrive_and_wait();
            for (int i = 0; i < 4; i++)
                for (size_t k = 0; k < group; k++)
                    host::forward(host::ipv4_frame("8.8.8.8", clients[first + (k + cpu) % group], 40));
        }
    });
    auto again = by_client(events->take(), BW_NL_EVT_OVER_QUOTA);
    ASSERT_EQ(again.size(), n);
    for (const auto& [ip, es] : again) {
        ASSERT_EQ(es.size(), 1u) << ip << " reported again " << es.size() << " times";
        EXPECT_EQ(es[0].id, id_of[ip]);
    }
}

}  // namespace
}  // namespace bwtest
