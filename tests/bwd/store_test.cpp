// The usage database on a real SQLite file: periods, clients, usage and
// events as written and read back, transactions, a reader beside the
// writer, and a writer killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <tuple>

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

// An open period from `start` and clients 02:00:00:00:00:0i at 10.0.0.i,
// i from 1 to n, first seen at `start`, committed.
struct seeded {
    int64_t period = 0;
    std::vector<int64_t> clients;
};
seeded seed(store& s, int64_t start, int n) {
    seeded out;
    store::transaction t(s);
    out.period = s.add_period(start, bwd::kNever);
    for (int i = 1; i <= n; ++i)
        out.clients.push_back(s.client("02:00:00:00:00:0" + std::to_string(i), "10.0.0." + std::to_string(i), start));
    t.commit();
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
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), std::to_string(bwd::kSchemaVersion));
}

// A period's totals as commits leave them, read by a reader beside the
// writer and by a writer opened afresh (bwd restarted, or after a power
// cut): the first totals in the row, later ones as deltas, folded into the
// rows once an hour of last-seen times has gone by and when the period
// closes.
TEST(Store, TotalsAcrossCommitsFoldsAndReopening) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    int64_t p = 0, a = 0, b = 0;
    {
        store s(path, store::mode::read_write);
        const seeded db = seed(s, 0, 2);
        p = db.period;
        a = db.clients[0];
        b = db.clients[1];
    }
    const struct {
        const char* what;
        int64_t client;
        uint64_t up, down;
        int64_t seen;
        bool deltas_after;  // deltas left in the file after the commit
    } steps[] = {
        {"a's first totals: its row", a, 10, 20, 1000, false},
        {"a grows: a delta", a, 1'000'000, 30, 1060, true},
        {"b's first totals", b, 5'000'000'000'000ULL, 1, 1120, true},
        {"a reset: a total that went down", a, 7, 8, 1180, true},
        {"b grows by 2^40", b, 5'000'000'000'000ULL + (1ULL << 40), 2, 1240, true},
        {"an hour of last-seen times: folded", a, 70, 80, 4700, false},
        {"after the fold: a delta again", b, UINT64_MAX, UINT64_MAX - 1, 4760, true},
    };
    std::map<int64_t, std::tuple<uint64_t, uint64_t, int64_t>> want;
    auto check = [&](store& s, const char* what, const char* reader) {
        auto rows = s.usage(p);
        ASSERT_EQ(rows.size(), want.size()) << what << ", " << reader;
        for (const auto& u : rows) {
            EXPECT_EQ(u.up_bytes, std::get<0>(want[u.client])) << what << ", " << reader;
            EXPECT_EQ(u.down_bytes, std::get<1>(want[u.client])) << what << ", " << reader;
            EXPECT_EQ(u.last_seen, std::get<2>(want[u.client])) << what << ", " << reader;
        }
    };
    {
        store w(path, store::mode::read_write);
        for (const auto& step : steps) {
            {
                store::transaction t(w);
                w.set_usage(p, step.client, step.up, step.down, step.seen);
                t.commit();
            }
            want[step.client] = {step.up, step.down, step.seen};
            check(w, step.what, "the writer");
            store r(path, store::mode::read_only);
            check(r, step.what, "a reader");
            EXPECT_EQ(pragma(path, "SELECT count(*) FROM usage_deltas") != "0", step.deltas_after) << step.what;
        }
    }
    {
        // Opened afresh, the writer goes on from the deltas it finds.
        store w(path, store::mode::read_write);
        check(w, "reopened", "the writer");
        store::transaction t(w);
        w.set_usage(p, a, 71, 81, 4800);
        t.commit();
        want[a] = {71, 81, 4800};
    }
    {
        store r(path, store::mode::read_only);
        check(r, "a commit after reopening", "a reader");
        store w(path, store::mode::read_write);
        store::transaction t(w);
        w.close_period(p);
        t.commit();
    }
    EXPECT_EQ(pragma(path, "SELECT count(*) FROM usage_deltas"), "0");
    store r(path, store::mode::read_only);
    check(r, "the period closed", "a reader");
    EXPECT_EQ(pragma(path, "PRAGMA integrity_check"), "ok");
}

// A transaction given up leaves the totals of the last commit, in the file
// and in what the writer reads and writes next.
TEST(Store, TotalsOfATransactionGivenUp) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    store w(path, store::mode::read_write);
    const seeded db = seed(w, 0, 1);
    const int64_t p = db.period, c = db.clients[0];
    for (uint64_t n : {1, 2}) {
        store::transaction t(w);
        w.set_usage(p, c, n, n, int64_t(n));
        t.commit();
    }
    for (int64_t seen : {3, 7200}) {  // a delta, and a fold
        store::transaction t(w);
        w.set_usage(p, c, 100, 100, seen);
        t.commit();
        store::transaction given_up(w);
        w.set_usage(p, c, 500, 500, seen + 60);
        EXPECT_EQ(w.usage(p)[0].up_bytes, 500u);
    }
    EXPECT_EQ(w.usage(p)[0].up_bytes, 100u);
    EXPECT_EQ(store(path, store::mode::read_only).usage(p)[0].up_bytes, 100u);
    {
        store::transaction t(w);
        w.set_usage(p, c, 101, 102, 7300);
        t.commit();
    }
    auto rows = store(path, store::mode::read_only).usage(p);
    EXPECT_EQ(rows[0].up_bytes, 101u);
    EXPECT_EQ(rows[0].down_bytes, 102u);
}

TEST(Store, DamagedDeltasAreAnErrorNamingTheFile) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    int64_t p;
    {
        store w(path, store::mode::read_write);
        const seeded db = seed(w, 0, 1);
        p = db.period;
        store::transaction t(w);
        w.set_usage(p, db.clients[0], 1, 1, 1);
        t.commit();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string insert = "INSERT INTO usage_deltas (block, period, base, data) VALUES (0, " + std::to_string(p) +
                               ", 10, x'01ffff')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (auto m : {store::mode::read_only, store::mode::read_write}) {
        try {
            store s(path, m);
            s.usage(p);
            ADD_FAILURE() << "damaged deltas read";
        } catch (const bwd::store_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(path + ": ")) << e.what();
            EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
        }
    }
}

// A database as the second layout left it (hours in client order, with an
// index by hour): read as it is, and upgraded by a writer with its usage
// and hours kept.
TEST(Store, TheSecondLayoutReadAndUpgraded) {
    scratch_dir dir;
    const std::string path = dir.file("usage.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"sql(
        PRAGMA journal_mode = WAL;
        CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
        CREATE TABLE clients (id INTEGER PRIMARY KEY, mac TEXT NOT NULL, ip TEXT NOT NULL,
            first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, UNIQUE (mac, ip));
        CREATE TABLE periods (id INTEGER PRIMARY KEY, start INTEGER NOT NULL, end INTEGER NOT NULL,
            closed INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE usage (period INTEGER NOT NULL REFERENCES periods (id),
            client INTEGER NOT NULL REFERENCES clients (id), up_bytes INTEGER NOT NULL DEFAULT 0,
            down_bytes INTEGER NOT NULL DEFAULT 0, over_quota_events INTEGER NOT NULL DEFAULT 0,
            over_quota INTEGER NOT NULL DEFAULT 0, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL,
            up_quota INTEGER, down_quota INTEGER, PRIMARY KEY (period, client));
        CREATE TABLE hours (client INTEGER NOT NULL REFERENCES clients (id), start INTEGER NOT NULL,
            up_bytes INTEGER NOT NULL DEFAULT 0, down_bytes INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (client, start));
        CREATE INDEX hours_by_start ON hours (start);
        INSERT INTO meta VALUES ('schema', '2');
        INSERT INTO clients VALUES (1, '02:00:00:00:00:01', '10.0.0.1', 100, 7300),
                                   (2, '02:00:00:00:00:02', '10.0.0.2', 100, 7300);
        INSERT INTO periods VALUES (1, 0, 100000, 0);
        INSERT INTO usage VALUES (1, 1, 5000, 6000, 1, 1, 100, 7300, 1048576, NULL),
                                 (1, 2, 7, 8, 0, 0, 100, 3700, NULL, NULL);
        INSERT INTO hours VALUES (1, 0, 1, 2), (1, 3600, 3, 4), (1, 7200, 5, 6), (2, 3600, 7, 8);
    )sql", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto check = [&](store& s, const char* when) {
        auto rows = s.usage(1);
        ASSERT_EQ(rows.size(), 2u) << when;
        EXPECT_EQ(rows[0].up_bytes, 5000u) << when;
        EXPECT_EQ(rows[0].down_bytes, 6000u) << when;
        EXPECT_EQ(rows[0].up_quota, 1048576u) << when;
        EXPECT_TRUE(rows[0].over_quota) << when;
        EXPECT_EQ(rows[1].down_bytes, 8u) << when;
        auto hours = s.hours(1, 3600, 100000);
        ASSERT_EQ(hours.size(), 2u) << when;
        EXPECT_EQ(hours[0].start, 3600);
        EXPECT_EQ(hours[0].down_bytes, 4u);
        EXPECT_EQ(hours[1].start, 7200);
        EXPECT_EQ(s.hours(2, 0, 100000).size(), 1u) << when;
    };
    {
        store r(path, store::mode::read_only);
        check(r, "read as it is");
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "2");
    {
        store w(path, store::mode::read_write);
        check(w, "upgraded");
        store::transaction t(w);
        w.set_usage(1, 1, 5001, 6001, 7400);
        w.add_hour(1, 7200, 10, 10);
        t.commit();
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), std::to_string(bwd::kSchemaVersion));
    EXPECT_EQ(pragma(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'hours_by_start'"), "0");
    EXPECT_EQ(pragma(path, "PRAGMA integrity_check"), "ok");
    store r(path, store::mode::read_only);
    EXPECT_EQ(r.usage(1)[0].up_bytes, 5001u);
    EXPECT_EQ(r.hours(1, 7200, 7201)[0].up_bytes, 15u);
}

// A client's hours in a range, and the pruning by age and by count, which
// drops the oldest hours first.
TEST(Store, HoursInRangesAndPruned) {
    scratch_dir dir;
    store s(dir.file("usage.db"), store::mode::read_write);
    store::transaction t(s);
    int64_t a = s.client("02:00:00:00:00:01", "10.0.0.1", 1);
    int64_t b = s.client("02:00:00:00:00:02", "10.0.0.2", 1);
    for (int64_t h = 0; h < 10; ++h) {
        s.add_hour(a, h * 3600, uint64_t(h), 1);
        if (h % 2) s.add_hour(b, h * 3600, 100 + uint64_t(h), 1);
    }
    s.add_hour(a, 3 * 3600, 1000, 0);  // an hour added to
    const struct {
        int64_t client, from, to;
        std::vector<int64_t> hours;
    } ranges[] = {
        {a, 0, 36000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {a, 1, 3 * 3600, {1, 2}},  // from inside an hour: the next one
        {a, 3 * 3600, 3 * 3600 + 1, {3}},
        {b, -100000, 100000, {1, 3, 5, 7, 9}},
        {b, 2 * 3600, 2 * 3600, {}},
        {a, 50 * 3600, 60 * 3600, {}},
    };
    for (const auto& r : ranges) {
        std::vector<int64_t> got;
        for (const auto& h : s.hours(r.client, r.from, r.to)) got.push_back(h.start / 3600);
        EXPECT_EQ(got, r.hours) << r.client << " " << r.from << " " << r.to;
    }
    EXPECT_EQ(s.hours(a, 3 * 3600, 4 * 3600)[0].up_bytes, 1003u);
    s.prune_hours(2 * 3600, 1000);  // hours 0 and 1 go
    EXPECT_EQ(s.hours(a, 0, 36000).front().start, 2 * 3600);
    EXPECT_EQ(s.hours(b, 0, 36000).front().start, 3 * 3600);
    s.prune_hours(0, 5);  // of the 8 + 4 rows left, the 5 newest stay
    std::vector<int64_t> left;
    for (int64_t c : {a, b})
        for (const auto& h : s.hours(c, 0, 36000)) left.push_back(c * 100 + h.start / 3600);
    EXPECT_EQ(left, (std::vector<int64_t>{a * 100 + 7, a * 100 + 8, a * 100 + 9, b * 100 + 7, b * 100 + 9}));
    t.commit();
}

// A device seen over IPv6 only is a client without an address, listed
// after the addresses; the IPv6 parts of the usage go with the rows (the
// first totals and each fold), and a database of the third layout (none
// kept) is read as it is and upgraded by a writer.
TEST(Store, IpvSixPartsDevicesAndTheThirdLayout) {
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
    auto rows_of = [&] {
        store s(path, store::mode::read_only);
        return s.usage(p);
    };
    {
        auto rows = rows_of();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].ip, "192.168.1.5");
        EXPECT_EQ(rows[0].up6_bytes, 1000u);
        EXPECT_EQ(rows[0].down6_bytes, 3000u);
        EXPECT_EQ(rows[1].ip, "");
        EXPECT_EQ(rows[1].client, device);
        EXPECT_EQ(rows[1].down_bytes, 4000u);
        EXPECT_EQ(rows[1].down6_bytes, 4000u);
    }
    {
        // Later totals go into the deltas, their IPv6 part into the row;
        // and the row's with the fold, an hour of last-seen times later.
        store s(path, store::mode::read_write);
        store::transaction t(s);
        s.set_usage(p, a, 1200, 3200, 130, 1100, 3000);
        EXPECT_EQ(s.usage(p)[0].up6_bytes, 1100u) << "the writer's own";
        t.commit();
        EXPECT_EQ(rows_of()[0].up_bytes, 1200u);
        EXPECT_EQ(rows_of()[0].up6_bytes, 1100u);
        store::transaction t2(s);
        s.set_usage(p, a, 1300, 3200, 130 + 3600, 1200, 3000);
        t2.commit();
        EXPECT_EQ(rows_of()[0].up_bytes, 1300u);
        EXPECT_EQ(rows_of()[0].up6_bytes, 1200u);
        EXPECT_EQ(pragma(path, "SELECT count(*) FROM usage_deltas"), "0") << "folded";
    }
    // Back to the third layout, as an older bwd left it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE usage DROP COLUMN up6_bytes; ALTER TABLE usage DROP COLUMN down6_bytes; "
                               "UPDATE meta SET value = '3' WHERE key = 'schema'",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        auto rows = rows_of();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].up_bytes, 1300u);
        EXPECT_EQ(rows[0].up6_bytes, 0u);
        EXPECT_EQ(rows[1].down6_bytes, 0u);
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "3");
    {
        store s(path, store::mode::read_write);
        EXPECT_EQ(s.usage(p)[0].up6_bytes, 0u) << "the periods before the upgrade count no IPv6";
    }
    EXPECT_EQ(pragma(path, "SELECT value FROM meta WHERE key = 'schema'"), "4");
    EXPECT_EQ(pragma(path, "PRAGMA integrity_check"), "ok");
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
