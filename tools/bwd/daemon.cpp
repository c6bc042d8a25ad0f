#include "tools/bwd/daemon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "tools/period/period.h"
#include "tools/manager/error.h"

namespace bwd {
namespace {

constexpr char kZeroMac[] = "00:00:00:00:00:00";

void make_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            throw store_error(part + ": cannot create: " + std::strerror(errno));
        if (slash == std::string::npos) return;
    }
}

std::string span_text(int64_t start, int64_t end) { return local_date(start) + " to " + local_date(end); }

}  // namespace

// Two sessions, so that a burst of events never stands between a command
// and its acknowledgement.  The loop polls the event socket, and events are
// only taken as far as they are queued.
struct daemon::link {
    link(std::unique_ptr<manager::netlink_transport> c, std::unique_ptr<manager::netlink_transport> e)
        : commands(std::move(c)), events(std::move(e)) {}
    manager::session commands;
    manager::session events;
};

daemon::daemon(config cfg, environment env) : cfg_(std::move(cfg)), env_(std::move(env)) {}
daemon::~daemon() = default;

template <typename F>
bool daemon::with_module(const char* what, F&& f) {
    if (!link_) return false;
    try {
        f();
        return true;
    } catch (const manager::events_lost&) {
        throw;
    } catch (const manager::error& e) {
        disconnect(std::string(what) + ": " + e.what());
        return false;
    }
}

void daemon::start() {
    std::string path = env_.database_path;
    if (path.empty()) {
        make_directories(cfg_.state_dir);
        path = cfg_.state_dir + "/" + kDatabaseName;
    }
    for (const auto& w : cfg_.warnings) env_.log->warning(w);
    db_ = std::make_unique<store>(path, store::mode::read_write);
    db_path_ = path;
    ensure_period();
    for (const auto& u : db_->usage(period_->id))
        if (u.over_quota) marks_.set({u.ip, u.mac}, true);
    env_.log->info("database " + path + "; period " + span_text(period_->start, period_->end) + " (" +
                   describe(cfg_.period) + ")");
    connect();
    next_sample_ = env_.now() + cfg_.interval;
}

void daemon::ensure_period() {
    if (!period_) period_ = db_->open_period();
    if (period_) return;
    period_bounds b = period_at(cfg_.period, env_.now());
    store::transaction t(*db_);
    int64_t id = db_->add_period(b.start, b.end);
    t.commit();
    period_ = period_row{id, b.start, b.end, false};
}

void daemon::connect() {
    auto l = std::make_unique<link>(env_.open_netlink(), env_.open_netlink());
    manager::module_state st = l->commands.state();
    l->events.subscribe();
    link_ = std::move(l);
    instance_ = st.instance;
    adopt_module(st);
}

void daemon::disconnect(const std::string& why) {
    if (!link_) return;
    link_.reset();
    next_retry_ = env_.now() + cfg_.interval;
    env_.log->warning("lost the module (" + why + "); usage is kept and the module is looked for every " +
                      std::to_string(cfg_.interval) + " s");
}

void daemon::adopt_module(const manager::module_state& st) {
    const std::string instance = std::to_string(st.instance);
    const bool same = db_->meta("module_instance") == instance && st.started && st.lan &&
                      st.lan->network == cfg_.network && st.lan->mask == cfg_.mask && same_networks();
    const bool elapsed = env_.now() >= period_->end;
    if (same) {
        env_.log->info("the module (instance " + instance + ") kept counting: usage goes on from its counters");
        if (db_->meta("rules") != rules_fingerprint(cfg_.rules) && !with_module("rules", [&] { apply_rules(); }))
            return;
        reconcile("daemon restarted", true);
        if (elapsed)
            rollover(true);
        else
            sample();
        return;
    }
    env_.log->notice("the module (instance " + instance + ") is new or not set up: applying the configuration");
    if (elapsed) rollover(false);
    if (!with_module("setting up the module", [&] {
            apply_everything();
            restore_usage();
        }))
        return;
    {
        store::transaction t(*db_);
        db_->set_meta("module_instance", instance);
        db_->record({env_.now(), event_kind::module_loaded, {}, {}, "", "", false, "instance " + instance},
                    period_->id);
        t.commit();
    }
    reconcile("module loaded", true);
    sample();
}

// Whether the module counts the configured networks; with one network its
// subnet says it all, and a module without several networks is not asked.
bool daemon::same_networks() {
    if (cfg_.networks.size() <= 1) return true;
    std::vector<manager::subnet> held;
    if (!with_module("reading the networks", [&] {
            for (const auto& n : link_->commands.networks()) held.push_back({n.network, n.mask});
        }))
        return false;
    std::vector<manager::subnet> wanted;
    for (const auto& n : cfg_.networks) wanted.push_back(n.net);
    return held == wanted;
}

void daemon::apply_everything() {
    link_->commands.set_gateway(cfg_.network, cfg_.mask);
    for (size_t i = 1; i < cfg_.networks.size(); ++i)
        link_->commands.add_network(cfg_.networks[i].net.network, cfg_.networks[i].net.mask);
    if (!cfg_.rules.empty()) link_->commands.add_rules(cfg_.rules);
    link_->commands.start();
    db_->set_meta("rules", rules_fingerprint(cfg_.rules));
}

void daemon::apply_rules() {
    // The module only adds rules: stop drops them all (and every record's
    // quotas and mark), then the new ones go in and reach the records.
    link_->commands.stop();
    if (!cfg_.rules.empty()) link_->commands.add_rules(cfg_.rules);
    link_->commands.reapply_rules();
    db_->set_meta("rules", rules_fingerprint(cfg_.rules));
    env_.log->info("rules applied: " + std::to_string(cfg_.rules.size()));
}

void daemon::restore_usage() {
    std::vector<manager::restore_request> back;
    for (const auto& u : db_->usage(period_->id)) {
        auto ip = manager::parse_ipv4(u.ip);
        auto mac = manager::parse_mac(u.mac);
        if (!ip || !mac || !network_of(cfg_.networks, *ip)) continue;
        if (u.up_bytes == 0 && u.down_bytes == 0) continue;
        back.push_back({*ip, *mac, u.down_bytes, u.up_bytes});
    }
    if (back.empty()) return;
    link_->commands.restore(back);
    env_.log->info("usage of this period given back to " + std::to_string(back.size()) + " clients");
}

void daemon::sample() {
    std::vector<manager::record_state> records;
    manager::module_state st;
    if (!with_module("reading the records", [&] {
            st = link_->commands.state();
            if (st.instance == instance_) records = link_->commands.records();
        }))
        return;
    if (st.instance != instance_) {
        env_.log->notice("the module was reloaded (instance " + std::to_string(instance_) + " is now " +
                         std::to_string(st.instance) + ")");
        link_.reset();
        try {
            connect();
        } catch (const manager::error& e) {
            link_.reset();
            disconnect(e.what());
        }
        return;
    }
    const int64_t now = env_.now();
    store::transaction t(*db_);
    std::set<client_key> stored;
    for (const auto& u : db_->usage(period_->id)) stored.insert({u.ip, u.mac});
    for (const auto& r : records) {
        if (r.ip.value() == 0) continue;
        client_key k = key_of(r);
        int64_t seen = r.last_seen != 0 ? r.last_seen : now;
        // A record at zero is written only over a row it already has.
        if (r.up_bytes == 0 && r.down_bytes == 0 && !stored.count(k)) continue;
        db_->set_usage(period_->id, db_->client(k.mac, k.ip, seen), r.up_bytes, r.down_bytes, seen);
    }
    if (now >= next_prune_) {
        db_->prune_hours(now - kHoursKept);
        next_prune_ = now + 86400;
    }
    t.commit();
    for (observer* o : observers_) o->sampled(now);
    // A mark the module changed without an event (its reset command clears
    // every mark silently) is found here, not only at the next read-back.
    mark_book belief = marks_;
    if (!belief.reconcile(records).empty()) reconcile("marks changed without an event", true);
}

void daemon::rollover(bool take) {
    const int64_t now = env_.now();
    std::vector<manager::record_state> taken;
    bool took = take && with_module("taking the counters", [&] { taken = link_->commands.take_counters(); });
    const period_row old = *period_;
    period_bounds b = period_at(cfg_.period, now);
    std::vector<client_key> released;
    period_row opened{};
    {
        store::transaction t(*db_);
        for (const auto& r : taken) {
            if (r.ip.value() == 0) continue;
            client_key k = key_of(r);
            int64_t seen = r.last_seen != 0 ? r.last_seen : now;
            db_->set_usage(old.id, db_->client(k.mac, k.ip, seen), r.up_bytes, r.down_bytes, seen);
        }
        db_->close_period(old.id);
        opened = {db_->add_period(b.start, b.end), b.start, b.end, false};
        db_->record({now, event_kind::rollover, {}, {}, "", "", false,
                     "closed " + span_text(old.start, old.end) + (took ? "" : " with its stored totals")},
                    opened.id);
        for (const auto& u : db_->usage(old.id)) {
            if (!u.over_quota) continue;
            released.push_back({u.ip, u.mac});
            db_->record({now, event_kind::release, u.client, {}, u.ip, u.mac, false, "period rollover"}, opened.id);
        }
        t.commit();
    }
    marks_.clear_all();
    period_ = opened;
    env_.log->notice("period " + span_text(old.start, old.end) + " closed" +
                     (took ? " with " + std::to_string(taken.size()) + " records taken" : " with its stored totals") +
                     "; the new period ends " + local_date(opened.end));
    for (const auto& c : released) {
        env_.log->notice("release " + c.ip + " " + c.mac + " (period rollover)");
        for (observer* o : observers_) o->released({now, c.ip, c.mac, 0, false, "period rollover"});
    }
    for (observer* o : observers_) o->period_rolled(old, opened);
}

void daemon::handle_event(const manager::event& ev) {
    client_key k{ev.ip ? manager::format_ipv4(*ev.ip) : "0.0.0.0", ev.mac ? *ev.mac : kZeroMac};
    const bool over = ev.kind == manager::event_kind::over_quota;
    if (!marks_.set(k, over)) {
        env_.log->debug(std::string(manager::event_name(ev.kind)) + " " + k.ip + " " + k.mac +
                        ": already recorded");
        return;
    }
    record_transition(over, k, ev.id.value_or(0), false, "", env_.now());
}

void daemon::record_transition(bool over, const client_key& c, uint32_t id, bool missed, const std::string& note,
                               int64_t now) {
    {
        store::transaction t(*db_);
        int64_t client = db_->client(c.mac, c.ip, now);
        if (over) db_->count_over_quota(period_->id, client, now);
        db_->set_marked(period_->id, client, over, now);
        event_row e{now, over ? event_kind::over_quota : event_kind::release, client, {}, c.ip, c.mac, missed, note};
        if (id != 0) e.module_id = id;
        db_->record(e, period_->id);
        t.commit();
    }
    std::string line = std::string(over ? "over-quota " : "release ") + c.ip + " " + c.mac;
    if (id != 0) line += " id " + std::to_string(id);
    if (missed) line += " (missed: " + note + ")";
    else if (!note.empty()) line += " (" + note + ")";
    env_.log->notice(line);
    client_transition tr{now, c.ip, c.mac, id, missed, note};
    for (observer* o : observers_) over ? o->over_quota(tr) : o->released(tr);
}

void daemon::handle_events() {
    bool lost = false;
    while (link_) {
        std::optional<manager::event> ev;
        try {
            ev = link_->events.poll_event();
        } catch (const manager::events_lost&) {
            if (!lost)
                env_.log->warning("events were lost: the event socket's queue overflowed; reading the module's "
                                  "state back");
            lost = true;
            continue;
        } catch (const manager::error& e) {
            disconnect(std::string("event socket: ") + e.what());
            return;
        }
        if (!ev) break;
        handle_event(*ev);
    }
    if (!lost || !link_) return;
    {
        store::transaction t(*db_);
        db_->record({env_.now(), event_kind::events_lost, {}, {}, "", "", false, "event socket overflowed"},
                    period_->id);
        t.commit();
    }
    reconcile("events lost", true);
}

void daemon::reconcile(const std::string& reason, bool missed) {
    // Events queued before the read-back are applied first: what is left
    // to find is what no event will tell.
    for (;;) {
        std::optional<manager::event> ev;
        try {
            if (!link_) return;
            ev = link_->events.poll_event();
        } catch (const manager::events_lost&) {
            continue;
        } catch (const manager::error& e) {
            disconnect(std::string("event socket: ") + e.what());
            return;
        }
        if (!ev) break;
        handle_event(*ev);
    }
    std::vector<manager::record_state> records;
    if (!with_module("reading the records back", [&] { records = link_->commands.records(); })) return;
    const int64_t now = env_.now();
    std::vector<mark_change> changes = marks_.reconcile(records);
    for (const auto& c : changes) record_transition(c.marked, c.client, c.module_id, missed, reason, now);
    {
        store::transaction t(*db_);
        db_->record({now, event_kind::resync, {}, {}, "", "", false,
                     reason + ": " + std::to_string(records.size()) + " records read, " +
                         std::to_string(changes.size()) + " transitions found"},
                    period_->id);
        t.commit();
    }
    auto level = changes.empty() ? priority::info : priority::warning;
    env_.log->write(level, "state read back (" + reason + "): " + std::to_string(records.size()) + " records, " +
                               std::to_string(changes.size()) + " transitions no event told of");
    for (observer* o : observers_) o->resynced(now, reason, changes.size());
}

void daemon::tick() {
    const int64_t now = env_.now();
    if (!link_ && now >= next_retry_) {
        try {
            connect();
        } catch (const manager::error& e) {
            link_.reset();
            next_retry_ = now + cfg_.interval;
            env_.log->debug(std::string("module still missing: ") + e.what());
        }
    }
    if (now >= period_->end) rollover(link_ != nullptr);
    if (now >= next_sample_) {
        if (link_) sample();
        next_sample_ = now + cfg_.interval;
    }
}

int64_t daemon::next_deadline() const {
    int64_t t = std::min(next_sample_, period_ ? period_->end : kNever);
    if (!link_) t = std::min(t, next_retry_);
    return t;
}

int daemon::event_fd() const { return link_ ? link_->events.descriptor() : -1; }

void daemon::reload(const config& in) {
    config next = in;
    for (const auto& w : next.warnings) env_.log->warning(w);
    if (next.state_dir != cfg_.state_dir) {
        env_.log->warning("state_dir " + next.state_dir + " takes effect at the next start; keeping " +
                          cfg_.state_dir);
        next.state_dir = cfg_.state_dir;
    }
    if (next == cfg_) {
        env_.log->info("configuration reloaded: unchanged");
        return;
    }
    handle_events();
    if (link_) sample();
    // A network renamed only is no change for the module.
    auto nets = [](const config& c) {
        std::vector<manager::subnet> out;
        for (const auto& n : c.networks) out.push_back(n.net);
        return out;
    };
    const bool subnet = nets(next) != nets(cfg_);
    const bool rules = rules_fingerprint(next.rules) != rules_fingerprint(cfg_.rules);
    const bool period = next.period != cfg_.period;
    cfg_ = next;
    const int64_t now = env_.now();
    if (period) {
        period_bounds b = period_at(cfg_.period, now);
        store::transaction t(*db_);
        db_->set_period_end(period_->id, b.end);
        t.commit();
        period_->end = b.end;
    }
    next_sample_ = std::min(next_sample_, now + cfg_.interval);
    if (subnet) {
        if (with_module("setting up the module", [&] {
                apply_everything();
                restore_usage();
            }))
            reconcile("subnet changed", false);
    } else if (rules) {
        if (with_module("applying the rules", [&] { apply_rules(); })) reconcile("rules changed", false);
    }
    env_.log->notice(std::string("configuration reloaded:") + (subnet ? " subnet" : "") + (rules ? " rules" : "") +
                     (period ? " period (now ends " + local_date(period_->end) + ")" : "") +
                     (!subnet && !rules && !period ? " settings" : "") + " changed");
    for (observer* o : observers_) o->reconfigured(cfg_);
}

void daemon::stop() {
    handle_events();
    if (link_) sample();
    env_.log->notice("stopping: usage committed; the module goes on counting");
}

std::vector<usage_row> daemon::current_usage() { return db_->usage(period_->id); }

}  // namespace bwd
