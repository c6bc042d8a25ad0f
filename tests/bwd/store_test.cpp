// The usage database on a real SQLite file: periods, clients, usage and
// events as written and read back, transactions, a reader beside the
// writer, and a writer killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.h"
#include "tools/period/period.h"
#include "tools/store/store.h"

namespace {

using bwd::store;

std::string pragma(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(Store, WritesAndReadsBack) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    {
        store s(path, store::mode::read_write);
        store::transaction t(s);
        int64_t p1 = s.add_period(100, 200);
        int64_t a = s.client("02:00:00:00:00:01", "192.168.1.5", 110);
        EXPECT_EQ(s.client("02:00:00:00:00:01", "192.168.1.5", 150), a);
        int64_t b = s.client("02:00:00:00:00:02", "192.168.1.6", 120);
        EXPECT_NE(a, b);
        s.set_usage(p1, a, 1000, 5'000'000'000'000ULL, 130);
        s.count_over_quota(p1, a, 140);
        s.set_marked(p1, a, true, 140);
        s.set_usage(p1, b, 1, 2, 125);
        s.record({140, bwd::event_kind::over_quota, a, 10u, "192.168.1.5", "02:00:00:00:00:01", false, ""}, p1);
        s.set_meta("module_instance", "42");
        t.commit();
    }
    store s(path, store::mode::read_only);
    auto open = s.open_period();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->start, 100);
    EXPECT_EQ(open->end, 200);
    auto rows = s.usage(open->id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ip, "192.168.1.5");
    EXPECT_EQ(rows[0].down_bytes, 5'000'000'000'000ULL);
    EXPECT_EQ(rows[0].up_bytes, 1000u);
    EXPECT_EQ(rows[0].over_quota_events, 1);
    EXPECT_TRUE(rows[0].over_quota);
    EXPECT_EQ(rows[0].first_seen, 130);
    EXPECT_EQ(rows[0].last_seen, 140);
    EXPECT_FALSE(rows[1].over_quota);
    auto events = s.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, bwd::event_kind::over_quota);
    EXPECT_EQ(events[0].module_id, 10u);
    EXPECT_EQ(s.meta("module_instance"), "42");
    EXPECT_EQ(pragma(path, "PRAGMA journal_mode"), "wal");
}

// The quotas the module held, none or up to 2^64 - 1, and a database of
// the first layout: read as it is without quotas, upgraded by a writer.
TEST(Store, QuotasAndTheFirstLayout) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    int64_t p = 0, a = 0, b = 0;
    {
        store s(path, store::mode::read_write);
        store::transaction t(s);
        p = s.add_period(100, 200);
        a = s.client("02:00:00:00:00:01", "192.168.1.5", 110);
        b = s.client("02:00:00:00:00:02", "192.168.1.6", 110);
        s.set_usage(p, a, 1, 2, 110);
        s.set_quotas(p, a, UINT64_MAX, std::nullopt, 110);
        s.set_quotas(p, b, std::nullopt, 1u << 20, 120);  // before any usage
        t.commit();
    }
    {
        store s(path, store::mode::read_only);
        auto rows = s.usage(p);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].up_quota, UINT64_MAX);
        EXPECT_EQ(rows[0].down_quota, std::nullopt);
        EXPECT_EQ(rows[1].up_quota, std::nullopt);
        EXPECT_EQ(rows[1].down_quota, 1u << 20);
    }
    // Back to the first layout, as an older bwd left it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE usage DROP COLUMN up_quota; ALTER TABLE usage DROP COLUMN down_quota; "
                               "ALTER TABLE usage DROP COLUMN up6_bytes; ALTER TABLE usage DROP COLUMN down6_bytes; "
                               "UPDATE meta SET value = '1' WHERE key = 'schema'",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        store s(path, store::mode::read_only);
        auto rows = s.usage(p);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].up_bytes, 1u);
        EXPECT_EQ(rows[0].up_quota, std::nullopt);
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "1");
    {
        store s(path, store::mode::read_write);
        store::transaction t(s);
        s.set_quotas(p, a, 5, 6, 130);
        t.commit();
        EXPECT_EQ(s.usage(p)[0].down_quota, 6u);
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "3");
}

// A device seen over IPv6 only is a client without an address, listed
// after the addresses; the IPv6 parts of the usage, and a database of the
// second layout (none kept): read as it is, upgraded by a writer.
TEST(Store, IpvSixPartsDevicesAndTheSecondLayout) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    int64_t p = 0, device = 0, a = 0;
    {
        store s(path, store::mode::read_write);
        store::transaction t(s);
        p = s.add_period(100, 200);
        device = s.client("02:00:00:00:00:0b", "", 110);
        a = s.client("02:00:00:00:00:0a", "192.168.1.5", 110);
        EXPECT_NE(s.client("02:00:00:00:00:0a", "", 110), device) << "the same MAC's device is another client";
        s.set_usage(p, device, 300, 4000, 120, 300, 4000);
        s.set_usage(p, a, 1100, 3200, 120, 1000, 3000);
        t.commit();
    }
    {
        store s(path, store::mode::read_only);
        auto rows = s.usage(p);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].ip, "192.168.1.5");
        EXPECT_EQ(rows[0].up6_bytes, 1000u);
        EXPECT_EQ(rows[0].down6_bytes, 3000u);
        EXPECT_EQ(rows[1].ip, "");
        EXPECT_EQ(rows[1].client, device);
        EXPECT_EQ(rows[1].down_bytes, 4000u);
        EXPECT_EQ(rows[1].down6_bytes, 4000u);
    }
    // Back to the second layout, as an older bwd left it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE usage DROP COLUMN up6_bytes; ALTER TABLE usage DROP COLUMN down6_bytes; "
                               "UPDATE meta SET value = '2' WHERE key = 'schema'",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        store s(path, store::mode::read_only);
        auto rows = s.usage(p);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].up_bytes, 1100u);
        EXPECT_EQ(rows[0].up6_bytes, 0u);
        EXPECT_EQ(rows[1].down6_bytes, 0u);
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "2");
    {
        store s(path, store::mode::read_write);
        EXPECT_EQ(s.usage(p)[0].up6_bytes, 0u) << "the periods before the upgrade count no IPv6";
        store::transaction t(s);
        s.set_usage(p, a, 1200, 3200, 130, 1100, 3000);
        t.commit();
        EXPECT_EQ(s.usage(p)[0].up6_bytes, 1100u);
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "3");
}

TEST(Store, PeriodsByTime) {
    scratch_dir dir;
    store s(dir.file("usage.db"), store::mode::read_write);
    store::transaction t(s);
    int64_t a = s.add_period(100, 200);
    s.close_period(a);
    int64_t b = s.add_period(200, 300);
    t.commit();
    EXPECT_EQ(s.open_period()->id, b);
    EXPECT_EQ(s.period_holding(199)->id, a);
    EXPECT_EQ(s.period_holding(200)->id, b);
    EXPECT_FALSE(s.period_holding(300));
    auto newest = s.newest_periods(2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].id, b);
    EXPECT_EQ(newest[1].id, a);
    EXPECT_TRUE(newest[1].closed);
}

TEST(Store, AnUncommittedTransactionLeavesNothing) {
    scratch_dir dir;
    store s(dir.file("usage.db"), store::mode::read_write);
    try {
        store::transaction t(s);
        s.add_period(1, 2);
        throw std::runtime_error("a step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(s.open_period());
}

TEST(Store, AReaderBesideTheWriter) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    store w(path, store::mode::read_write);
    int64_t p, c;
    {
        store::transaction t(w);
        p = w.add_period(0, 10);
        c = w.client("02:00:00:00:00:01", "10.0.0.1", 1);
        w.set_usage(p, c, 1, 1, 1);
        t.commit();
    }
    store r(path, store::mode::read_only);
    store::transaction open(w);
    w.set_usage(p, c, 2, 2, 2);
    // The reader sees the last commit while the writer's transaction is open.
    EXPECT_EQ(r.usage(p)[0].up_bytes, 1u);
    open.commit();
    EXPECT_EQ(r.usage(p)[0].up_bytes, 2u);
}

TEST(Store, MissingFileForAReader) {
    try {
        store s("/nonexistent/usage.db", store::mode::read_only);
        FAIL();
    } catch (const bwd::store_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("/nonexistent/usage.db: ")) << e.what();
    }
}

TEST(Store, KilledWriterLeavesTheLastCommit) {
    // A child commits an ever larger total, each in its own transaction,
    // until it is killed; what the file holds afterwards is whole and is
    // one of the totals it committed.
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    for (int round = 0; round < 3; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            store s(path, store::mode::read_write);
            int64_t p, c;
            {
                store::transaction t(s);
                auto open = s.open_period();
                p = open ? open->id : s.add_period(0, bwd::kNever);
                c = s.client("02:00:00:00:00:01", "10.0.0.1", 0);
                t.commit();
            }
            uint64_t start = s.usage(p).empty() ? 0 : s.usage(p)[0].up_bytes;
            char b = 1;
            if (write(ready[1], &b, 1) != 1) _exit(1);
            for (uint64_t n = start + 1;; ++n) {
                store::transaction t(s);
                s.set_usage(p, c, n, n * 2, int64_t(n));
                s.record({int64_t(n), bwd::event_kind::resync, c, {}, "", "", false, std::to_string(n)}, p);
                t.commit();
            }
        }
        char b;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        usleep(20'000 + round * 15'000);
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        EXPECT_EQ(pragma(path, "PRAGMA integrity_check"), "ok");
        store s(path, store::mode::read_write);
        auto rows = s.usage(s.open_period()->id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_GT(rows[0].up_bytes, 0u);
        EXPECT_EQ(rows[0].down_bytes, rows[0].up_bytes * 2);
        // The totals and the event of each commit went together.
        EXPECT_EQ(s.events().back().note, std::to_string(rows[0].up_bytes));
    }
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
