// Slab counting and failure injection, the clock, the captured log, task
// credentials and the boot state that reset restores.
#include <gtest/gtest.h>

#include <thread>

#include "module/host/host.h"
#include "module/host/internal.h"
#include "module/kernel_services.h"

namespace {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { host::reset(); }
    void TearDown() override { host::reset(); }
};

TEST_F(MachineTest, SlabCountsLiveObjects)
{
    size_t before = host::slab_live();
    void* a = ks_kmalloc(32, KS_GFP_KERNEL);
    void* b = ks_kmalloc(128, KS_GFP_ATOMIC);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(host::slab_live(), before + 2);
    ks_kfree(a);
    EXPECT_EQ(host::slab_live(), before + 1);
    ks_kfree(b);
    ks_kfree(nullptr);
    EXPECT_EQ(host::slab_live(), before);
}

TEST_F(MachineTest, SlabFailsAfterSkippingAndForCount)
{
    host::slab_fail(2, 2);
    std::vector<void*> got;
    for (int i = 0; i < 6; ++i)
        got.push_back(ks_kmalloc(16, KS_GFP_ATOMIC));
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_EQ(got[3], nullptr);
    EXPECT_NE(got[4], nullptr);
    EXPECT_NE(got[5], nullptr);
    for (void* p : got)
        ks_kfree(p);

    host::slab_fail();
    host::slab_fail_clear();
    void* p = ks_kmalloc(16, KS_GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    ks_kfree(p);
}

TEST_F(MachineTest, ClockSetsAndStepsBothWays)
{
    EXPECT_EQ(ks_wall_seconds(), host::kBootTime);
    host::clock_step(1200);
    EXPECT_EQ(ks_wall_seconds(), host::kBootTime + 1200);
    host::clock_step(-5000);
    EXPECT_EQ(ks_wall_seconds(), host::kBootTime - 3800);
    host::clock_set(42);
    EXPECT_EQ(host::clock_now(), 42);
    EXPECT_EQ(ks_wall_seconds(), 42);
}

TEST_F(MachineTest, LogKeepsTextExactly)
{
    ks_printk("show speed proc.");
    ks_printk("send_client_info: %d id:%d buf:%s\n", 2, 11, "x");
    EXPECT_EQ(host::log_text(), "show speed proc.send_client_info: 2 id:11 buf:x\n");
    host::log_clear();
    EXPECT_EQ(host::log_text(), "");
}

TEST_F(MachineTest, CredentialsArePerThread)
{
    EXPECT_TRUE(host::current_credentials().net_admin);
    EXPECT_TRUE(host::current_credentials().dac_override);
    EXPECT_EQ(host::current_credentials().netns, 0);
    host::credentials user;
    user.net_admin = false;
    user.dac_override = false;
    user.netns = 3;
    host::set_credentials(user);
    EXPECT_FALSE(host::detail::current_task().net_admin);
    EXPECT_EQ(host::detail::current_task().netns, 3);
    std::thread other([] { EXPECT_TRUE(host::current_credentials().net_admin); });
    other.join();
    host::reset();
    EXPECT_TRUE(host::current_credentials().dac_override);
}

TEST_F(MachineTest, ResetRestoresBootState)
{
    host::clock_step(77);
    ks_printk("x");
    host::slab_fail(0, 5);
    host::user_copy_fail_next();
    host::reset();
    EXPECT_EQ(host::clock_now(), host::kBootTime);
    EXPECT_EQ(host::log_text(), "");
    void* p = ks_kmalloc(8, KS_GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    ks_kfree(p);
    char buf[2];
    EXPECT_EQ(ks_copy_from_user(buf, "ab", 2), 0u);
}

TEST(Atomic64, Operations)
{
    ks_u64 v = 0;
    ks_atomic64_set(&v, 5);
    EXPECT_EQ(ks_atomic64_read(&v), 5u);
    EXPECT_EQ(ks_atomic64_add_return(&v, ~0ULL), 4u);  // wraps
    EXPECT_EQ(ks_atomic64_cmpxchg(&v, 3, 9), 4u);      // no match: unchanged
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(ks_atomic64_cmpxchg(&v, 4, 9), 4u);
    EXPECT_EQ(v, 9u);
}

// ---- atomic context ---------------------------------------------------

TEST(AtomicContext, LockDisablesBottomHalves)
{
    EXPECT_FALSE(host::detail::in_atomic());
    ks_read_lock_bh(&ks_module_rwlock);
    EXPECT_TRUE(host::detail::in_atomic());
    ks_read_unlock_bh(&ks_module_rwlock);
    ks_write_lock_bh(&ks_module_rwlock);
    EXPECT_TRUE(host::detail::in_atomic());
    ks_write_unlock_bh(&ks_module_rwlock);
    EXPECT_FALSE(host::detail::in_atomic());
}

TEST(AtomicContext, ReadersShareTheLock)
{
    ks_read_lock_bh(&ks_module_rwlock);
    std::thread other([] {
        ks_read_lock_bh(&ks_module_rwlock);  // would block forever if readers excluded each other
        ks_read_unlock_bh(&ks_module_rwlock);
    });
    other.join();
    ks_read_unlock_bh(&ks_module_rwlock);
}

TEST(AtomicContextDeathTest, BugsAreCaught)
{
    EXPECT_DEATH(
        {
            host::detail::local_bh_disable();
            host::detail::might_sleep("test_sleeper");
        },
        "sleeping function called from invalid context: test_sleeper");
    EXPECT_DEATH(
        {
            ks_read_lock_bh(&ks_module_rwlock);
            void* p = ks_kmalloc(8, KS_GFP_KERNEL);
            ks_kfree(p);
        },
        "kmalloc\\(GFP_KERNEL\\)");
    EXPECT_DEATH(
        {
            ks_read_lock_bh(&ks_module_rwlock);
            ks_write_lock_bh(&ks_module_rwlock);
        },
        "rwlock taken again");
    EXPECT_DEATH(
        {
            void* p = ks_kmalloc(8, KS_GFP_KERNEL);
            ks_kfree(p);
            ks_kfree(p);
        },
        "free");  // the platform's report, or AddressSanitizer's
}

TEST(AtomicContextDeathTest, LockContractsAreChecked)
{
    ks_read_lock_bh(&ks_module_rwlock);
    ks_lockdep_assert_held(&ks_module_rwlock);
    ks_read_unlock_bh(&ks_module_rwlock);
    ks_write_lock_bh(&ks_module_rwlock);
    ks_lockdep_assert_held(&ks_module_rwlock);
    ks_lockdep_assert_held_write(&ks_module_rwlock);
    ks_write_unlock_bh(&ks_module_rwlock);

    EXPECT_DEATH(ks_lockdep_assert_held(&ks_module_rwlock), "does not hold the rwlock");
    EXPECT_DEATH(
        {
            ks_read_lock_bh(&ks_module_rwlock);
            ks_lockdep_assert_held_write(&ks_module_rwlock);
        },
        "does not hold the rwlock for writing");
    // Held by another thread is not held by the caller.
    EXPECT_DEATH(
        {
            std::thread holder([] { ks_write_lock_bh(&ks_module_rwlock); });
            holder.join();
            ks_lockdep_assert_held_write(&ks_module_rwlock);
        },
        "does not hold the rwlock for writing");
}

TEST(AtomicContextConcurrent, WriterExcludesReaders)
{
    // Plain data guarded only by the module lock: ThreadSanitizer reports
    // any access the lock fails to order.
    long guarded[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &guarded] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 4 == 0) {
                    ks_write_lock_bh(&ks_module_rwlock);
                    ++guarded[0];
                    ++guarded[1];
                    ks_write_unlock_bh(&ks_module_rwlock);
                } else {
                    ks_read_lock_bh(&ks_module_rwlock);
                    EXPECT_EQ(guarded[0], guarded[1]);
                    ks_read_unlock_bh(&ks_module_rwlock);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(guarded[0], 2000);
}

}  // namespace
