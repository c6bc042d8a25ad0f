// The daemon's core: it applies the configuration to the module, records
// the module's events, samples its counters into the database, rolls the
// period over, gives usage back after a reload and squares its belief of
// the marks with the module whenever events may have been missed.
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
#include <string>
#include <vector>

#include "tools/bwd/config.h"
#include "tools/bwd/log.h"
#include "tools/bwd/observer.h"
#include "tools/bwd/resync.h"
#include "tools/store/store.h"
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
    const config& configuration() const { return cfg_; }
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
    void apply_everything();
    bool same_networks();
    void apply_rules();
    void restore_usage();
    // Reads the records into the open period; notices a reloaded module.
    void sample();
    // Closes the open period and opens the one holding now.  take: the
    // module counted the period (its counters are taken); otherwise the
    // stored totals are final.
    void rollover(bool take);
    void ensure_period();
    void handle_event(const manager::event& ev);
    void reconcile(const std::string& reason, bool missed);
    void record_transition(bool over, const client_key& c, uint32_t id, bool missed, const std::string& note,
                           int64_t now);

    config cfg_;
    environment env_;
    std::unique_ptr<store> db_;
    std::string db_path_;
    std::unique_ptr<link> link_;
    std::optional<period_row> period_;
    mark_book marks_;
    uint64_t instance_ = 0;  // the module load the link talks to
    int64_t next_sample_ = 0;
    int64_t next_retry_ = 0;
    int64_t next_prune_ = 0;
    std::vector<observer*> observers_;
};

}  // namespace bwd
