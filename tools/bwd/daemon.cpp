#include "tools/bwd/daemon.h"

#include <set>

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "tools/period/period.h"
#include "tools/manager/error.h"
#include "tools/manager/rule_match.h"

namespace bwd {
namespace {

void make_directories(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
            throw store_error(part + ": cannot create: " + std::strerror(errno));
        if (slash == std::string::npos) return;
    }
}

std::string span_text(int64_t start, int64_t end) { return local_days(start, end); }

// "1 record", "2 records".
std::string counted(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// A client as log lines name it: its address and MAC, or a device's MAC.
std::string who(const client& c) { return c.device() ? "device " + c.mac_text : c.ip_text + " " + c.mac_text; }

std::optional<uint64_t> quota_of(uint64_t limit) {
    if (limit == 0) return std::nullopt;
    return limit;
}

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

daemon::daemon(config cfg, environment env)
    : cfg_(std::make_shared<const config>(std::move(cfg))), env_(std::move(env)), names_(cfg_->name_sources) {
    set_notifiers();
}

namespace {

// A notice of the client `ip` `mac` (empty for none) in period `p`.
notice notice_of(std::string event, int64_t time, std::string ip, std::string mac, const period_row& p) {
    notice n;
    n.event = std::move(event);
    n.time = time;
    n.ip = std::move(ip);
    n.mac = std::move(mac);
    n.period_start = p.start;
    n.period_end = p.end;
    return n;
}

}  // namespace

void daemon::set_notifiers() {
    const std::string settings = cfg_->notify_exec + "\n" + cfg_->notify_webhook + "\n" +
                                 std::to_string(cfg_->notify_timeout) + "\n" + std::to_string(cfg_->notify_attempts);
    if (settings == notify_settings_) return;
    notify_settings_ = settings;
    notifiers_.clear();  // waits out the deliveries under way
    const int64_t ms = cfg_->notify_timeout * 1000;
    if (!cfg_->notify_exec.empty())
        notifiers_.push_back(std::make_unique<notifier>("exec " + cfg_->notify_exec, exec_delivery(cfg_->notify_exec, ms)));
    if (!cfg_->notify_webhook.empty())
        notifiers_.push_back(std::make_unique<notifier>(
            "webhook " + cfg_->notify_webhook, webhook_delivery(cfg_->notify_webhook, ms, int(cfg_->notify_attempts))));
}

void daemon::post(const notice& n) {
    for (auto& to : notifiers_)
        if (!to->post(n)) env_.log->warning("notify: " + to->what() + ": queue full, a notice dropped");
}

void daemon::notify(const snapshot& snap, const step& s) {
    for (auto& to : notifiers_)
        for (const auto& p : to->take_problems()) env_.log->warning(p);
    if (s.what == step::kind::rolled_over && s.closed) {
        post(notice_of("rollover", s.time, "", "", *s.closed));
    }
    for (const auto& ch : s.changes) {
        if (!(ch.what & client_change::mark)) continue;
        const client* c = snap.find(ch.key);
        if (!c) continue;  // a rollover's releases are told by rollover()
        post(notice_of(c->over_quota ? "over-quota" : "release", s.time, c->ip_text, c->mac_text, snap.period));
    }
}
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

bool daemon::refresh_names() {
    const bool reread = names_.refresh();
    // Said once for each change of the files.
    if (reread)
        for (const auto& p : names_.problems()) env_.log->warning("names: " + p + "; it names no client");
    for (const auto& r : names_.new_refusals()) env_.log->warning("names: " + r + "; not shown");
    return reread;
}

void daemon::start() {
    std::string path = env_.database_path;
    if (path.empty()) {
        make_directories(cfg_->state_dir);
        path = cfg_->state_dir + "/" + kDatabaseName;
    }
    for (const auto& w : cfg_->warnings) env_.log->warning(w);
    db_ = std::make_unique<store>(path, store::mode::read_write);
    db_path_ = path;
    ensure_period();
    refresh_names();
    load_clients();
    env_.log->info("database " + path + "; period " + span_text(period_->start, period_->end) + " (" +
                   describe(cfg_->period) + ")");
    publish({step::kind::started, env_.now()});
    connect();
    next_sample_ = env_.now() + cfg_->interval;
    next_rates_ = env_.now() + cfg_->rate_interval;
    next_commit_ = env_.now() + cfg_->commit_interval;
}

void daemon::load_clients() {
    // The period's usage as committed: where the table starts from before
    // the module is read.  An address stored with several MACs is the
    // client seen last; a row without an address is a device.
    for (const auto& u : db_->usage(period_->id)) {
        auto ip = u.ip.empty() ? std::optional<manager::ipv4>(manager::ipv4{}) : manager::parse_ipv4(u.ip);
        auto mac = manager::parse_mac(u.mac);
        if (!ip || !mac || (!u.ip.empty() && ip->value() == 0)) continue;
        const client* had = clients_.find(client_key::of_record(*ip, *mac));
        if (had && had->last_seen > u.last_seen) continue;
        client& c = client_for(*ip, *mac, 0);
        c.db_id = u.client;
        c.up_bytes = u.up_bytes;
        c.down_bytes = u.down_bytes;
        c.up6_bytes = u.up6_bytes;
        c.down6_bytes = u.down6_bytes;
        c.over_quota = u.over_quota;
        c.last_seen = u.last_seen;
    }
}

void daemon::resolve(client& c, uint8_t& what) const {
    const std::optional<manager::mac_address> mac = c.mac;
    std::optional<size_t> rule = manager::covering_rule(cfg_->rules, c.ip, mac);
    enforce::action action = rule && *rule < cfg_->actions.size() ? cfg_->actions[*rule] : enforce::action{};
    if (rule != c.rule || !(action == c.action)) what |= client_change::rule;
    c.rule = rule;
    c.action = action;
    std::string host = names_.lookup(c.ip, mac);
    if (host != c.host) what |= client_change::name;
    c.host = std::move(host);
}

client& daemon::client_for(const manager::ipv4& ip, const manager::mac_address& mac, uint8_t what) {
    const client_key k = client_key::of_record(ip, mac);
    const client* had = clients_.find(k);
    if (had && had->mac == mac) return clients_.edit(k, what);
    client& c = clients_.edit(k, what);
    // A new client, or the address now used by another MAC: another row
    // of the database.  A device's row has no address.
    c.ip = ip;
    c.mac = mac;
    c.ip_text = k.device() ? std::string() : manager::format_ipv4(ip);
    c.mac_text = manager::format_mac(mac);
    c.db_id = 0;
    clients_.readings(k)->clear();
    uint8_t resolved = 0;
    resolve(c, resolved);
    return c;
}

int64_t daemon::stored_id(client& c, int64_t seen) {
    if (c.db_id != 0) return c.db_id;
    bool created = false;
    c.db_id = db_->client(c.mac_text, c.ip_text, seen, notifiers_.empty() ? nullptr : &created);
    if (created) {
        // A device (its MAC at that address) the database had never seen.
        post(notice_of("new-device", seen, c.ip_text, c.mac_text, *period_));
    }
    return c.db_id;
}

void daemon::publish(step s) {
    auto snap = std::make_shared<snapshot>();
    // The usage of a step that read the rates only is the sample's.
    snap->time = s.what == step::kind::rated && last_ ? last_->time : s.time;
    snap->rates_time = rates_time_;
    snap->period = *period_;
    snap->cfg = cfg_;
    snap->clients = clients_.shared();
    s.changes = clients_.take_changes();
    for (const auto& c : s.changes) {
        if (!(c.what & client_change::mark)) continue;
        const client* now = clients_.find(c.key);
        ++(now && now->over_quota ? over_quota_events_ : release_events_);
    }
    if (s.what == step::kind::resynced) {
        ++resyncs_;
        for (const auto& c : s.changes) resync_transitions_ += (c.what & client_change::mark) != 0;
    }
    snap->over_quota_events = over_quota_events_;
    snap->release_events = release_events_;
    snap->resyncs = resyncs_;
    snap->resync_transitions = resync_transitions_;
    for (const auto& to : notifiers_) {
        snap->notices_failed += to->failed();
        snap->notices_dropped += to->dropped();
    }
    if (s.what != step::kind::rated) warn(*snap);
    notify(*snap, s);
    last_ = snap;
    for (observer* o : observers_) o->stepped(last_, s);
}

void daemon::warn(const snapshot& snap) {
    if (warnings_.period() != snap.period.id) warnings_.start_period(snap.period.id, db_->warnings(snap.period.id));
    std::vector<crossing> told = warnings_.check(snap);
    if (told.empty()) return;
    {
        store::transaction t(*db_);
        for (const auto& c : told) db_->record_warning(snap.period.id, c.client, c.percent, c.up, snap.time);
        t.commit();
    }
    for (const auto& c : told) {
        env_.log->notice(crossing_line(c));
        if (notifiers_.empty()) continue;
        notice n = notice_of("warning", snap.time, c.ip, c.mac, snap.period);
        n.percent = c.percent;
        if (!c.over) {
            n.direction = c.up ? "up" : "down";
            n.used = c.used;
            n.quota = c.quota;
        }
        post(n);
    }
}

void daemon::ensure_period() {
    if (!period_) period_ = db_->open_period();
    if (period_) return;
    period_bounds b = period_at(cfg_->period, env_.now());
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
    lists_addresses_ = true;
    adopt_module(st);
}

void daemon::disconnect(const std::string& why) {
    if (!link_) return;
    link_.reset();
    next_retry_ = env_.now() + cfg_->interval;
    env_.log->warning("lost the module (" + why + "); usage is kept and the module is looked for every " +
                      std::to_string(cfg_->interval) + " s");
}

void daemon::adopt_module(const manager::module_state& st) {
    const std::string instance = std::to_string(st.instance);
    const bool same = db_->meta("module_instance") == instance && st.started && st.lan &&
                      st.lan->network == cfg_->network && st.lan->mask == cfg_->mask && same_networks();
    const bool elapsed = env_.now() >= period_->end;
    ipv6_counted_ = st.ipv6_lan != 0;
    if (same) {
        env_.log->info("the module (instance " + instance + ") kept counting: usage goes on from its counters");
        if (st.wire_length != cfg_->wire_length && !with_module("length", [&] { apply_length(); })) return;
        if (db_->meta("rules") != rules_fingerprint(cfg_->rules) && !with_module("rules", [&] { apply_rules(); }))
            return;
        if (cfg_->ipv6 && !with_module("IPv6 counting", [&] { apply_ipv6(); })) return;
        // The stored IPv6 parts against what the module holds of them.
        if (!with_module("reading the records", [&] { keep_ipv6_parts(); })) return;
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
    if (cfg_->networks.size() <= 1) return true;
    std::vector<manager::subnet> held;
    if (!with_module("reading the networks", [&] {
            for (const auto& n : link_->commands.networks()) held.push_back({n.network, n.mask});
        }))
        return false;
    return held == lan_subnets(*cfg_);
}

void daemon::apply_everything() {
    link_->commands.set_gateway(cfg_->network, cfg_->mask);
    for (size_t i = 1; i < cfg_->networks.size(); ++i)
        link_->commands.add_network(cfg_->networks[i].net.network, cfg_->networks[i].net.mask);
    if (!cfg_->rules.empty()) link_->commands.add_rules(cfg_->rules);
    link_->commands.start();
    apply_length();
    db_->set_meta("rules", rules_fingerprint(cfg_->rules));
    apply_ipv6();
}

void daemon::apply_ipv6() {
    if (!cfg_->ipv6) {
        // The gateway command keeps the interface: a module that counts
        // IPv6 for an earlier configuration is told to stop.  One that
        // does not is sent nothing, as an IPv4-only manager sends it.
        if (ipv6_counted_) {
            link_->commands.set_ipv6_lan(0);
            env_.log->info("IPv6 no longer counted");
        }
        ipv6_counted_ = false;
        return;
    }
    ipv6_counted_ = false;
    // Looked up each time: the interface may have been made again since,
    // with another index.  A LAN interface that is not there leaves IPv6
    // uncounted, said once per set-up, rather than stopping the counting of
    // IPv4.
    unsigned index = if_nametoindex(cfg_->ipv6_lan.c_str());
    if (!index) {
        env_.log->warning("ipv6_lan \"" + cfg_->ipv6_lan + "\" is not a network interface here: IPv6 is not counted");
        return;
    }
    link_->commands.set_ipv6_lan(index);
    ipv6_counted_ = true;
    env_.log->info("IPv6 counted per device on " + cfg_->ipv6_lan + " (interface " + std::to_string(index) + ")");
}

void daemon::apply_length() { link_->commands.set_wire_length(cfg_->wire_length); }

void daemon::apply_rules() {
    // The module only adds rules: stop drops them all (and every record's
    // quotas and mark), then the new ones go in and reach the records.
    link_->commands.stop();
    if (!cfg_->rules.empty()) link_->commands.add_rules(cfg_->rules);
    link_->commands.reapply_rules();
    db_->set_meta("rules", rules_fingerprint(cfg_->rules));
    env_.log->info("rules applied: " + std::to_string(cfg_->rules.size()));
}

std::set<manager::mac_address> daemon::ipv4_macs() const {
    std::set<manager::mac_address> out;
    clients_.for_each([&](const client& c) {
        if (!c.device()) out.insert(c.mac);
    });
    return out;
}

bool daemon::restorable(const client& c, const std::set<manager::mac_address>& ipv4_macs) const {
    // A device's record lives only while IPv6 is counted; once its MAC has
    // an IPv4 record, the module charges that one and would put the bytes
    // given back there too: the device's row keeps them, and the module
    // needs them no more.
    if (c.device()) return ipv6_counted_ && !ipv4_macs.count(c.mac);
    return network_of(cfg_->networks, c.ip) != nullptr;
}

void daemon::restore_usage() {
    std::vector<manager::restore_request> back;
    const std::set<manager::mac_address> macs = ipv4_macs();
    // In key order: the devices after the addresses.
    clients_.for_each([&](const client& c) {
        if (!restorable(c, macs)) return;
        if (c.up_bytes == 0 && c.down_bytes == 0) return;
        back.push_back({c.ip, c.mac, c.down_bytes, c.up_bytes, c.down6_bytes, c.up6_bytes});
    });
    if (back.empty()) return;
    link_->commands.restore(back);
    env_.log->info("usage of this period given back to " + counted(back.size(), "client"));
    keep_ipv6_parts();
}

std::vector<manager::learned_address> daemon::read_addresses() {
    if (!lists_addresses_) return {};
    try {
        return link_->commands.ipv6_addresses();
    } catch (const manager::error& e) {
        if (e.code() != EOPNOTSUPP) throw;
        lists_addresses_ = false;
        env_.log->info("the module does not list its learned IPv6 addresses: the page shows none");
        return {};
    }
}

void daemon::take_addresses(const std::vector<manager::learned_address>& addresses) {
    // An address names the record its bytes go to: an IPv4 client's, or
    // a device's own.
    std::map<client_key, std::vector<std::string>> of;
    for (const auto& a : addresses)
        of[a.ip.value() != 0 ? client_key::of(a.ip) : client_key::of_device(a.mac)].push_back(
            manager::format_ipv6(a.addr));
    for (auto& [k, list] : of) std::sort(list.begin(), list.end());
    std::vector<client_key> changed;
    clients_.for_each([&](const client& c) {
        auto it = of.find(c.key);
        if (it == of.end() ? !c.ipv6_addresses.empty() : it->second != c.ipv6_addresses) changed.push_back(c.key);
    });
    for (const auto& k : changed) {
        auto it = of.find(k);
        clients_.edit(k, 0).ipv6_addresses = it == of.end() ? std::vector<std::string>() : std::move(it->second);
    }
}

void daemon::keep_ipv6_parts() {
    bool parts = false;
    clients_.for_each([&](const client& c) { parts |= !c.device() && (c.up6_bytes != 0 || c.down6_bytes != 0); });
    if (!parts) return;
    // A module that keeps an IPv4 record's IPv6 part only with a device it
    // has seen (a load from before the restore command made the device)
    // takes none of it back after a reload: what it does not hold stays
    // apart, so that its part adds on.  One that takes the part back leaves
    // nothing apart.
    for (const auto& r : link_->commands.records()) {
        const client* c = r.ip.value() != 0 ? clients_.find(client_key::of(r.ip)) : nullptr;
        if (!c || c->mac != r.mac) continue;
        const uint64_t up6 = c->up6_bytes > r.up6_bytes ? c->up6_bytes - r.up6_bytes : 0,
                       down6 = c->down6_bytes > r.down6_bytes ? c->down6_bytes - r.down6_bytes : 0;
        if (up6 == c->up6_kept && down6 == c->down6_kept) continue;
        client& e = clients_.edit(c->key, 0);
        e.up6_kept = up6;
        e.down6_kept = down6;
    }
}

void daemon::sample(bool commit) {
    std::vector<manager::record_state> records;
    std::vector<manager::learned_address> addresses;
    manager::module_state st;
    if (!with_module("reading the records", [&] {
            st = link_->commands.state();
            if (st.instance != instance_) return;
            records = link_->commands.records();
            if (st.ipv6_lan != 0) addresses = read_addresses();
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
    const std::string behind = changed_behind(st, records);
    if (!behind.empty()) return set_up_again(st, behind);
    const int64_t now = env_.now();
    const bool renamed = refresh_names();
    // A mark the module changed without an event (its reset command clears
    // every mark silently) is found here, not only at the next read-back.
    bool marks_differ = false;
    size_t marked_records = 0;
    // Nothing is written unless a client is new or the commit is due.
    store::transaction t(*db_);
    const int64_t since = last_sample_ != 0 ? now - last_sample_ : 0;
    last_sample_ = now;
    std::set<client_key> moving;  // clients whose rate this sample sets
    ipv6_counted_ = st.ipv6_lan != 0;
    for (const auto& r : records) {
        const client* had = clients_.find(client_key::of_record(r.ip, r.mac));
        if (r.over_quota) ++marked_records;
        if (r.over_quota != (had && had->over_quota)) marks_differ = true;
        // A record at zero enters the table only over a client it has.
        if (r.up_bytes == 0 && r.down_bytes == 0 && !(had && had->mac == r.mac)) continue;
        const std::optional<uint64_t> up_quota = quota_of(r.up_limit), down_quota = quota_of(r.down_limit);
        const bool moved = !had || had->mac != r.mac || had->up_bytes != r.up_bytes || had->down_bytes != r.down_bytes;
        const bool requota = !had || had->up_quota != up_quota || had->down_quota != down_quota;
        if (!moved && !requota && had->module_id == r.id) continue;
        client& c = client_for(r.ip, r.mac, uint8_t((moved ? client_change::usage : 0) |
                                                     (requota ? client_change::quota : 0)));
        c.up_quota = up_quota;
        c.down_quota = down_quota;
        c.module_id = r.id;
        const int64_t seen = r.last_seen != 0 ? r.last_seen : now;
        // The quotas the module holds go with the period's usage row.
        if (requota) db_->set_quotas(period_->id, stored_id(c, seen), up_quota, down_quota, seen);
        if (!moved) continue;
        // A counter that went down was reset; a new client has no rate yet.
        const bool same = had && had->mac == r.mac && had->db_id != 0 && since > 0;
        const uint64_t was_up = c.up_bytes, was_down = c.down_bytes;
        take_totals(c, r, now);
        c.up_rate = same && r.up_bytes >= was_up ? double(r.up_bytes - was_up) / double(since) : 0;
        c.down_rate = same && r.down_bytes >= was_down ? double(r.down_bytes - was_down) / double(since) : 0;
        moving.insert(c.key);
    }
    take_addresses(addresses);
    // Whose counts stood still this sample has no rate now.
    std::vector<client_key> stopped;
    clients_.for_each([&](const client& c) {
        if ((c.up_rate != 0 || c.down_rate != 0) && !moving.count(c.key)) stopped.push_back(c.key);
    });
    for (const auto& k : stopped) {
        client& c = clients_.edit(k, client_change::usage);
        c.up_rate = c.down_rate = 0;
    }
    size_t marked_clients = 0;
    clients_.for_each([&](const client& c) { marked_clients += c.over_quota; });
    if (marked_clients != marked_records) marks_differ = true;
    if (commit || now >= next_commit_) {
        write_pending(period_->id, false, now);
        next_commit_ = now + cfg_->commit_interval;
    }
    if (now >= next_prune_) {
        db_->prune_hours(now - cfg_->history_days * 86400, cfg_->history_rows);
        next_prune_ = now + 86400;
    }
    t.commit();
    if (renamed) {
        std::vector<client_key> keys;
        clients_.for_each([&](const client& c) { keys.push_back(c.key); });
        for (const auto& k : keys) {
            client copy = *clients_.find(k);
            uint8_t what = 0;
            resolve(copy, what);
            if (what & client_change::name) clients_.edit(k, client_change::name).host = copy.host;
        }
    }
    if (cfg_->rate_interval > 0) {
        count_rates(records, now);
        next_rates_ = now + cfg_->rate_interval;
    }
    publish({step::kind::sampled, now});
    if (marks_differ) reconcile("marks changed without an event", true);
}

void daemon::read_rates() {
    std::vector<manager::record_state> records;
    if (!with_module("reading the counters", [&] { records = link_->commands.records(); })) return;
    const int64_t now = env_.now();
    count_rates(records, now);
    publish({step::kind::rated, now});
}

void daemon::count_rates(const std::vector<manager::record_state>& records, int64_t now) {
    rates_time_ = now;
    for (const auto& r : records) {
        if (r.ip.value() == 0) continue;
        const client_key k = client_key::of(r.ip);
        const client* c = clients_.find(k);
        // Another device at the address starts again at the next sample.
        if (!c || c->mac != r.mac) continue;
        rate_ring& ring = *clients_.readings(k);
        ring.add(now, r.up_bytes, r.down_bytes);
        const rate recent = ring.over(kRecentWindow), minute = ring.over(kMinuteWindow);
        if (recent == c->recent && minute == c->minute) continue;
        client& e = clients_.edit(k, client_change::rate);
        e.recent = recent;
        e.minute = minute;
    }
    // A client without a record (or with another device's) has no rate.
    std::vector<client_key> unread;
    clients_.for_each_reading([&](const client& c, rate_ring& ring) {
        if (ring.latest() == now) return;
        ring.clear();
        if (c.recent != rate{} || c.minute != rate{}) unread.push_back(c.key);
    });
    for (const auto& k : unread) {
        client& c = clients_.edit(k, client_change::rate);
        c.recent = c.minute = {};
    }
}

std::string daemon::changed_behind(const manager::module_state& st,
                                   const std::vector<manager::record_state>& records) {
    std::vector<std::string> what;
    if (!st.lan)
        what.push_back("no LAN subnet");
    else if (st.lan->network != cfg_->network || st.lan->mask != cfg_->mask)
        what.push_back("LAN subnet " + manager::format_subnet({st.lan->network, st.lan->mask}) + " instead of " +
                       manager::format_subnet({cfg_->network, cfg_->mask}));
    if (!st.started) what.push_back("accounting stopped");
    if (st.rules < cfg_->rules.size())
        what.push_back(std::to_string(st.rules) + " of the " + std::to_string(cfg_->rules.size()) + " rules");
    // Counters only grow within a period: when every client with usage has
    // less than the table (or no record), they were taken or cleared.  A
    // reset of some clients by hand is the administrator's to make; as a
    // reset of one client looks like a take of it, a single client with
    // usage counts as taken only when its record went.
    // A device whose record the module is not expected to hold (restorable)
    // is left out.
    size_t with_usage = 0, below = 0, vanished = 0;
    const std::set<manager::mac_address> macs = ipv4_macs();
    auto counts = [&](const client& c) {
        return (c.up_bytes != 0 || c.down_bytes != 0) && (!c.device() || (st.ipv6_lan != 0 && !macs.count(c.mac)));
    };
    clients_.for_each([&](const client& c) { with_usage += counts(c); });
    if (with_usage != 0) {
        size_t matched = 0;
        for (const auto& r : records) {
            const client* c = clients_.find(client_key::of_record(r.ip, r.mac));
            if (!c || !counts(*c)) continue;
            ++matched;
            below += r.up_bytes < c->up_bytes || r.down_bytes < c->down_bytes;
        }
        vanished = with_usage - matched;  // no record any more
        below += vanished;
        if (below == with_usage && (with_usage >= 2 || vanished != 0))
            what.push_back("the counters of " + std::to_string(below) + (below == 1 ? " client" : " clients") +
                           " went back");
    }
    std::string out;
    for (const auto& w : what) out += (out.empty() ? "" : ", ") + w;
    return out;
}

void daemon::set_up_again(const manager::module_state& st, const std::string& what) {
    env_.log->warning("the module was changed behind bwd (" + what +
                      "): applying the configuration again; this period's usage is kept");
    const bool lan = !st.started || !st.lan || st.lan->network != cfg_->network || st.lan->mask != cfg_->mask;
    const bool rules = st.rules < cfg_->rules.size();
    const bool counters = what.find("went back") != std::string::npos;
    if (!with_module("setting up the module again", [&] {
            if (lan) {
                apply_everything();
            } else if (rules) {
                apply_rules();
            }
            // The table holds the period's usage as last sampled: given
            // back, the module counts on from it.
            if (lan || counters) restore_usage();
        }))
        return;
    reconcile("module changed behind bwd", true);
}

void daemon::take_totals(client& c, const manager::record_state& r, int64_t now) {
    const int64_t seen = r.last_seen != 0 ? r.last_seen : now;
    stored_id(c, seen);
    // A total that went down (a reset) counts again from zero.
    count_hour(c, r.up_bytes >= c.up_bytes ? r.up_bytes - c.up_bytes : r.up_bytes,
               r.down_bytes >= c.down_bytes ? r.down_bytes - c.down_bytes : r.down_bytes, seen);
    // The IPv6 part the module did not take back at a restore stays apart
    // (restore_usage); a reset drops it.
    if (r.up_bytes < c.up_bytes || r.down_bytes < c.down_bytes) c.up6_kept = c.down6_kept = 0;
    c.up_bytes = r.up_bytes;
    c.down_bytes = r.down_bytes;
    c.up6_bytes = c.up6_kept + r.up6_bytes;
    c.down6_bytes = c.down6_kept + r.down6_bytes;
    c.last_seen = std::max(c.last_seen, seen);
    clients_.owe(c.key);
}

void daemon::count_hour(client& c, uint64_t grew_up, uint64_t grew_down, int64_t seen) {
    const int64_t hour = seen - seen % 3600;
    if (c.hour_start != hour) {
        if (c.hour_up != 0 || c.hour_down != 0) due_hours_.push_back({c.db_id, c.hour_start, c.hour_up, c.hour_down});
        c.hour_start = hour;
        c.hour_up = c.hour_down = 0;
    }
    c.hour_up += grew_up;
    c.hour_down += grew_down;
}

void daemon::write_pending(int64_t period, bool all_hours, int64_t now) {
    clients_.settle([&](const client& c) {
        db_->set_usage(period, c.db_id, c.up_bytes, c.down_bytes, c.last_seen, c.up6_bytes, c.down6_bytes);
    });
    // An hour is written once it is over: once per hour per client that
    // moved, however often the totals are.
    const int64_t hour = now - now % 3600;
    std::vector<client_key> over;
    clients_.for_each([&](const client& c) {
        if ((c.hour_up != 0 || c.hour_down != 0) && (all_hours || c.hour_start < hour)) over.push_back(c.key);
    });
    for (const auto& k : over) {
        client& c = clients_.edit(k, 0);
        due_hours_.push_back({c.db_id, c.hour_start, c.hour_up, c.hour_down});
        c.hour_up = c.hour_down = 0;
    }
    for (const auto& h : due_hours_) db_->add_hour(h.client, h.start, h.up, h.down);
    due_hours_.clear();
}

void daemon::rollover(bool take) {
    const int64_t now = env_.now();
    std::vector<manager::record_state> taken;
    bool took = take && with_module("taking the counters", [&] { taken = link_->commands.take_counters(); });
    const period_row old = *period_;
    period_bounds b = period_at(cfg_->period, now);
    std::vector<const client*> released;
    period_row opened{};
    {
        store::transaction t(*db_);
        for (const auto& r : taken) {
            // The counters taken hold what they held at the last sample
            // and what came since.
            take_totals(client_for(r.ip, r.mac, client_change::usage), r, now);
        }
        write_pending(old.id, true, now);
        db_->close_period(old.id);
        opened = {db_->add_period(b.start, b.end), b.start, b.end, false};
        db_->record({now, event_kind::rollover, {}, {}, "", "", false,
                     "closed " + span_text(old.start, old.end) + (took ? "" : " with its stored totals")},
                    opened.id);
        clients_.for_each([&](const client& c) {
            if (c.over_quota) released.push_back(&c);
        });
        for (const client* c : released)
            db_->record({now, event_kind::release, c->db_id, {}, c->ip_text, c->mac_text, false, "period rollover"},
                        opened.id);
        t.commit();
    }
    period_ = opened;
    env_.log->notice("period " + span_text(old.start, old.end) + " closed" +
                     (took ? " with " + counted(taken.size(), "record") + " taken" : " with its stored totals") +
                     "; the new period is " + span_text(opened.start, opened.end));
    std::vector<notice> releases;
    for (const client* c : released) {
        env_.log->notice("release " + who(*c) + " (period rollover)");
        releases.push_back(notice_of("release", now, c->ip_text, c->mac_text, opened));
        releases.back().reason = "rollover";
    }
    // The new period starts with no usage and no marks: the clients come
    // back as the module counts them.
    for (const client* c : released) clients_.edit(c->key, client_change::mark);
    clients_.clear();
    step s{step::kind::rolled_over, now};
    s.reason = "period rollover";
    s.closed = old;
    publish(std::move(s));
    // After the rollover's own notice, one for each client it released
    // (the module's release events that the take sends find them released).
    for (const auto& n : releases) post(n);
}

void daemon::handle_event(const manager::event& ev) {
    // A device record's event names no address, only its MAC (and id).
    const manager::ipv4 ip = ev.ip.value_or(manager::ipv4{});
    const std::optional<manager::mac_address> named = ev.mac ? manager::parse_mac(*ev.mac) : std::nullopt;
    if (ip.value() == 0 && !named) {
        env_.log->warning(std::string(manager::event_name(ev.kind)) + " event without an address or a MAC: ignored");
        return;
    }
    const manager::mac_address mac = named.value_or(manager::mac_address{});
    const bool over = ev.kind == manager::event_kind::over_quota;
    const client* had = clients_.find(client_key::of_record(ip, mac));
    if ((had && had->over_quota) == over) {
        env_.log->debug(std::string(manager::event_name(ev.kind)) + " " + client_key::of_record(ip, mac).text() +
                        " " + manager::format_mac(mac) + ": already recorded");
        return;
    }
    const int64_t now = env_.now();
    std::string line;
    {
        store::transaction t(*db_);
        // The event names the MAC the module holds for the address; an
        // event without one leaves the known MAC as it is.
        client& c = had && !named ? clients_.edit(had->key, 0) : client_for(ip, mac, 0);
        line = record_transition(over, c, ev.id.value_or(0), false, "", now);
        t.commit();
    }
    env_.log->notice(line);
    publish({step::kind::transition, now});
}

std::string daemon::record_transition(bool over, client& c, uint32_t id, bool missed, const std::string& note,
                                      int64_t now) {
    clients_.edit(c.key, client_change::mark);
    const int64_t db_id = stored_id(c, now);
    if (over) db_->count_over_quota(period_->id, db_id, now);
    db_->set_marked(period_->id, db_id, over, now);
    c.over_quota = over;
    if (id != 0) c.module_id = id;
    event_row e{now, over ? event_kind::over_quota : event_kind::release, db_id, {}, c.ip_text, c.mac_text, missed,
                note};
    if (id != 0) e.module_id = id;
    db_->record(e, period_->id);
    std::string line = std::string(over ? "over-quota " : "release ") + who(c);
    if (id != 0) line += " id " + std::to_string(id);
    if (missed) line += " (missed: " + note + ")";
    else if (!note.empty()) line += " (" + note + ")";
    return line;
}

bool daemon::drain_events(bool& lost) {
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
            return false;
        }
        if (!ev) return true;
        handle_event(*ev);
    }
    return false;
}

void daemon::handle_events() {
    bool lost = false;
    if (!drain_events(lost) || !lost) return;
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
    bool lost = false;
    if (!drain_events(lost)) return;
    std::vector<manager::record_state> records;
    if (!with_module("reading the records back", [&] { records = link_->commands.records(); })) return;
    const int64_t now = env_.now();
    std::vector<std::string> lines;
    {
        store::transaction t(*db_);
        std::vector<client_key> present;
        for (const auto& r : records) {
            const client_key k = client_key::of_record(r.ip, r.mac);
            present.push_back(k);
            const client* had = clients_.find(k);
            if ((had && had->over_quota) == r.over_quota) continue;
            client& c = client_for(r.ip, r.mac, 0);
            lines.push_back(record_transition(r.over_quota, c, r.id, missed, reason, now));
        }
        // Clients believed marked that have no record any more lost their
        // mark with it.
        std::sort(present.begin(), present.end());
        std::vector<client_key> gone;
        clients_.for_each([&](const client& c) {
            if (c.over_quota && !std::binary_search(present.begin(), present.end(), c.key)) gone.push_back(c.key);
        });
        for (const auto& k : gone)
            lines.push_back(record_transition(false, clients_.edit(k, 0), 0, missed, reason, now));
        db_->record({now, event_kind::resync, {}, {}, "", "", false,
                     reason + ": " + std::to_string(records.size()) + " records read, " +
                         std::to_string(lines.size()) + " transitions found"},
                    period_->id);
        t.commit();
    }
    for (const auto& l : lines) env_.log->notice(l);
    auto level = lines.empty() ? priority::info : priority::warning;
    env_.log->write(level, "state read back (" + reason + "): " + counted(records.size(), "record") + ", " +
                               counted(lines.size(), "mark change") + " that no event told of");
    step s{step::kind::resynced, now};
    s.missed = missed;
    s.reason = reason;
    publish(std::move(s));
}

void daemon::tick() {
    const int64_t now = env_.now();
    if (!link_ && now >= next_retry_) {
        try {
            connect();
        } catch (const manager::error& e) {
            link_.reset();
            next_retry_ = now + cfg_->interval;
            env_.log->debug(std::string("module still missing: ") + e.what());
        }
    }
    if (now >= period_->end) rollover(link_ != nullptr);
    if (now >= next_sample_) {
        if (link_) sample();
        next_sample_ = now + cfg_->interval;
    } else if (cfg_->rate_interval > 0 && now >= next_rates_) {
        if (link_) read_rates();
        next_rates_ = now + cfg_->rate_interval;
    }
}

int64_t daemon::next_deadline() const {
    int64_t t = std::min(next_sample_, period_ ? period_->end : kNever);
    if (cfg_->rate_interval > 0) t = std::min(t, next_rates_);
    if (!link_) t = std::min(t, next_retry_);
    return t;
}

int daemon::event_fd() const { return link_ ? link_->events.descriptor() : -1; }

void daemon::reload(const config& in) {
    config next = in;
    for (const auto& w : next.warnings) env_.log->warning(w);
    if (next.state_dir != cfg_->state_dir) {
        env_.log->warning("state_dir " + next.state_dir + " takes effect at the next start; keeping " +
                          cfg_->state_dir);
        next.state_dir = cfg_->state_dir;
    }
    if (next == *cfg_) {
        env_.log->info("configuration reloaded: unchanged");
        return;
    }
    handle_events();
    if (link_) sample(true);
    // A network renamed only is no change for the module.
    const bool subnet = lan_subnets(next) != lan_subnets(*cfg_);
    const bool rules = rules_fingerprint(next.rules) != rules_fingerprint(cfg_->rules);
    const bool period = next.period != cfg_->period;
    const bool length = next.wire_length != cfg_->wire_length;
    const bool ipv6 = next.ipv6 != cfg_->ipv6 || next.ipv6_lan != cfg_->ipv6_lan;
    if (next.name_sources != names_.sources()) names_ = manager::hostnames(next.name_sources);
    refresh_names();
    cfg_ = std::make_shared<const config>(std::move(next));
    set_notifiers();
    // Rules are resolved once per configuration.
    std::vector<client_key> keys;
    clients_.for_each([&](const client& c) { keys.push_back(c.key); });
    for (const auto& k : keys) {
        client copy = *clients_.find(k);
        uint8_t what = 0;
        resolve(copy, what);
        if (what != 0) clients_.edit(k, what) = copy;
    }
    const int64_t now = env_.now();
    if (period) {
        period_bounds b = period_at(cfg_->period, now);
        store::transaction t(*db_);
        db_->set_period_end(period_->id, b.end);
        t.commit();
        period_->end = b.end;
    }
    next_sample_ = std::min(next_sample_, now + cfg_->interval);
    next_rates_ = std::min(next_rates_, now + cfg_->rate_interval);
    if (cfg_->rate_interval == 0) count_rates({}, now);  // the tick is off: no rates over windows
    next_commit_ = std::min(next_commit_, now + cfg_->commit_interval);
    if (subnet) {
        if (with_module("setting up the module", [&] {
                apply_everything();
                restore_usage();
            }))
            reconcile("subnet changed", false);
    } else if (rules) {
        if (with_module("applying the rules", [&] { apply_rules(); })) reconcile("rules changed", false);
    }
    if (length && !subnet) with_module("length", [&] { apply_length(); });
    if (ipv6 && !subnet) with_module("IPv6 counting", [&] { apply_ipv6(); });
    env_.log->notice(std::string("configuration reloaded:") + (subnet ? " subnet" : "") + (rules ? " rules" : "") +
                     (period ? " period (now " + span_text(period_->start, period_->end) + ")" : "") +
                     (length ? std::string(" length (") + (cfg_->wire_length ? "wire" : "packet") + ")" : "") +
                     (ipv6 ? " ipv6" : "") + (!subnet && !rules && !period && !length && !ipv6 ? " settings" : "") +
                     " changed");
    publish({step::kind::reconfigured, now});
}

void daemon::stop() {
    handle_events();
    if (link_) sample();
    // What the last commit left behind, the hour under way included.
    store::transaction t(*db_);
    write_pending(period_->id, true, env_.now());
    t.commit();
    env_.log->notice("stopping: usage committed; the module goes on counting");
}

std::vector<usage_row> daemon::current_usage() { return db_->usage(period_->id); }

}  // namespace bwd
