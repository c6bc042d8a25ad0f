// Proc entries: creation, permissions, sequential reads in any chunk size,
// writes through user memory, removal while files are busy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace {

// What the test entry's show routine writes; changed per test.
std::string g_text;
std::atomic<int> g_show_calls{0};

int show_text(ks_seq_file* m, void*)
{
    ++g_show_calls;
    // Many small pieces, so that an overflow can happen in the middle.
    for (size_t i = 0; i < g_text.size(); i += 10)
        ks_seq_printf(m, "%s", g_text.substr(i, 10).c_str());
    return 0;
}

int open_text(ks_inode*, ks_file* file) { return ks_single_open(file, show_text, nullptr); }

// The last write as the entry saw it.
std::string g_written;
long g_copy_result;

ks_ssize_t write_capture(ks_file*, const char* ubuf, ks_size_t count, long long*)
{
    char buf[256] = {};
    if (count >= sizeof buf)
        return -KS_EFAULT;
    g_copy_result = static_cast<long>(ks_copy_from_user(buf, ubuf, count));
    if (g_copy_result)
        return -KS_EFAULT;
    g_written.assign(buf, count);
    return static_cast<ks_ssize_t>(count);
}

const ks_proc_ops kOps = {open_text, write_capture};

class ProcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::reset();
        g_text.clear();
        g_show_calls = 0;
        g_written.clear();
        ASSERT_NE(ks_proc_create_data("proctest", 0, nullptr, &kOps, nullptr), nullptr);
    }
    void TearDown() override
    {
        if (host::proc_exists("proctest"))
            ks_remove_proc_entry("proctest", nullptr);
        host::reset();
    }
    std::unique_ptr<host::proc_file> open(host::access mode = host::access::read)
    {
        std::unique_ptr<host::proc_file> f;
        EXPECT_EQ(host::proc_open("proctest", mode, &f), 0);
        return f;
    }
};

TEST_F(ProcTest, ModeZeroIsARegularReadOnlyFile)
{
    EXPECT_TRUE(host::proc_exists("proctest"));
    EXPECT_EQ(host::proc_mode("proctest"), static_cast<unsigned>(S_IFREG | 0444));
}

TEST_F(ProcTest, ExplicitModeIsKept)
{
    ASSERT_NE(ks_proc_create_data("proctest2", 0600, nullptr, &kOps, nullptr), nullptr);
    EXPECT_EQ(host::proc_mode("proctest2"), static_cast<unsigned>(S_IFREG | 0600));
    ks_remove_proc_entry("proctest2", nullptr);
}

TEST_F(ProcTest, DuplicateNameIsRefused)
{
    EXPECT_EQ(ks_proc_create_data("proctest", 0, nullptr, &kOps, nullptr), nullptr);
    EXPECT_TRUE(host::proc_exists("proctest"));
}

TEST_F(ProcTest, InjectedCreationFailure)
{
    host::proc_create_fail_next();
    EXPECT_EQ(ks_proc_create_data("proctest2", 0, nullptr, &kOps, nullptr), nullptr);
    EXPECT_FALSE(host::proc_exists("proctest2"));
    ASSERT_NE(ks_proc_create_data("proctest2", 0, nullptr, &kOps, nullptr), nullptr);  // once only
    ks_remove_proc_entry("proctest2", nullptr);
}

TEST_F(ProcTest, MissingEntry)
{
    std::unique_ptr<host::proc_file> f;
    EXPECT_EQ(host::proc_open("nothere", host::access::read, &f), -KS_ENOENT);
    EXPECT_EQ(f, nullptr);
}

TEST_F(ProcTest, PermissionsDecideWhoMayOpen)
{
    struct {
        bool dac_override;
        host::access mode;
        int expected;
    } const cases[] = {
        {false, host::access::read, 0},
        {false, host::access::write, -KS_EACCES},
        {false, host::access::read_write, -KS_EACCES},
        {true, host::access::read, 0},
        {true, host::access::write, 0},
        {true, host::access::read_write, 0},
    };
    for (const auto& c : cases) {
        host::credentials cred;
        cred.dac_override = c.dac_override;
        host::set_credentials(cred);
        std::unique_ptr<host::proc_file> f;
        EXPECT_EQ(host::proc_open("proctest", c.mode, &f), c.expected)
            << "dac_override " << c.dac_override << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(f != nullptr, c.expected == 0);
    }
}

TEST_F(ProcTest, ChunkSizesGiveTheSameBytes)
{
    for (size_t i = 0; i < 1000; ++i)
        g_text += "line " + std::to_string(i) + "\n";
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
        auto f = open();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->read_all(chunk), g_text) << "chunk " << chunk;
    }
}

TEST_F(ProcTest, ShowIsRepeatedWhenItsOutputOverflows)
{
    g_text = std::string(1000, 'x');
    auto f = open();
    EXPECT_EQ(f->read_all(), g_text);
    EXPECT_GT(g_show_calls.load(), 1);

    // Output that fits the first buffer takes one call.
    g_text = "short\n";
    g_show_calls = 0;
    auto g = open();
    EXPECT_EQ(g->read_all(), g_text);
    EXPECT_EQ(g_show_calls.load(), 1);
}

TEST_F(ProcTest, EmptyFileReadsAsEnd)
{
    auto f = open();
    char c;
    EXPECT_EQ(f->read(&c, 1), 0);
    EXPECT_EQ(f->read(&c, 1), 0);
}

TEST_F(ProcTest, EachOpenProducesAFreshReport)
{
    g_text = "first\n";
    auto f = open();
    g_text = "second\n";
    auto g = open();
    EXPECT_EQ(g->read_all(), "second\n");
}

TEST_F(ProcTest, SeekToStartReadsAgain)
{
    g_text = "abcdefghij";
    auto f = open();
    char buf[4] = {};
    ASSERT_EQ(f->read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(f->read_all(), "efghij");
    EXPECT_EQ(f->lseek(0, SEEK_SET), 0);
    EXPECT_EQ(f->read_all(), "abcdefghij");
    EXPECT_EQ(f->lseek(3, SEEK_SET), 3);
    EXPECT_EQ(f->read_all(), "defghij");
    EXPECT_EQ(f->lseek(-100, SEEK_CUR), -KS_EINVAL);
    EXPECT_EQ(f->lseek(0, SEEK_END), -KS_EINVAL);
}

TEST_F(ProcTest, WriteHandsTheBytesAsUserMemory)
{
    auto f = open(host::access::write);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write("hello"), 5);
    EXPECT_EQ(g_written, "hello");
    EXPECT_EQ(g_copy_result, 0);
}

TEST_F(ProcTest, FailedUserCopy)
{
    auto f = open(host::access::write);
    host::user_copy_fail_next();
    EXPECT_EQ(f->write("hello"), -KS_EFAULT);
    EXPECT_EQ(g_copy_result, 5);  // every byte missed
    EXPECT_EQ(f->write("again"), 5);  // once only
    EXPECT_EQ(g_written, "again");
}

TEST(UserCopy, NullSourceFaultsAndZeroesTheDestination)
{
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ks_copy_from_user(buf, nullptr, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

TEST_F(ProcTest, ReadAndWriteNeedTheMatchingOpenMode)
{
    auto r = open(host::access::read);
    EXPECT_EQ(r->write("x"), -EBADF);
    auto w = open(host::access::write);
    char c;
    EXPECT_EQ(w->read(&c, 1), -EBADF);
}

TEST_F(ProcTest, RemovedEntryFailsOpenFiles)
{
    g_text = "data";
    auto f = open();
    ks_remove_proc_entry("proctest", nullptr);
    EXPECT_FALSE(host::proc_exists("proctest"));
    char c;
    EXPECT_EQ(f->read(&c, 1), -EIO);
    std::unique_ptr<host::proc_file> g;
    EXPECT_EQ(host::proc_open("proctest", host::access::read, &g), -KS_ENOENT);
}

// A write that blocks until released, to hold a file operation open.
std::promise<void>* g_write_entered;
std::shared_future<void>* g_write_release;

ks_ssize_t blocking_write(ks_file*, const char*, ks_size_t count, long long*)
{
    g_write_entered->set_value();
    g_write_release->wait();
    return static_cast<ks_ssize_t>(count);
}

const ks_proc_ops kBlockingOps = {open_text, blocking_write};

TEST(ProcRemoval, WaitsForARunningFileOperation)
{
    host::reset();
    ASSERT_NE(ks_proc_create_data("blocking", 0, nullptr, &kBlockingOps, nullptr), nullptr);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    g_write_entered = &entered;
    g_write_release = &released;

    std::unique_ptr<host::proc_file> f;
    ASSERT_EQ(host::proc_open("blocking", host::access::write, &f), 0);
    std::thread writer([&] { EXPECT_EQ(f->write("x"), 1); });
    entered.get_future().wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        ks_remove_proc_entry("blocking", nullptr);
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load()) << "removal returned while a write ran";
    release.set_value();
    writer.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(host::proc_exists("blocking"));
}

}  // namespace
