// The daemon's core: it applies the configuration to the module, records
// the module's events, samples its counters into the database, rolls the
// period over, gives usage back after a reload and squares its belief of
// the marks with the module whenever events may have been missed.  What it
// knows of each client is in its one table (clients.h), which only the
// module's records and events fill; each step ends with the table's
// snapshot handed to the observers.
//
// It takes its clock, its netlink transports and its database path from
// outside and never waits by itself: the event loop (loop.h) calls it when
// the event socket is readable, when next_deadline() has come and on
// signals; tests call it the same way on the user-space kernel with a
// simulated clock.  Every step that changes the database is one
// transaction.  A failure to reach the module is logged and retried at the
// next interval; it never stops the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/bwd/config.h"
#include "tools/bwd/log.h"
#include "tools/bwd/observer.h"
#include "tools/bwd/clients.h"
#include "tools/bwd/notify.h"
#include "tools/bwd/thresholds.h"
#include "tools/store/store.h"
#include "tools/manager/hostnames.h"
#include "tools/manager/records.h"
#include "tools/manager/session.h"
#include "tools/manager/transport.h"

namespace bwd {

struct environment {
    std::function<std::unique_ptr<manager::netlink_transport>()> open_netlink;
    std::function<int64_t()> now;  // wall-clock seconds
    std::string database_path;     // empty: usage.db in the configuration's state directory
    logger* log = nullptr;
};

class daemon {
public:
    daemon(config cfg, environment env);
    ~daemon();

    // Opens the database and brings the module in line with the
    // configuration.  A module that is not loaded throws manager::error
    // (ENOENT), so that the service fails visibly.
    void start();

    // Records the events queued on the event socket; after an overflow,
    // reads the module's state back and records what was missed.
    void handle_events();
    // Does what is due now: a period rollover, a sample and commit, a
    // reconnection to a module that went away.
    void tick();
    // When tick() next has something to do.
    int64_t next_deadline() const;
    // The event socket's descriptor for poll, -1 when there is none.
    int event_fd() const;

    // SIGHUP: a changed configuration, applied to the records the module
    // holds too (their quotas change, their usage is kept).
    void reload(const config& next);
    // SIGTERM: one last sample and commit; the module goes on counting.
    void stop();

    void add_observer(observer* o) { observers_.push_back(o); }
    void remove_observer(observer* o) { std::erase(observers_, o); }
    // The open period and its usage as last committed.
    std::optional<period_row> current_period() const { return period_; }
    std::vector<usage_row> current_usage();
    // The snapshot of the latest step; null before start().
    std::shared_ptr<const snapshot> current() const { return last_; }
    const config& configuration() const { return *cfg_; }
    // The daemon's clock.
    int64_t now() const { return env_.now(); }
    // The database file, once start() has opened it.
    const std::string& database_path() const { return db_path_; }
    bool connected() const { return link_ != nullptr; }

private:
    struct link;

    void connect();
    void disconnect(const std::string& why);
    // Runs f against the module; a failure to reach it disconnects.
    template <typename F>
    bool with_module(const char* what, F&& f);

    void adopt_module(const manager::module_state& st);
    // What was changed in the module behind the daemon's back (a hand-run
    // stop, gateway or take), as the module's state and records tell
    // against the table; empty when nothing was.
    std::string changed_behind(const manager::module_state& st, const std::vector<manager::record_state>& records);
    // Applies the configuration again and gives the period's usage back.
    void set_up_again(const manager::module_state& st, const std::string& what);
    void apply_everything();
    // Rereads the name files when they changed, warning of those it cannot
    // read and of each name refused (once); true when they were reread.
    bool refresh_names();
    bool same_networks();
    void apply_rules();
    void apply_ipv6();
    // How aggregated packets are counted, as the configuration says.
    void apply_length();
    void restore_usage();
    // The learned IPv6 addresses, while IPv6 is counted and the module lists them.
    std::vector<manager::learned_address> read_addresses();
    // Each client's learned IPv6 addresses as the module lists them now.
    void take_addresses(const std::vector<manager::learned_address>& addresses);
    // Keeps apart the stored IPv6 parts of IPv4 clients that the module
    // does not hold (after a reload, or a restart after one).
    void keep_ipv6_parts();
    // The MACs of the clients with an IPv4 address.
    std::set<manager::mac_address> ipv4_macs() const;
    // Whether the module takes the client's usage back (restore_usage).
    bool restorable(const client& c, const std::set<manager::mac_address>& ipv4_macs) const;
    // Reads the records into the table; notices a reloaded module.  The
    // totals are written when the commit is due, or now when `commit`.
    void sample(bool commit = false);
    // Reads the module's counters between samples, for the rates over the
    // windows only: nothing is written, no client is added.
    void read_rates();
    // The records' counts as the table's clients' latest readings, and the
    // rates over the windows they give (those without a record have none).
    void count_rates(const std::vector<manager::record_state>& records, int64_t now);
    // Closes the open period and opens the one holding now.  take: the
    // module counted the period (its counters are taken); otherwise the
    // stored totals are final.
    void rollover(bool take);
    void ensure_period();
    void handle_event(const manager::event& ev);
    // Drains the events queued on the event socket; false when it failed.
    bool drain_events(bool& lost);
    void reconcile(const std::string& reason, bool missed);
    // Writes a mark's change of the client into the open transaction and
    // returns the log line that tells of it.
    std::string record_transition(bool over, client& c, uint32_t id, bool missed, const std::string& note,
                                  int64_t now);

    // The table's client for a record or an event, its MAC and the rule
    // and name that go with them brought up to date.
    client& client_for(const manager::ipv4& ip, const manager::mac_address& mac, uint8_t what);
    // Its rule, action and name under the configuration and names in force.
    void resolve(client& c, uint8_t& what) const;
    // The database's client row for it, created on first sight.
    int64_t stored_id(client& c, int64_t seen);
    void load_clients();
    // The record's counters as the client's totals, owed to the database,
    // and what they grew by counted into the client's hour.
    void take_totals(client& c, const manager::record_state& r, int64_t now);
    // Counts the growth of a client's totals into its hour of `seen`.
    void count_hour(client& c, uint64_t grew_up, uint64_t grew_down, int64_t seen);
    // Writes the totals that moved since the last commit into `period`, and
    // the hours that are over (every hour held when `all_hours`), into the
    // open transaction.
    void write_pending(int64_t period, bool all_hours, int64_t now);
    // Hands the step, with the table's changes, to every observer.
    void publish(step s);
    // Records and logs the quota warnings the snapshot reaches first.
    void warn(const snapshot& snap);
    // The notices of a step for [notify] exec.
    void notify(const snapshot& snap, const step& s);
    void set_notifiers();
    void post(const notice& n);
public:
    // The notifiers, for tests and the metrics.
    const std::vector<std::unique_ptr<notifier>>& notifiers() const { return notifiers_; }
private:

    std::shared_ptr<const config> cfg_;
    environment env_;
    std::unique_ptr<store> db_;
    std::string db_path_;
    std::unique_ptr<link> link_;
    std::optional<period_row> period_;
    client_table clients_;
    threshold_watch warnings_;
    // [notify]: exec, then webhook, as configured; and the settings they were made for.
    std::vector<std::unique_ptr<notifier>> notifiers_;
    std::string notify_settings_;
    manager::hostnames names_;
    std::shared_ptr<const snapshot> last_;
    uint64_t over_quota_events_ = 0, release_events_ = 0, resyncs_ = 0, resync_transitions_ = 0;
    uint64_t instance_ = 0;  // the module load the link talks to
    bool ipv6_counted_ = false;  // the module counts IPv6 (as last set or read)
    // The module lists its learned IPv6 addresses (command 18); a load from
    // before it refuses the command, and is not asked again.
    bool lists_addresses_ = true;
    int64_t next_sample_ = 0;
    int64_t next_rates_ = 0;  // rate_interval's tick
    int64_t rates_time_ = 0;  // when the rates over windows were last worked out
    int64_t last_sample_ = 0;  // 0: none yet
    int64_t next_commit_ = 0;
    struct hour_due {
        int64_t client, start;
        uint64_t up, down;
    };
    std::vector<hour_due> due_hours_;  // hours over, not yet written
    int64_t next_retry_ = 0;
    int64_t next_prune_ = 0;
    std::vector<observer*> observers_;
};

}  // namespace bwd
