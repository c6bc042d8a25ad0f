// The usage that outlives the module: one SQLite database in WAL mode in
// the state directory.  It holds the clients (MAC and address), the
// periods, per client and period the bytes up and down, the over-quota
// events, the mark and first and last seen, and every event recorded.
//
// Every change the daemon makes is one transaction (store::transaction), so
// that a kill at any moment leaves the database as it was after the last
// commit.  Readers (bwctl usage) open it read-only while the daemon writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bwd {

class statement;
struct usage_delta;

inline constexpr char kDatabaseName[] = "usage.db";
// The layout of the tables, in the meta table's key schema.
inline constexpr int kSchemaVersion = 4;

class store_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct period_row {
    int64_t id = 0;
    int64_t start = 0;
    int64_t end = 0;  // kNever for a period of kind none
    bool closed = false;
};

// What is known of one client in one period; client ids are the database's.
struct usage_row {
    int64_t client = 0;
    std::string mac;
    std::string ip;
    uint64_t up_bytes = 0;
    uint64_t down_bytes = 0;
    int64_t over_quota_events = 0;
    bool over_quota = false;  // marked when last known
    int64_t first_seen = 0;
    int64_t last_seen = 0;
    // The quotas the module held for it when last known; none: no quota
    // (or a database from before they were kept).
    std::optional<uint64_t> up_quota, down_quota;
    // The IPv6 part of up_bytes and down_bytes (0 in a database from
    // before they were kept).
    uint64_t up6_bytes = 0;
    uint64_t down6_bytes = 0;
};

enum class event_kind { over_quota, release, rollover, resync, module_loaded, events_lost };

// One line of the event log.  `missed`: a transition learned by reading the
// module's state back rather than from its event.
struct event_row {
    int64_t time = 0;
    event_kind kind = event_kind::over_quota;
    std::optional<int64_t> client;
    std::optional<uint32_t> module_id;
    std::string ip;
    std::string mac;
    bool missed = false;
    std::string note;
};

std::string_view event_kind_name(event_kind k);

// A client's traffic in one hour (start a multiple of 3600), for the
// status page's charts.
struct hour_row {
    int64_t start = 0;
    uint64_t up_bytes = 0;
    uint64_t down_bytes = 0;
};


class store {
public:
    enum class mode { read_write, read_only };
    // read_write creates the file and its schema when missing.
    store(const std::string& path, mode m);
    ~store();
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    // BEGIN IMMEDIATE ... COMMIT; rolled back when destroyed uncommitted.
    // The totals of set_usage are written at the commit.
    class transaction {
    public:
        explicit transaction(store& s);
        ~transaction();
        void commit();

    private:
        store& s_;
        bool done_ = false;
    };

    // The newest period that is not closed.
    std::optional<period_row> open_period();
    // The newest period, closed or not, and the one before it.
    std::vector<period_row> newest_periods(size_t count);
    // The period holding time t.
    std::optional<period_row> period_holding(int64_t t);
    int64_t add_period(int64_t start, int64_t end);
    void close_period(int64_t id);
    // Moves the end of an open period (a changed period rule).
    void set_period_end(int64_t id, int64_t end);

    // The client's id, created on first sight (then `created` is set);
    // last_seen moves forward.
    int64_t client(const std::string& mac, const std::string& ip, int64_t seen, bool* created = nullptr);

    std::vector<usage_row> usage(int64_t period);
    // The period's totals of one client as the module counted them.  A
    // client's first totals of a period go into its usage row; later ones
    // into the period's deltas (usage_delta.h), folded into the rows once
    // an hour of last-seen times has gone by, or when the period closes.
    // `up6` and `down6` are their IPv6 part, written to the row whenever
    // it moved (the deltas carry none).
    void set_usage(int64_t period, int64_t client, uint64_t up, uint64_t down, int64_t seen, uint64_t up6 = 0,
                   uint64_t down6 = 0);
    // Adds traffic to the client's hour that starts at `start`.
    void add_hour(int64_t client, int64_t start, uint64_t up, uint64_t down);
    // The client's hours in [from, to) that had traffic, in order.
    std::vector<hour_row> hours(int64_t client, int64_t from, int64_t to);
    // Drops the hours before `before`, then the oldest beyond `most` rows.
    void prune_hours(int64_t before, int64_t most);
    void set_marked(int64_t period, int64_t client, bool marked, int64_t seen);
    void set_quotas(int64_t period, int64_t client, std::optional<uint64_t> up, std::optional<uint64_t> down,
                    int64_t seen);
    void count_over_quota(int64_t period, int64_t client, int64_t seen);

    void record(const event_row& e, std::optional<int64_t> period);

    // A quota warning told: the client reached `percent` % of a quota in
    // the period (once; a second time changes nothing).
    void record_warning(int64_t period, int64_t client, int percent, bool up, int64_t time);
    // The warnings told in the period: (client, percent).
    std::vector<std::pair<int64_t, int>> warnings(int64_t period);
    std::vector<event_row> events();

    std::optional<std::string> meta(const std::string& key);
    void set_meta(const std::string& key, const std::string& value);

private:
    // The statement of `sql` (a string literal), prepared once for the
    // store's life.
    statement use(const char* sql);
    void open(const std::string& name, int flags);
    void check_schema();
    // Finalizes the statements kept and closes the connection.
    void close_db();
    [[noreturn]] void close_after(const store_error& e);
    void exec(const char* sql);
    void ensure_usage(int64_t period, int64_t client, int64_t seen);
    void upgrade();
    [[noreturn]] void fail(const std::string& what);

    // A writer keeps the period's totals of every client with a row: those
    // the row holds, and those set since (in the deltas until the next
    // fold).  It writes the changed blocks at each commit, without reading.
    struct client_totals {
        uint64_t row_up = 0, row_down = 0;
        uint64_t up = 0, down = 0;
        int64_t last_seen = 0;
        bool in_deltas = false;
        uint64_t up6 = 0, down6 = 0;  // the IPv6 parts the row holds
    };
    struct deltas_state {
        int64_t period = 0;  // 0: none yet
        std::map<int64_t, client_totals> clients;
        size_t in_deltas = 0;
        std::set<int64_t> dirty;  // blocks to write at the commit
        int64_t oldest = 0, newest = 0;  // last-seen times in the deltas
        bool loaded = false;  // false: read from the database before use
    };
    // The committed deltas of the period, decoded.
    std::vector<usage_delta> stored_deltas(int64_t period);
    void load_deltas();
    void fold_deltas();
    void write_deltas();
    // Makes the deltas of `period` the ones kept, folding others in.
    void deltas_of(int64_t period);

    std::string path_;
    sqlite3* db_ = nullptr;
    // The layout of the file; read-only, an older one stays as it is
    // (version 1 kept no quotas, 2 no deltas and its hours by client).
    int schema_ = kSchemaVersion;
    bool writer_ = false;
    deltas_state deltas_;
    std::unordered_map<const char*, sqlite3_stmt*> prepared_;
};

}  // namespace bwd
