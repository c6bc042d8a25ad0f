// The forward chain: order by priority, drops that end the chain, and
// unregistration that waits for running hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "module/host/host.h"
#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace {

std::string g_trace;  // which hooks ran, in order

template <char Name, unsigned Verdict>
unsigned int tracing_hook(const ks_u8*, unsigned, unsigned, const ks_u8*, ks_s64, unsigned)
{
    g_trace += Name;
    EXPECT_TRUE(host::detail::in_atomic()) << "hooks run with bottom halves off";
    return Verdict;
}

ks_nf_hook_ops forward_hook(ks_nf_hookfn fn, int priority)
{
    return ks_nf_hook_ops{fn, KS_NFPROTO_IPV4, KS_NF_INET_FORWARD, priority, nullptr, nullptr};
}

class NetfilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::reset();
        g_trace.clear();
    }
    void TearDown() override
    {
        for (auto& h : hooks_)
            ks_nf_unregister_hook(&h);
    }
    // Registers a hook whose record lives as long as the fixture.
    void add(ks_nf_hookfn fn, int priority, unsigned hooknum = KS_NF_INET_FORWARD)
    {
        hooks_.push_back(ks_nf_hook_ops{fn, KS_NFPROTO_IPV4, hooknum, priority, nullptr, nullptr});
        ASSERT_EQ(ks_nf_register_hook(&hooks_.back()), 0);
    }
    std::deque<ks_nf_hook_ops> hooks_;
    host::packet p_ = host::ipv4_frame("192.168.1.5", "8.8.8.8", 60);
};

TEST_F(NetfilterTest, EmptyChainAccepts)
{
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_ACCEPT));
}

TEST_F(NetfilterTest, HooksRunInPriorityThenRegistrationOrder)
{
    add(tracing_hook<'z', KS_NF_ACCEPT>, KS_NF_IP_PRI_LAST);
    add(tracing_hook<'b', KS_NF_ACCEPT>, 10);
    add(tracing_hook<'a', KS_NF_ACCEPT>, -100);
    add(tracing_hook<'c', KS_NF_ACCEPT>, 10);
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_ACCEPT));
    EXPECT_EQ(g_trace, "abcz");
}

TEST_F(NetfilterTest, DroppedPacketReachesNoLaterHook)
{
    add(tracing_hook<'z', KS_NF_ACCEPT>, KS_NF_IP_PRI_LAST);
    add(tracing_hook<'f', KS_NF_DROP>, 0);
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_DROP));
    EXPECT_EQ(g_trace, "f");
}

TEST_F(NetfilterTest, OtherPointsAreNotRun)
{
    add(tracing_hook<'i', KS_NF_DROP>, 0, 1);
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_ACCEPT));
    EXPECT_EQ(g_trace, "");
}

TEST_F(NetfilterTest, InactiveHookIsNotCalled)
{
    ks_u8 active = 0;
    auto h = forward_hook(tracing_hook<'h', KS_NF_DROP>, 0);
    h.active = &active;
    ASSERT_EQ(ks_nf_register_hook(&h), 0);
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_ACCEPT)) << "accepted, as the hook would";
    active = 1;
    EXPECT_EQ(host::forward(p_), static_cast<unsigned>(KS_NF_DROP));
    EXPECT_EQ(g_trace, "h");
    ks_nf_unregister_hook(&h);
}

TEST_F(NetfilterTest, UnregisteredHookNoLongerRuns)
{
    auto h = forward_hook(tracing_hook<'h', KS_NF_ACCEPT>, 0);
    ASSERT_EQ(ks_nf_register_hook(&h), 0);
    host::forward(p_);
    ks_nf_unregister_hook(&h);
    host::forward(p_);
    EXPECT_EQ(g_trace, "h");
}

TEST_F(NetfilterTest, InjectedRegistrationFailure)
{
    auto h = forward_hook(tracing_hook<'h', KS_NF_ACCEPT>, 0);
    host::nf_register_fail_next();
    EXPECT_EQ(ks_nf_register_hook(&h), -KS_ENOMEM);
    host::forward(p_);
    EXPECT_EQ(g_trace, "");
    ASSERT_EQ(ks_nf_register_hook(&h), 0);  // the next one succeeds
    host::forward(p_);
    EXPECT_EQ(g_trace, "h");
    ks_nf_unregister_hook(&h);
}

// A hook that blocks until released.
std::promise<void>* g_entered;
std::shared_future<void>* g_release;

unsigned int blocking_hook(const ks_u8*, unsigned, unsigned, const ks_u8*, ks_s64, unsigned)
{
    g_entered->set_value();
    g_release->wait();
    return KS_NF_ACCEPT;
}

TEST(NetfilterUnregister, WaitsForARunningHook)
{
    host::reset();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    g_entered = &entered;
    g_release = &released;
    auto h = forward_hook(blocking_hook, 0);
    ASSERT_EQ(ks_nf_register_hook(&h), 0);

    host::packet p = host::ipv4_frame("10.0.0.1", "10.0.0.2", 40);
    std::thread packet_path([&] { host::forward(p); });
    entered.get_future().wait();

    std::atomic<bool> done{false};
    std::thread unregister([&] {
        ks_nf_unregister_hook(&h);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << "unregistration returned while the hook ran";
    release.set_value();
    packet_path.join();
    unregister.join();
    EXPECT_TRUE(done.load());
}

std::atomic<long> g_concurrent_calls{0};
unsigned int counting_hook(const ks_u8*, unsigned, unsigned len, const ks_u8*, ks_s64, unsigned)
{
    EXPECT_EQ(len, 60u);
    g_concurrent_calls.fetch_add(1, std::memory_order_relaxed);
    return KS_NF_ACCEPT;
}

TEST(NetfilterConcurrent, ForwardWhileHooksComeAndGo)
{
    host::reset();
    g_concurrent_calls = 0;
    auto stable = forward_hook(counting_hook, 100);
    ASSERT_EQ(ks_nf_register_hook(&stable), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> cpus;
    std::atomic<long> packets{0};
    for (int i = 0; i < 4; ++i) {
        cpus.emplace_back([&] {
            host::packet p = host::ipv4_frame("192.168.1.5", "8.8.8.8", 60);
            while (!stop.load(std::memory_order_relaxed)) {
                EXPECT_EQ(host::forward(p), static_cast<unsigned>(KS_NF_ACCEPT));
                packets.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // A fresh record each round: a stale entry would be read after free.
        auto* h = new ks_nf_hook_ops(forward_hook(counting_hook, round % 3 == 0 ? -5 : 500));
        ASSERT_EQ(ks_nf_register_hook(h), 0);
        ks_nf_unregister_hook(h);
        delete h;
    }
    stop = true;
    for (auto& t : cpus)
        t.join();
    ks_nf_unregister_hook(&stable);
    EXPECT_GE(g_concurrent_calls.load(), packets.load());
}

}  // namespace

namespace {

TEST(NetfilterDeathTest, RegisteringARecordTwiceIsABug)
{
    EXPECT_DEATH(
        {
            auto h = forward_hook(tracing_hook<'d', KS_NF_ACCEPT>, 0);
            ks_nf_register_hook(&h);
            ks_nf_register_hook(&h);
        },
        "registered twice");
}

}  // namespace
