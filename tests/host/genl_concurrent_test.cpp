// Generic netlink from many threads: handlers of serialised families never
// overlap, parallel ones may, multicasts from many processors at once reach
// every member, and unregistration waits for a running handler.
#include <chrono>
#include <thread>

#include "genl_fixture.h"
#include "module/host/internal.h"

namespace genltest {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_max_inside{0};
std::atomic<int> g_calls{0};

int exclusive_doit(ks_msg*, ks_genl_info*)
{
    if (g_inside.fetch_add(1) != 0)
        g_overlaps++;
    g_calls++;
    std::this_thread::sleep_for(20us);  // handlers may sleep
    g_inside.fetch_sub(1);
    return 0;
}

// Waits for a second handler to come in, for up to five seconds.
std::atomic<int> g_arrived{0};
int meeting_doit(ks_msg*, ks_genl_info*)
{
    int now = g_inside.fetch_add(1) + 1;
    int prev = g_max_inside.load();
    while (prev < now && !g_max_inside.compare_exchange_weak(prev, now)) {
    }
    g_arrived++;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    g_inside.fetch_sub(1);
    return 0;
}

std::atomic<bool> g_entered{false};
std::atomic<bool> g_release{false};

int blocking_doit(ks_msg*, ks_genl_info*)
{
    g_entered = true;
    while (!g_release.load())
        std::this_thread::sleep_for(1ms);
    return 0;
}

const ks_genl_ops kExclusiveOps[] = {{1, 0, nullptr, exclusive_doit}};
const ks_genl_ops kMeetingOps[] = {{1, 0, nullptr, meeting_doit}};
const ks_genl_ops kBlockingOps[] = {{1, 0, nullptr, blocking_doit}};
const ks_genl_ops kIdleOps[] = {{1, 0, nullptr, [](ks_msg*, ks_genl_info*) { return 0; }}};

ks_genl_family serial_family(const char* name, const ks_genl_ops* ops, int parallel = 0)
{
    return ks_genl_family{name, 1, 0, 0, 0, parallel, ops, 1, nullptr, 0, nullptr};
}

// Sends `count` acknowledged requests of command 1 to the family; returns
// how many were acknowledged with 0.
int hammer(const char* family, int count)
{
    client c;
    uint16_t id = c.resolve(family);
    int ok = 0;
    for (int i = 0; i < count; i++) {
        c.start(id, 1, NLM_F_REQUEST | NLM_F_ACK);
        ok += c.transact(c.message()) == 0;
    }
    return ok;
}

class GenlConcurrent : public FamilyTest {
protected:
    void SetUp() override
    {
        FamilyTest::SetUp();
        g_inside = 0;
        g_overlaps = 0;
        g_max_inside = 0;
        g_calls = 0;
        g_arrived = 0;
        g_entered = false;
        g_release = false;
    }
};

TEST_F(GenlConcurrent, SerialisedHandlersNeverOverlap)
{
    // Two families without parallel operations: the kernel's one mutex
    // keeps every handler of both apart, while a third family comes and goes.
    ks_genl_family a = serial_family("serial-a", kExclusiveOps);
    ks_genl_family b = serial_family("serial-b", kExclusiveOps);
    ASSERT_EQ(ks_genl_register_family(&a), 0);
    ASSERT_EQ(ks_genl_register_family(&b), 0);

    constexpr int kThreads = 8, kEach = 40;
    std::atomic<int> acked{0};
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        ks_genl_family idle = serial_family("churn", kIdleOps);
        while (!stop.load()) {
            EXPECT_EQ(ks_genl_register_family(&idle), 0);
            EXPECT_EQ(ks_genl_unregister_family(&idle), 0);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&, t] { acked += hammer(t % 2 ? "serial-a" : "serial-b", kEach); });
    for (auto& s : senders)
        s.join();
    stop = true;
    churn.join();

    EXPECT_EQ(acked.load(), kThreads * kEach);
    EXPECT_EQ(g_calls.load(), kThreads * kEach);
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(ks_genl_unregister_family(&a), 0);
    EXPECT_EQ(ks_genl_unregister_family(&b), 0);
}

TEST_F(GenlConcurrent, ParallelFamilyHandlersRunTogether)
{
    ks_genl_family p = serial_family("parallel", kMeetingOps, 1);
    ASSERT_EQ(ks_genl_register_family(&p), 0);
    std::thread one([] { EXPECT_EQ(hammer("parallel", 1), 1); });
    std::thread two([] { EXPECT_EQ(hammer("parallel", 1), 1); });
    one.join();
    two.join();
    EXPECT_EQ(g_max_inside.load(), 2) << "the two handlers met";
    EXPECT_EQ(ks_genl_unregister_family(&p), 0);
}

TEST_F(GenlConcurrent, UnregistrationWaitsForTheRunningHandler)
{
    ks_genl_family f = serial_family("blocking", kBlockingOps);
    ASSERT_EQ(ks_genl_register_family(&f), 0);
    std::atomic<int> request_result{1};
    std::thread sender([&] { request_result = hammer("blocking", 1) == 1 ? 0 : -1; });
    while (!g_entered.load())
        std::this_thread::sleep_for(1ms);

    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        EXPECT_EQ(ks_genl_unregister_family(&f), 0);
        unregistered = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(unregistered.load()) << "returned while the handler ran";
    g_release = true;
    sender.join();
    remover.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_EQ(request_result.load(), 0);
}

TEST_F(GenlConcurrent, MulticastsFromManyThreadsReachEveryMember)
{
    client c;
    std::map<std::string, uint32_t> groups;
    c.resolve(kFamilyName, &groups);
    uint32_t group = groups["first"];
    client steady_a, steady_b, reader;
    // The steady listeners read only at the end: room for every message.
    for (client* l : {&steady_a, &steady_b, &reader}) {
        l->sock().set_receive_buffer(size_t(64) << 20);
        ASSERT_EQ(l->sock().add_membership(group), 0);
    }

    constexpr int kThreads = 8, kEach = 300;
    size_t live = host::slab_live();
    std::atomic<bool> stop{false};
    std::atomic<size_t> read{0};
    std::thread drainer([&] {
        uint8_t buf[256];
        while (!stop.load() || reader.sock().pending())
            if (reader.sock().recv(buf, sizeof(buf)) > 0)
                read++;
    });
    std::thread flapper([&] {
        client flappy;
        flappy.sock().set_receive_buffer(size_t(64) << 20);
        while (!stop.load()) {
            EXPECT_EQ(flappy.sock().add_membership(group), 0);
            EXPECT_EQ(flappy.sock().drop_membership(group), 0);
            flappy.drain();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                // As from the packet path: bottom halves off, atomic allocation.
                host::detail::local_bh_disable();
                ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
                ASSERT_NE(msg, nullptr);
                void* hdr = ks_genlmsg_put(msg, 0, 0, &g_family, 0, 2);
                uint32_t tag = static_cast<uint32_t>(t * kEach + i);
                EXPECT_EQ(ks_nla_put(msg, A_U32, 4, &tag), 0);
                ks_genlmsg_end(msg, hdr);
                EXPECT_EQ(ks_genlmsg_multicast(&g_family, msg, 0, 0, KS_GFP_ATOMIC), 0);
                host::detail::local_bh_enable();
            }
        });
    for (auto& s : senders)
        s.join();
    stop = true;
    drainer.join();
    flapper.join();

    EXPECT_EQ(read.load(), size_t{kThreads * kEach});
    for (client* l : {&steady_a, &steady_b}) {
        std::vector<bool> tags(kThreads * kEach, false);
        for (const bytes& d : l->drain()) {
            ASSERT_EQ(d.size(), 28u);
            uint32_t tag;
            std::memcpy(&tag, d.data() + 24, 4);
            ASSERT_LT(tag, tags.size());
            EXPECT_FALSE(tags[tag]) << "event " << tag << " twice";
            tags[tag] = true;
        }
        EXPECT_EQ(std::count(tags.begin(), tags.end(), true), kThreads * kEach);
    }
    EXPECT_EQ(host::slab_live(), live);
}

}  // namespace
}  // namespace genltest
