#include "tools/store/store.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <iterator>

namespace bwd {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY,
    mac TEXT NOT NULL,
    ip TEXT NOT NULL,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    UNIQUE (mac, ip));
CREATE TABLE IF NOT EXISTS periods (
    id INTEGER PRIMARY KEY,
    start INTEGER NOT NULL,
    end INTEGER NOT NULL,
    closed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS usage (
    period INTEGER NOT NULL REFERENCES periods (id),
    client INTEGER NOT NULL REFERENCES clients (id),
    up_bytes INTEGER NOT NULL DEFAULT 0,
    down_bytes INTEGER NOT NULL DEFAULT 0,
    over_quota_events INTEGER NOT NULL DEFAULT 0,
    over_quota INTEGER NOT NULL DEFAULT 0,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    up_quota INTEGER,
    down_quota INTEGER,
    up6_bytes INTEGER NOT NULL DEFAULT 0,
    down6_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (period, client));
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    time INTEGER NOT NULL,
    period INTEGER REFERENCES periods (id),
    kind TEXT NOT NULL,
    client INTEGER REFERENCES clients (id),
    module_id INTEGER,
    ip TEXT NOT NULL DEFAULT '',
    mac TEXT NOT NULL DEFAULT '',
    missed INTEGER NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS hours (
    client INTEGER NOT NULL REFERENCES clients (id),
    start INTEGER NOT NULL,
    up_bytes INTEGER NOT NULL DEFAULT 0,
    down_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (client, start));
CREATE INDEX IF NOT EXISTS hours_by_start ON hours (start);
CREATE TABLE IF NOT EXISTS warnings (
    period INTEGER NOT NULL REFERENCES periods (id),
    client INTEGER NOT NULL REFERENCES clients (id),
    percent INTEGER NOT NULL,
    direction TEXT NOT NULL,
    time INTEGER NOT NULL,
    PRIMARY KEY (period, client, percent));
INSERT OR IGNORE INTO meta (key, value) VALUES ('schema', '3');  -- kSchemaVersion
)sql";

}  // namespace

// One use of a statement the store keeps prepared: reset, with its
// bindings cleared, when the use ends, so that no read stays open.
class statement {
public:
    statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    ~statement() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    statement& bind(int i, int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
    statement& bind(int i, const std::string& v) {
        return check(sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }
    statement& bind_null(int i) { return check(sqlite3_bind_null(st_, i)); }

    // True while a row is there.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw store_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    void run() {
        while (step()) {
        }
    }

    int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const unsigned char* t = sqlite3_column_text(st_, col);
        return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st_, col))) : "";
    }

private:
    statement& check(int rc) {
        if (rc != SQLITE_OK) throw store_error(std::string("database: ") + sqlite3_errmsg(db_));
        return *this;
    }
    sqlite3* db_;
    sqlite3_stmt* st_;
};

namespace {

period_row read_period(const statement& s) {
    return {s.integer(0), s.integer(1), s.integer(2), s.integer(3) != 0};
}

constexpr std::string_view kEventNames[] = {"over-quota", "release", "rollover",
                                            "resync",     "module-loaded", "events-lost"};

event_kind kind_from_name(const std::string& name) {
    for (size_t i = 0; i < std::size(kEventNames); ++i)
        if (kEventNames[i] == name) return event_kind(i);
    return event_kind::resync;
}

}  // namespace

std::string_view event_kind_name(event_kind k) { return kEventNames[size_t(k)]; }

namespace {

// A file: URI of the path, every byte but the plainest escaped.
std::string file_uri(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

}  // namespace

void store::open(const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        std::string what = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw store_error(path_ + ": " + what);
    }
    // A reader waits out the writer's commit rather than failing.
    sqlite3_busy_timeout(db_, 5000);
}

// A database of a newer schema is left alone: this program would misread
// it, and a writer would damage it.
void store::check_schema() {
    statement s = use("SELECT value FROM meta WHERE key = 'schema'");
    if (!s.step()) fail("no schema version: not a usage database");
    const std::string version = s.text(0);
    for (int v = 1; v <= kSchemaVersion; ++v)
        if (version == std::to_string(v)) {
            version_ = v;
            return;
        }
    char* end = nullptr;
    long long v = std::strtoll(version.c_str(), &end, 10);
    if (!version.empty() && *end == '\0' && v > kSchemaVersion)
        fail("schema version " + version + " is newer than this program's " + std::to_string(kSchemaVersion) +
             "; it needs a newer version of bandwidth");
    fail("unknown schema version \"" + version.substr(0, 40) + "\" (this program's is " +
         std::to_string(kSchemaVersion) + ")");
}

store::store(const std::string& path, mode m) : path_(path) {
    if (m == mode::read_write) {
        open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        try {
            // WAL: readers never block the daemon, and a kill mid-commit
            // leaves the last committed state.  FULL: every commit is on
            // the disk when COMMIT returns, so that a power cut loses no
            // usage that was committed (and shown); in WAL mode NORMAL may
            // lose every commit since the last checkpoint.
            exec("PRAGMA journal_mode = WAL");
            exec("PRAGMA synchronous = FULL");
            exec("PRAGMA foreign_keys = ON");
            exec(kSchema);
            check_schema();
            upgrade();
        } catch (const store_error& e) {
            close_after(e);
        }
        return;
    }
    open(path, SQLITE_OPEN_READONLY);
    try {
        try {
            check_schema();
        } catch (const store_error&) {
            // A WAL database on a read-only medium, with no -shm file to
            // share: read as the unchanging file it is there.
            const int rc = sqlite3_errcode(db_);
            if (rc != SQLITE_READONLY && rc != SQLITE_CANTOPEN) throw;
            close_db();
            open(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
            check_schema();
        }
    } catch (const store_error& e) {
        close_after(e);
    }
}

// An older layout brought up to this program's, one version at a time,
// each step one transaction.
void store::upgrade() {
    if (version_ < 2) {
        // Version 1 lacked the quotas; they are added, empty.
        exec("BEGIN IMMEDIATE; ALTER TABLE usage ADD COLUMN up_quota INTEGER; "
             "ALTER TABLE usage ADD COLUMN down_quota INTEGER; "
             "UPDATE meta SET value = '2' WHERE key = 'schema'; COMMIT");
        version_ = 2;
    }
    if (version_ < 3) {
        // Version 2 kept no IPv6 parts: the periods before count none.
        exec("BEGIN IMMEDIATE; ALTER TABLE usage ADD COLUMN up6_bytes INTEGER NOT NULL DEFAULT 0; "
             "ALTER TABLE usage ADD COLUMN down6_bytes INTEGER NOT NULL DEFAULT 0; "
             "UPDATE meta SET value = '3' WHERE key = 'schema'; COMMIT");
        version_ = 3;
    }
}

void store::close_db() {
    for (auto& [sql, st] : prepared_) sqlite3_finalize(st);
    prepared_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

void store::close_after(const store_error& e) {
    close_db();
    std::string what = e.what();
    throw store_error(what.starts_with(path_ + ": ") ? what : path_ + ": " + what);
}

store::~store() { close_db(); }

statement store::use(const char* sql) {
    sqlite3_stmt*& st = prepared_[sql];
    if (!st && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        st = nullptr;
        prepared_.erase(sql);
        fail(std::string("database: ") + sqlite3_errmsg(db_) + " in: " + sql);
    }
    return statement(db_, st);
}

void store::fail(const std::string& what) { throw store_error(path_ + ": " + what); }

void store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string what = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        fail(what);
    }
}

store::transaction::transaction(store& s) : s_(s) { s_.exec("BEGIN IMMEDIATE"); }

store::transaction::~transaction() {
    if (!done_) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void store::transaction::commit() {
    s_.exec("COMMIT");
    done_ = true;
}

std::optional<period_row> store::open_period() {
    statement s = use("SELECT id, start, end, closed FROM periods WHERE closed = 0 ORDER BY start DESC LIMIT 1");
    if (!s.step()) return std::nullopt;
    return read_period(s);
}

std::vector<period_row> store::newest_periods(size_t count) {
    statement s = use("SELECT id, start, end, closed FROM periods ORDER BY start DESC, id DESC LIMIT ?");
    s.bind(1, int64_t(count));
    std::vector<period_row> out;
    while (s.step()) out.push_back(read_period(s));
    return out;
}

std::optional<period_row> store::period_holding(int64_t t) {
    statement s = use("SELECT id, start, end, closed FROM periods WHERE start <= ?1 AND ?1 < end "
                     "ORDER BY start DESC LIMIT 1");
    s.bind(1, t);
    if (!s.step()) return std::nullopt;
    return read_period(s);
}

int64_t store::add_period(int64_t start, int64_t end) {
    use("INSERT INTO periods (start, end) VALUES (?, ?)").bind(1, start).bind(2, end).run();
    return sqlite3_last_insert_rowid(db_);
}

void store::close_period(int64_t id) {
    use("UPDATE periods SET closed = 1 WHERE id = ?").bind(1, id).run();
}

void store::set_period_end(int64_t id, int64_t end) {
    use("UPDATE periods SET end = ? WHERE id = ?").bind(1, end).bind(2, id).run();
}

int64_t store::client(const std::string& mac, const std::string& ip, int64_t seen, bool* created) {
    if (created) {
        statement known = use("SELECT 1 FROM clients WHERE mac = ? AND ip = ?");
        known.bind(1, mac).bind(2, ip);
        *created = !known.step();
    }
    use("INSERT INTO clients (mac, ip, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
                   "ON CONFLICT (mac, ip) DO UPDATE SET last_seen = max(last_seen, ?3)")
        .bind(1, mac).bind(2, ip).bind(3, seen).run();
    statement s = use("SELECT id FROM clients WHERE mac = ? AND ip = ?");
    s.bind(1, mac).bind(2, ip);
    if (!s.step()) fail("client " + mac + " " + ip + " vanished");
    return s.integer(0);
}

std::vector<usage_row> store::usage(int64_t period) {
    // Devices (no address) after the addresses.
    static constexpr const char* kQueries[] = {
        "SELECT u.client, c.mac, c.ip, u.up_bytes, u.down_bytes, u.over_quota_events, "
        "u.over_quota, u.first_seen, u.last_seen, NULL, NULL, 0, 0 "
        "FROM usage u JOIN clients c ON c.id = u.client WHERE u.period = ? ORDER BY c.ip = '', c.ip, c.mac",
        "SELECT u.client, c.mac, c.ip, u.up_bytes, u.down_bytes, u.over_quota_events, "
        "u.over_quota, u.first_seen, u.last_seen, u.up_quota, u.down_quota, 0, 0 "
        "FROM usage u JOIN clients c ON c.id = u.client WHERE u.period = ? ORDER BY c.ip = '', c.ip, c.mac",
        "SELECT u.client, c.mac, c.ip, u.up_bytes, u.down_bytes, u.over_quota_events, "
        "u.over_quota, u.first_seen, u.last_seen, u.up_quota, u.down_quota, u.up6_bytes, u.down6_bytes "
        "FROM usage u JOIN clients c ON c.id = u.client WHERE u.period = ? ORDER BY c.ip = '', c.ip, c.mac"};
    static_assert(std::size(kQueries) == kSchemaVersion);
    statement s = use(kQueries[version_ - 1]);
    s.bind(1, period);
    std::vector<usage_row> out;
    auto quota = [&](int col) { return s.is_null(col) ? std::nullopt : std::optional<uint64_t>(uint64_t(s.integer(col))); };
    while (s.step())
        out.push_back({s.integer(0), s.text(1), s.text(2), uint64_t(s.integer(3)), uint64_t(s.integer(4)),
                       s.integer(5), s.integer(6) != 0, s.integer(7), s.integer(8), quota(9), quota(10),
                       uint64_t(s.integer(11)), uint64_t(s.integer(12))});
    return out;
}

void store::ensure_usage(int64_t period, int64_t client, int64_t seen) {
    use("INSERT OR IGNORE INTO usage (period, client, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)")
        .bind(1, period).bind(2, client).bind(3, seen).run();
}

void store::set_usage(int64_t period, int64_t client, uint64_t up, uint64_t down, int64_t seen, uint64_t up6,
                      uint64_t down6) {
    use("INSERT INTO usage (period, client, up_bytes, down_bytes, first_seen, last_seen, up6_bytes, down6_bytes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7) ON CONFLICT (period, client) DO UPDATE SET up_bytes = ?3, "
        "down_bytes = ?4, last_seen = max(last_seen, ?5), up6_bytes = ?6, down6_bytes = ?7")
        .bind(1, period).bind(2, client).bind(3, int64_t(up)).bind(4, int64_t(down)).bind(5, seen)
        .bind(6, int64_t(up6)).bind(7, int64_t(down6)).run();
}

void store::add_hour(int64_t client, int64_t start, uint64_t up, uint64_t down) {
    use("INSERT INTO hours (client, start, up_bytes, down_bytes) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (client, start) DO UPDATE SET up_bytes = up_bytes + ?3, down_bytes = down_bytes + ?4")
        .bind(1, client).bind(2, start).bind(3, int64_t(up)).bind(4, int64_t(down)).run();
}

std::vector<hour_row> store::hours(int64_t client, int64_t from, int64_t to) {
    statement s = use("SELECT start, up_bytes, down_bytes FROM hours WHERE client = ? AND start >= ? AND start < ? "
                     "ORDER BY start");
    s.bind(1, client).bind(2, from).bind(3, to);
    std::vector<hour_row> out;
    while (s.step()) out.push_back({s.integer(0), uint64_t(s.integer(1)), uint64_t(s.integer(2))});
    return out;
}

void store::prune_hours(int64_t before, int64_t most) {
    use("DELETE FROM hours WHERE start < ?").bind(1, before).run();
    // The oldest hours beyond the bound go first.
    use("DELETE FROM hours WHERE rowid IN (SELECT rowid FROM hours ORDER BY start "
        "LIMIT max(0, (SELECT count(*) FROM hours) - ?1))")
        .bind(1, most).run();
}

void store::set_marked(int64_t period, int64_t client, bool marked, int64_t seen) {
    ensure_usage(period, client, seen);
    use("UPDATE usage SET over_quota = ?3 WHERE period = ?1 AND client = ?2")
        .bind(1, period).bind(2, client).bind(3, marked ? 1 : 0).run();
}

void store::set_quotas(int64_t period, int64_t client, std::optional<uint64_t> up, std::optional<uint64_t> down,
                       int64_t seen) {
    ensure_usage(period, client, seen);
    statement st = use("UPDATE usage SET up_quota = ?3, down_quota = ?4 WHERE period = ?1 AND client = ?2");
    st.bind(1, period).bind(2, client);
    up ? st.bind(3, int64_t(*up)) : st.bind_null(3);
    down ? st.bind(4, int64_t(*down)) : st.bind_null(4);
    st.run();
}

void store::count_over_quota(int64_t period, int64_t client, int64_t seen) {
    ensure_usage(period, client, seen);
    // Going over quota takes traffic: the client was seen then.
    use("UPDATE usage SET over_quota_events = over_quota_events + 1, last_seen = max(last_seen, ?3) "
                   "WHERE period = ?1 AND client = ?2")
        .bind(1, period).bind(2, client).bind(3, seen).run();
}

void store::record(const event_row& e, std::optional<int64_t> period) {
    statement s = use("INSERT INTO events (time, period, kind, client, module_id, ip, mac, missed, note) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, e.time);
    period ? s.bind(2, *period) : s.bind_null(2);
    s.bind(3, std::string(event_kind_name(e.kind)));
    e.client ? s.bind(4, *e.client) : s.bind_null(4);
    e.module_id ? s.bind(5, int64_t(*e.module_id)) : s.bind_null(5);
    s.bind(6, e.ip).bind(7, e.mac).bind(8, e.missed ? 1 : 0).bind(9, e.note);
    s.run();
}

void store::record_warning(int64_t period, int64_t client, int percent, bool up, int64_t time) {
    use("INSERT OR IGNORE INTO warnings (period, client, percent, direction, time) VALUES (?, ?, ?, ?, ?)")
        .bind(1, period).bind(2, client).bind(3, int64_t(percent)).bind(4, std::string(up ? "up" : "down"))
        .bind(5, time).run();
}

std::vector<std::pair<int64_t, int>> store::warnings(int64_t period) {
    std::vector<std::pair<int64_t, int>> out;
    if (version_ < 2) return out;  // the first layout kept none
    statement s = use("SELECT client, percent FROM warnings WHERE period = ? ORDER BY client, percent");
    s.bind(1, period);
    while (s.step()) out.emplace_back(s.integer(0), int(s.integer(1)));
    return out;
}

std::vector<event_row> store::events() {
    statement s = use("SELECT time, kind, client, module_id, ip, mac, missed, note FROM events ORDER BY id");
    std::vector<event_row> out;
    while (s.step()) {
        event_row e;
        e.time = s.integer(0);
        e.kind = kind_from_name(s.text(1));
        if (!s.is_null(2)) e.client = s.integer(2);
        if (!s.is_null(3)) e.module_id = uint32_t(s.integer(3));
        e.ip = s.text(4);
        e.mac = s.text(5);
        e.missed = s.integer(6) != 0;
        e.note = s.text(7);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::string> store::meta(const std::string& key) {
    statement s = use("SELECT value FROM meta WHERE key = ?");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void store::set_meta(const std::string& key, const std::string& value) {
    use("INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2")
        .bind(1, key).bind(2, value).run();
}

}  // namespace bwd
