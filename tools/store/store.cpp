#include "tools/store/store.h"

#include <sqlite3.h>

#include "tools/store/usage_delta.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace bwd {
namespace {

// Hours in the order they come, an hour's clients after the last hour's:
// writing an hour appends to the table's end and pruning cuts its start,
// where a table in client order had every client's page written each hour.
// No rowid and no second index: one tree.
#define HOURS_TABLE \
    "(start INTEGER NOT NULL, client INTEGER NOT NULL REFERENCES clients (id), " \
    "up_bytes INTEGER NOT NULL DEFAULT 0, down_bytes INTEGER NOT NULL DEFAULT 0, " \
    "PRIMARY KEY (start, client)) WITHOUT ROWID"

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
CREATE TABLE IF NOT EXISTS hours )sql" HOURS_TABLE R"sql(;
CREATE TABLE IF NOT EXISTS usage_deltas (
    block INTEGER PRIMARY KEY,
    period INTEGER NOT NULL REFERENCES periods (id),
    base INTEGER NOT NULL,
    data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS warnings (
    period INTEGER NOT NULL REFERENCES periods (id),
    client INTEGER NOT NULL REFERENCES clients (id),
    percent INTEGER NOT NULL,
    direction TEXT NOT NULL,
    time INTEGER NOT NULL,
    PRIMARY KEY (period, client, percent));
INSERT OR IGNORE INTO meta (key, value) VALUES ('schema', '4');  -- kSchemaVersion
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
    statement& bind_blob(int i, const std::string& v) {
        return check(sqlite3_bind_blob(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT));
    }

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
    std::string_view blob(int col) const {
        const void* b = sqlite3_column_blob(st_, col);
        return b ? std::string_view(static_cast<const char*>(b), size_t(sqlite3_column_bytes(st_, col))) : "";
    }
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
            schema_ = v;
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

// An older layout brought to this one in one transaction, its usage and
// hours kept.
void store::upgrade() {
    if (schema_ == kSchemaVersion) return;
    exec("BEGIN IMMEDIATE");
    try {
        // Version 1 lacked the quotas; they come empty.
        if (schema_ < 2)
            exec("ALTER TABLE usage ADD COLUMN up_quota INTEGER; ALTER TABLE usage ADD COLUMN down_quota INTEGER");
        // Version 2 kept the hours in client order, with an index by hour.
        if (schema_ < 3)
            exec("CREATE TABLE hours_in_order " HOURS_TABLE "; "
                 "INSERT INTO hours_in_order (start, client, up_bytes, down_bytes) "
                 "SELECT start, client, up_bytes, down_bytes FROM hours; "
                 "DROP TABLE hours; ALTER TABLE hours_in_order RENAME TO hours");
        // Version 3 kept no IPv6 parts: the periods before count none.
        if (schema_ < 4)
            exec("ALTER TABLE usage ADD COLUMN up6_bytes INTEGER NOT NULL DEFAULT 0; "
                 "ALTER TABLE usage ADD COLUMN down6_bytes INTEGER NOT NULL DEFAULT 0");
        exec(("UPDATE meta SET value = '" + std::to_string(kSchemaVersion) + "' WHERE key = 'schema'; COMMIT").c_str());
    } catch (const store_error&) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    schema_ = kSchemaVersion;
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
            writer_ = true;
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
    if (done_) return;
    sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // What the transaction did to the deltas kept is undone with it.
    s_.deltas_.loaded = false;
}

void store::transaction::commit() {
    s_.write_deltas();
    s_.exec("COMMIT");
    s_.deltas_.dirty.clear();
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
    if (writer_) {
        if (!deltas_.loaded) load_deltas();
        if (deltas_.period == id) {
            fold_deltas();
            deltas_.period = 0;
            deltas_.clients.clear();
        }
    }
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

namespace {

// A read of several statements in one transaction, when none is open: a
// fold between them would otherwise count the deltas twice or not at all.
class read_transaction {
public:
    explicit read_transaction(sqlite3* db) : db_(sqlite3_get_autocommit(db) ? db : nullptr) {
        if (db_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw store_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    ~read_transaction() {
        if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    read_transaction(const read_transaction&) = delete;
    read_transaction& operator=(const read_transaction&) = delete;

private:
    sqlite3* db_;
};

}  // namespace

std::vector<usage_row> store::usage(int64_t period) {
    read_transaction read(db_);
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
    statement s = use(kQueries[schema_ < 2 ? 0 : schema_ < 4 ? 1 : 2]);
    s.bind(1, period);
    std::vector<usage_row> out;
    auto quota = [&](int col) { return s.is_null(col) ? std::nullopt : std::optional<uint64_t>(uint64_t(s.integer(col))); };
    while (s.step())
        out.push_back({s.integer(0), s.text(1), s.text(2), uint64_t(s.integer(3)), uint64_t(s.integer(4)),
                       s.integer(5), s.integer(6) != 0, s.integer(7), s.integer(8), quota(9), quota(10),
                       uint64_t(s.integer(11)), uint64_t(s.integer(12))});
    if (schema_ < 3) return out;
    // A writer's own totals are those it keeps, its open transaction's
    // included; a reader's the rows plus the deltas committed.
    if (writer_ && !deltas_.loaded) load_deltas();
    if (writer_ && deltas_.period == period) {
        for (auto& u : out) {
            auto t = deltas_.clients.find(u.client);
            if (t == deltas_.clients.end() || !t->second.in_deltas) continue;
            u.up_bytes = t->second.up;
            u.down_bytes = t->second.down;
            u.up6_bytes = t->second.up6;
            u.down6_bytes = t->second.down6;
            u.last_seen = std::max(u.last_seen, t->second.last_seen);
        }
        return out;
    }
    const std::vector<usage_delta> deltas = stored_deltas(period);
    if (deltas.empty()) return out;
    std::unordered_map<int64_t, usage_row*> rows;
    for (auto& u : out) rows[u.client] = &u;
    for (const auto& d : deltas) {
        auto r = rows.find(d.client);
        if (r == rows.end()) continue;  // deltas of no row: nothing to add them to
        r->second->up_bytes += d.up;
        r->second->down_bytes += d.down;
        r->second->last_seen = std::max(r->second->last_seen, d.last_seen);
    }
    return out;
}

std::vector<usage_delta> store::stored_deltas(int64_t period) {
    statement s = use("SELECT block, base, data FROM usage_deltas WHERE period = ? ORDER BY block");
    s.bind(1, period);
    std::vector<usage_delta> out;
    while (s.step()) {
        auto block = decode_deltas(s.blob(2), s.integer(0), s.integer(1));
        if (!block) fail("the usage deltas of block " + std::to_string(s.integer(0)) + " are damaged");
        out.insert(out.end(), block->begin(), block->end());
    }
    return out;
}

// The period's rows, and the deltas over them, as committed.
void store::load_deltas() {
    deltas_ = {};
    int64_t period = 0;
    {
        statement s = use("SELECT DISTINCT period FROM usage_deltas");
        if (s.step()) period = s.integer(0);
        if (s.step()) fail("usage deltas of more than one period");
    }
    deltas_.loaded = true;
    if (period == 0) return;
    deltas_of(period);
    for (const auto& d : stored_deltas(period)) {
        auto t = deltas_.clients.find(d.client);
        if (t == deltas_.clients.end()) continue;
        t->second.up = t->second.row_up + d.up;
        t->second.down = t->second.row_down + d.down;
        t->second.last_seen = d.last_seen;
        if (!t->second.in_deltas) ++deltas_.in_deltas;
        t->second.in_deltas = true;
        deltas_.oldest = deltas_.oldest == 0 ? d.last_seen : std::min(deltas_.oldest, d.last_seen);
        deltas_.newest = std::max(deltas_.newest, d.last_seen);
    }
}

void store::deltas_of(int64_t period) {
    if (!deltas_.loaded) load_deltas();
    if (deltas_.period == period) return;
    if (deltas_.in_deltas != 0) fold_deltas();
    deltas_.period = period;
    deltas_.clients.clear();
    statement s = use("SELECT client, up_bytes, down_bytes, up6_bytes, down6_bytes FROM usage WHERE period = ?");
    s.bind(1, period);
    while (s.step()) {
        const uint64_t up = uint64_t(s.integer(1)), down = uint64_t(s.integer(2));
        deltas_.clients[s.integer(0)] = {up, down, up, down, 0, false, uint64_t(s.integer(3)), uint64_t(s.integer(4))};
    }
}

// The rows take the totals; the deltas go.
void store::fold_deltas() {
    for (auto& [client, t] : deltas_.clients) {
        if (!t.in_deltas) continue;
        use("UPDATE usage SET up_bytes = ?3, down_bytes = ?4, last_seen = max(last_seen, ?5), up6_bytes = ?6, "
            "down6_bytes = ?7 WHERE period = ?1 AND client = ?2")
            .bind(1, deltas_.period).bind(2, client).bind(3, int64_t(t.up)).bind(4, int64_t(t.down))
            .bind(5, t.last_seen).bind(6, int64_t(t.up6)).bind(7, int64_t(t.down6)).run();
        t.row_up = t.up;
        t.row_down = t.down;
        t.in_deltas = false;
    }
    use("DELETE FROM usage_deltas").run();
    deltas_.in_deltas = 0;
    deltas_.dirty.clear();
    deltas_.oldest = deltas_.newest = 0;
}

void store::write_deltas() {
    if (deltas_.dirty.empty()) return;
    // An hour of last-seen times in the deltas: folded, so that they stay
    // small (an hour's traffic) and the table holds the totals.
    if (deltas_.newest - deltas_.oldest >= 3600) return fold_deltas();
    std::vector<usage_delta> block;
    for (int64_t b : deltas_.dirty) {
        block.clear();
        for (auto it = deltas_.clients.lower_bound(b * kDeltaBlockClients);
             it != deltas_.clients.end() && delta_block_of(it->first) == b; ++it) {
            const client_totals& t = it->second;
            if (t.in_deltas) block.push_back({it->first, t.up - t.row_up, t.down - t.row_down, t.last_seen});
        }
        int64_t base = 0;
        const std::string bytes = encode_deltas(block, base);
        use("INSERT INTO usage_deltas (block, period, base, data) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (block) DO UPDATE SET period = ?2, base = ?3, data = ?4")
            .bind(1, b).bind(2, deltas_.period).bind(3, base).bind_blob(4, bytes).run();
    }
}

void store::ensure_usage(int64_t period, int64_t client, int64_t seen) {
    use("INSERT OR IGNORE INTO usage (period, client, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3)")
        .bind(1, period).bind(2, client).bind(3, seen).run();
}

void store::set_usage(int64_t period, int64_t client, uint64_t up, uint64_t down, int64_t seen, uint64_t up6,
                      uint64_t down6) {
    deltas_of(period);
    auto known = deltas_.clients.find(client);
    if (known == deltas_.clients.end()) {
        // The period's first totals of the client: its row.
        use("INSERT INTO usage (period, client, up_bytes, down_bytes, first_seen, last_seen, up6_bytes, down6_bytes) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, ?7) ON CONFLICT (period, client) DO UPDATE SET up_bytes = ?3, "
            "down_bytes = ?4, last_seen = max(last_seen, ?5), up6_bytes = ?6, down6_bytes = ?7")
            .bind(1, period).bind(2, client).bind(3, int64_t(up)).bind(4, int64_t(down)).bind(5, seen)
            .bind(6, int64_t(up6)).bind(7, int64_t(down6)).run();
        deltas_.clients[client] = {up, down, up, down, seen, false, up6, down6};
        return;
    }
    client_totals& t = known->second;
    t.up = up;
    t.down = down;
    // The deltas carry no IPv6 parts: a part that moved is written to the
    // row (a dual-stack client's row at each commit; an IPv4-only one's
    // never).
    if (up6 != t.up6 || down6 != t.down6)
        use("UPDATE usage SET up6_bytes = ?3, down6_bytes = ?4 WHERE period = ?1 AND client = ?2")
            .bind(1, period).bind(2, client).bind(3, int64_t(up6)).bind(4, int64_t(down6)).run();
    t.up6 = up6;
    t.down6 = down6;
    t.last_seen = std::max(t.last_seen, seen);
    if (!t.in_deltas) ++deltas_.in_deltas;
    t.in_deltas = true;
    deltas_.oldest = deltas_.oldest == 0 ? seen : std::min(deltas_.oldest, seen);
    deltas_.newest = std::max(deltas_.newest, seen);
    deltas_.dirty.insert(delta_block_of(client));
}

void store::add_hour(int64_t client, int64_t start, uint64_t up, uint64_t down) {
    use("INSERT INTO hours (start, client, up_bytes, down_bytes) VALUES (?2, ?1, ?3, ?4) "
        "ON CONFLICT (start, client) DO UPDATE SET up_bytes = up_bytes + ?3, down_bytes = down_bytes + ?4")
        .bind(1, client).bind(2, start).bind(3, int64_t(up)).bind(4, int64_t(down)).run();
}

std::vector<hour_row> store::hours(int64_t client, int64_t from, int64_t to) {
    std::vector<hour_row> out;
    if (schema_ < 3) {
        statement s = use("SELECT start, up_bytes, down_bytes FROM hours WHERE client = ? AND start >= ? AND "
                          "start < ? ORDER BY start");
        s.bind(1, client).bind(2, from).bind(3, to);
        while (s.step()) out.push_back({s.integer(0), uint64_t(s.integer(1)), uint64_t(s.integer(2))});
        return out;
    }
    read_transaction read(db_);
    {
        // Only the hours the table holds are looked up.
        statement held = use("SELECT min(start), max(start) FROM hours");
        if (!held.step() || held.is_null(0)) return out;
        const int64_t first = held.integer(0), last = held.integer(1);
        from = std::max(from, first);
        if (last < to) to = last + 1;
    }
    // Hours start at multiples of 3600.
    if (from >= to || from > INT64_MAX - 3600) return out;
    if (const int64_t r = from % 3600; r != 0) from += r > 0 ? 3600 - r : -r;
    // One look-up of the client in each hour, the hours in order.
    statement s = use("WITH RECURSIVE h (s) AS (SELECT ?2 WHERE ?2 < ?3 UNION ALL "
                      "SELECT s + 3600 FROM h WHERE s + 3600 < ?3) "
                      "SELECT hours.start, up_bytes, down_bytes FROM h CROSS JOIN hours "
                      "ON hours.start = h.s AND hours.client = ?1 ORDER BY hours.start");
    s.bind(1, client).bind(2, from).bind(3, to);
    while (s.step()) out.push_back({s.integer(0), uint64_t(s.integer(1)), uint64_t(s.integer(2))});
    return out;
}

void store::prune_hours(int64_t before, int64_t most) {
    use("DELETE FROM hours WHERE start < ?").bind(1, before).run();
    // The oldest hours beyond the bound go first.
    int64_t rows = 0;
    {
        statement count = use("SELECT count(*) FROM hours");
        if (count.step()) rows = count.integer(0);
    }
    if (rows <= most) return;
    int64_t start = 0, client = 0;
    {
        statement first = use("SELECT start, client FROM hours ORDER BY start, client LIMIT 1 OFFSET ?");
        first.bind(1, rows - std::max<int64_t>(most, 0));
        if (!first.step()) return;
        start = first.integer(0);
        client = first.integer(1);
    }
    use("DELETE FROM hours WHERE (start, client) < (?1, ?2)").bind(1, start).bind(2, client).run();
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
    if (schema_ < 2) return out;  // the first layout kept none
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
