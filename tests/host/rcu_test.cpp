// RCU: synchronize waits for the read sides that began before it, and
// readers running beside a writer that publishes, synchronizes and frees
// never see freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace {

TEST(Rcu, ReadSidesNestAndCountAsAtomic)
{
    EXPECT_FALSE(host::detail::in_atomic());
    ks_rcu_read_lock();
    ks_rcu_read_lock();
    EXPECT_TRUE(host::detail::in_atomic());
    ks_rcu_read_unlock();
    EXPECT_TRUE(host::detail::in_atomic());
    ks_rcu_read_unlock();
    EXPECT_FALSE(host::detail::in_atomic());
    ks_synchronize_rcu();  // no reader: returns at once
}

TEST(Rcu, SynchronizeWaitsForAReader)
{
    std::promise<void> inside, leave;
    std::shared_future<void> left = leave.get_future().share();
    std::thread reader([&] {
        ks_rcu_read_lock();
        ks_rcu_read_lock();  // nested: only the outer unlock ends the read side
        inside.set_value();
        left.wait();
        ks_rcu_read_unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ks_rcu_read_unlock();
    });
    inside.get_future().wait();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        ks_synchronize_rcu();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    leave.set_value();
    reader.join();
    writer.join();
    EXPECT_TRUE(done.load());
}

TEST(RcuDeathTest, SynchronizeInsideAReadSideIsABug)
{
    EXPECT_DEATH(
        {
            ks_rcu_read_lock();
            ks_synchronize_rcu();
        },
        "synchronize_rcu");
}

struct payload {
    std::atomic<int> alive{1};
    long value[8];
};

TEST(RcuConcurrent, ReadersNeverSeeFreedObjects)
{
    std::atomic<payload*> current{new payload{}};
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                ks_rcu_read_lock();
                payload* p = current.load(std::memory_order_acquire);
                // Plain reads of the object: a data race with its free if
                // the grace period did not cover this read side.
                long sum = 0;
                for (long v : p->value)
                    sum += v;
                EXPECT_EQ(p->alive.load(std::memory_order_relaxed), 1);
                EXPECT_EQ(sum, p->value[0] * 8);
                ks_rcu_read_unlock();
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // Keep replacing until the readers have overlapped many grace periods.
    for (long gen = 1; gen <= 300 || reads.load() < 10000; ++gen) {
        auto* next = new payload{};
        for (long& v : next->value)
            v = gen;
        payload* old = current.exchange(next, std::memory_order_acq_rel);
        ks_synchronize_rcu();
        old->alive.store(0, std::memory_order_relaxed);
        for (long& v : old->value)
            v = -1;  // poison: a reader still inside would see a bad sum
        delete old;
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    delete current.load();
    EXPECT_GT(reads.load(), 0);
}

TEST(RcuConcurrent, ShortLivedReaderThreads)
{
    // Threads come and go, leaving their reader records to the next ones.
    std::atomic<int*> shared{new int(0)};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop.load(); ++i) {
            int* old = shared.exchange(new int(i));
            ks_synchronize_rcu();
            *old = -1;
            delete old;
        }
    });
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> batch;
        for (int i = 0; i < 4; ++i)
            batch.emplace_back([&] {
                for (int k = 0; k < 100; ++k) {
                    ks_rcu_read_lock();
                    EXPECT_GE(*shared.load(std::memory_order_acquire), 0);
                    ks_rcu_read_unlock();
                }
            });
        for (auto& t : batch)
            t.join();
    }
    stop = true;
    writer.join();
    delete shared.load();
}

}  // namespace
