#include "tools/bwd/config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <toml++/toml.h>

#include "tools/bwd/http/client.h"
#include "tools/text/arguments.h"
#include "tools/names/names_config.h"
#include "tools/names/toml_text.h"
#include "tools/manager/regular_file.h"

namespace bwd {
namespace {

class reader {
public:
    explicit reader(std::string name) : name_(std::move(name)) {}

    [[noreturn]] void fail(const toml::source_region& where, const std::string& what) const {
        throw config_error(name_ + ":" + std::to_string(where.begin.line) + ": " + what);
    }

    // Every key of `t` must be one of `known`.
    void only_keys(const toml::table& t, std::initializer_list<std::string_view> known,
                   const std::string& where) const {
        for (auto&& [k, v] : t) {
            bool ok = false;
            for (auto n : known) ok = ok || k.str() == n;
            if (!ok) {
                std::string list;
                for (auto n : known) list += (list.empty() ? "" : ", ") + std::string(n);
                fail(k.source(), "unknown key \"" + std::string(k.str()) + "\"" + where + "; expected " + list);
            }
        }
    }

    std::string string(const toml::node& n, std::string_view key) const {
        if (!n.is_string()) fail(n.source(), std::string(key) + " must be a string");
        return *n.value<std::string>();
    }

    int64_t integer(const toml::node& n, std::string_view key) const {
        if (!n.is_integer()) fail(n.source(), std::string(key) + " must be a whole number");
        return *n.value<int64_t>();
    }

    // Text handed to bwctl's parsers, whose messages name the bad value.
    template <typename F>
    auto parsed(const toml::node& n, F&& parse) const {
        try {
            return parse();
        } catch (const bwctl::usage_error& e) {
            fail(n.source(), e.what());
        }
    }

    // "FILE:LINE: "
    std::string where(const toml::source_region& at) const {
        return name_ + ":" + std::to_string(at.begin.line) + ": ";
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

constexpr std::array<std::string_view, 7> kWeekdays{"sunday",   "monday", "tuesday", "wednesday",
                                                    "thursday", "friday", "saturday"};

period_rule read_period(const reader& r, const toml::node& node) {
    const toml::table* t = node.as_table();
    if (!t) r.fail(node.source(), "period must be a table: [period] with kind and day");
    r.only_keys(*t, {"kind", "day"}, " in [period]");
    period_rule p;
    const toml::node* kind = t->get("kind");
    if (!kind) r.fail(t->source(), "[period] needs kind: monthly, weekly, daily or none");
    std::string k = r.string(*kind, "kind");
    const toml::node* day = t->get("day");
    if (k == "monthly") {
        p.kind = period_kind::monthly;
        p.day = 1;
        if (day && day->is_string()) {
            if (r.string(*day, "day") != "last")
                r.fail(day->source(), "day of a monthly period must be 1 to 28 or \"last\", not \"" +
                                          r.string(*day, "day") + "\"");
            p.day = kLastDay;
        } else if (day) {
            int64_t d = r.integer(*day, "day");
            if (d < 1 || d > 28)
                r.fail(day->source(), "day of a monthly period must be 1 to 28 or \"last\", not " +
                                          std::to_string(d));
            p.day = int(d);
        }
    } else if (k == "weekly") {
        p.kind = period_kind::weekly;
        if (!day) r.fail(t->source(), "a weekly period needs day: monday ... sunday");
        std::string d = r.string(*day, "day");
        // In any case, as quota units are: "Monday" is monday.
        std::string lower = d;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        size_t i = 0;
        while (i < kWeekdays.size() && kWeekdays[i] != lower) ++i;
        if (i == kWeekdays.size())
            r.fail(day->source(), "day of a weekly period must be a weekday, such as monday, not \"" + d + "\"");
        p.day = int(i);
    } else if (k == "daily" || k == "none") {
        p.kind = k == "daily" ? period_kind::daily : period_kind::none;
        if (day) r.fail(day->source(), "a " + k + " period takes no day");
    } else {
        r.fail(kind->source(), "unknown period kind \"" + k + "\": expected monthly, weekly, daily or none");
    }
    return p;
}

enforce::action read_action(const reader& r, const toml::table& rule) {
    const toml::node* a = rule.get("action");
    if (!a) return {};
    try {
        return enforce::parse_action(r.string(*a, "action"));
    } catch (const enforce::action_error& e) {
        r.fail(a->source(), e.what());
    }
}

// warn = [80, 90]: percents 1 to 99 of either quota, each once.
std::vector<int> read_warn(const reader& r, const toml::table& rule) {
    const toml::node* w = rule.get("warn");
    if (!w) return {};
    const toml::array* a = w->as_array();
    if (!a) r.fail(w->source(), "warn must be a list of percents of the quotas, such as warn = [80, 90]");
    std::vector<int> out;
    for (const toml::node& n : *a) {
        const int64_t p = r.integer(n, "each percent of warn");
        if (p < 1 || p > 99)
            r.fail(n.source(), "a percent of warn must be 1 to 99 (past 100 the client is over quota), not " +
                                   std::to_string(p));
        if (std::find(out.begin(), out.end(), int(p)) != out.end())
            r.fail(n.source(), "warn holds " + std::to_string(p) + " twice");
        out.push_back(int(p));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void read_enforce(const reader& r, const toml::node& node, config& c) {
    const toml::table* t = node.as_table();
    if (!t) r.fail(node.source(), "enforce must be a table: [enforce] with table and remove_on_exit");
    r.only_keys(*t, {"table", "remove_on_exit"}, " in [enforce]");
    if (const toml::node* n = t->get("table")) {
        c.nft_table = r.string(*n, "table");
        if (!enforce::valid_table_name(c.nft_table))
            r.fail(n->source(), "table must be a letter, then letters, digits or _, at most 32, not \"" +
                                    c.nft_table + "\"");
    }
    if (const toml::node* n = t->get("remove_on_exit")) {
        if (!n->is_boolean()) r.fail(n->source(), "remove_on_exit must be true or false");
        c.remove_table_on_exit = *n->value<bool>();
    }
}

void read_http(const reader& r, const toml::node& node, config& c) {
    const toml::table* t = node.as_table();
    if (!t) r.fail(node.source(), "http must be a table: [http] with listen and token");
    r.only_keys(*t, {"listen", "token"}, " in [http]");
    const toml::node* listen = t->get("listen");
    if (const toml::node* n = t->get("token")) {
        c.http_token = r.string(*n, "token");
        if (c.http_token.size() < 16)
            r.fail(n->source(), "token must be at least 16 characters (it is a password)");
        for (unsigned char ch : c.http_token)
            if (ch <= ' ' || ch >= 0x7f)
                r.fail(n->source(), "token must be printable ASCII without spaces");
    }
    if (!listen) return;
    try {
        c.http_listen = http::parse_listen(r.string(*listen, "listen"));
    } catch (const http::listen_error& e) {
        r.fail(listen->source(), e.what());
    }
    if (c.http_token.empty() && !http::is_loopback(*c.http_listen))
        r.fail(listen->source(), http::format_listen(*c.http_listen) +
                                     " is not a loopback address: set a token in [http] to listen there");
}

void read_notify(const reader& r, const toml::node& node, config& c) {
    const toml::table* t = node.as_table();
    if (!t) r.fail(node.source(), "notify must be a table: [notify] with exec, webhook, timeout and attempts");
    r.only_keys(*t, {"exec", "webhook", "timeout", "attempts"}, " in [notify]");
    if (const toml::node* w = t->get("webhook")) {
        c.notify_webhook = r.string(*w, "webhook");
        // bwd carries no TLS library (it would double its size on a
        // router's flash): https is refused rather than sent in clear.
        if (c.notify_webhook.starts_with("https://"))
            r.fail(w->source(), "webhook \"" + c.notify_webhook +
                                    "\" is https://, which bwd does not speak: give an http:// URL (a relay on the "
                                    "router or the LAN), or an exec program that posts over TLS");
        if (!http::parse_http_url(c.notify_webhook))
            r.fail(w->source(), "webhook must be an http:// URL with a host, not \"" + c.notify_webhook + "\"");
    }
    if (const toml::node* a = t->get("attempts")) {
        c.notify_attempts = r.integer(*a, "attempts");
        if (c.notify_attempts < 1 || c.notify_attempts > 10)
            r.fail(a->source(), "attempts must be 1 to 10, not " + std::to_string(c.notify_attempts));
    }
    if (const toml::node* e = t->get("exec")) {
        c.notify_exec = r.string(*e, "exec");
        // Run directly, never through a shell: a path, not a command line.
        if (c.notify_exec.empty() || c.notify_exec[0] != '/')
            r.fail(e->source(), "exec must be the absolute path of a program, not \"" + c.notify_exec + "\"");
    }
    if (const toml::node* n = t->get("timeout")) {
        c.notify_timeout = r.integer(*n, "timeout");
        if (c.notify_timeout < 1 || c.notify_timeout > 600)
            r.fail(n->source(), "timeout must be 1 to 600 seconds, not " + std::to_string(c.notify_timeout));
    }
}

// The words of "bwctl rule add" with the table's up and down, parsed as
// bwctl parses them; `match` is where a bad match is reported.
manager::rule rule_of_words(const reader& r, const toml::table& t, const toml::node& match,
                            std::vector<std::string> words, std::vector<std::string>& warnings) {
    for (std::string_view dir : {"up", "down"}) {
        const toml::node* v = t.get(dir);
        if (!v) continue;
        std::string q = v->is_integer() ? std::to_string(r.integer(*v, dir)) : r.string(*v, dir);
        r.parsed(*v, [&] { return bwctl::parse_quota(q); });
        words.push_back(std::string(dir));
        words.push_back(q);
    }
    std::vector<std::string> notes;
    manager::rule rule = r.parsed(match, [&] { return bwctl::parse_rule(words, &notes); });
    for (const auto& n : notes) warnings.push_back(r.where(t.source()) + n);
    return rule;
}

// A rule table in the words of "bwctl rule add", so that both read rules alike.
manager::rule read_rule(const reader& r, const toml::node& node, std::vector<std::string>& warnings) {
    const toml::table* t = node.as_table();
    if (!t) r.fail(node.source(), "each [[rule]] must be a table");
    r.only_keys(*t, {"mac", "ip", "range", "subnet", "up", "down", "action", "warn"}, " in [[rule]]");
    std::vector<std::string> words;
    const toml::node* match = nullptr;
    for (std::string_view kind : {"mac", "ip", "range", "subnet"}) {
        const toml::node* v = t->get(kind);
        if (!v) continue;
        if (match) {
            // Named where the second one is written.
            const toml::node* later = v->source().begin.line > match->source().begin.line ? v : match;
            r.fail(later->source(), "a rule matches by one of mac, ip, range or subnet, not two");
        }
        match = v;
        words = {std::string(kind), r.string(*v, kind)};
    }
    if (!match) r.fail(t->source(), "a rule needs one of mac, ip, range or subnet");
    return rule_of_words(r, *t, *match, std::move(words), warnings);
}

// A network's default for its clients that no other rule covers: a subnet
// rule with its action; none when the table gives neither quotas nor action.
std::optional<manager::rule> read_network_default(const reader& r, const toml::table& t, const named_network& n,
                                                  std::vector<std::string>& warnings) {
    if (!t.get("up") && !t.get("down") && !t.get("action")) return std::nullopt;
    return rule_of_words(r, t, *t.get("cidr"), {"subnet", manager::format_subnet(n.net)}, warnings);
}

}  // namespace

config parse_config(std::string_view text, const std::string& name) {
    reader r(name);
    if (auto fault = toml_text_fault_of(text))
        throw config_error(name + ":" + std::to_string(fault->line) + ": " + fault->what);
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        r.fail(e.source(), std::string(e.description()));
    }
    r.only_keys(root,
                {"lan", "network", "state_dir", "interval", "rate_interval", "commit_interval", "history_days",
                 "history_rows", "length", "period", "rule", "enforce", "names", "http", "ipv6", "ipv6_lan", "notify"},
                "");
    config c;
    try {
        c.networks = read_networks(root, name);
    } catch (const names_error& e) {
        throw config_error(e.what());
    }
    if (c.networks.empty())
        throw config_error(name + ": lan is missing: the LAN subnet, such as lan = \"192.168.1.0/24\", or "
                                  "[[network]] tables with a name and a cidr");
    c.network = c.networks[0].net.network;
    c.mask = c.networks[0].net.mask;
    const std::vector<manager::subnet> lans = lan_subnets(c);
    if (const toml::node* d = root.get("state_dir")) {
        c.state_dir = r.string(*d, "state_dir");
        if (c.state_dir.empty() || c.state_dir[0] != '/')
            r.fail(d->source(), "state_dir must be an absolute path, not \"" + c.state_dir + "\"");
    }
    if (const toml::node* i = root.get("interval")) {
        c.interval = r.integer(*i, "interval");
        if (c.interval < 1 || c.interval > 86400)
            r.fail(i->source(), "interval must be 1 to 86400 seconds, not " + std::to_string(c.interval));
    }
    if (const toml::node* i = root.get("rate_interval")) {
        c.rate_interval = r.integer(*i, "rate_interval");
        if (c.rate_interval < 0 || c.rate_interval > 60)
            r.fail(i->source(), "rate_interval must be 0 (off) to 60 seconds, not " + std::to_string(c.rate_interval));
    }
    if (const toml::node* i = root.get("commit_interval")) {
        c.commit_interval = r.integer(*i, "commit_interval");
        if (c.commit_interval < 1 || c.commit_interval > 86400)
            r.fail(i->source(),
                   "commit_interval must be 1 to 86400 seconds, not " + std::to_string(c.commit_interval));
    }
    if (const toml::node* d = root.get("history_days")) {
        c.history_days = r.integer(*d, "history_days");
        if (c.history_days < 1 || c.history_days > 3660)
            r.fail(d->source(), "history_days must be 1 to 3660, not " + std::to_string(c.history_days));
    }
    if (const toml::node* n = root.get("history_rows")) {
        c.history_rows = r.integer(*n, "history_rows");
        if (c.history_rows < 1000 || c.history_rows > 100'000'000)
            r.fail(n->source(), "history_rows must be 1000 to 100000000, not " + std::to_string(c.history_rows));
    }
    if (const toml::node* l = root.get("length")) {
        std::string mode = r.string(*l, "length");
        if (mode != "wire" && mode != "packet")
            r.fail(l->source(), "length must be \"wire\" or \"packet\", not \"" + mode + "\"");
        c.wire_length = mode == "wire";
    }
    if (const toml::node* p = root.get("period")) c.period = read_period(r, *p);
    if (const toml::node* rules = root.get("rule")) {
        const toml::array* a = rules->as_array();
        if (!a) r.fail(rules->source(), "rules are written as [[rule]] tables");
        for (const toml::node& n : *a) {
            c.rules.push_back(read_rule(r, n, c.warnings));
            if (auto w = bwctl::subnet_warning(c.rules.back(), lans)) c.warnings.push_back(r.where(n.source()) + *w);
            c.actions.push_back(read_action(r, *n.as_table()));
            c.warn.push_back(read_warn(r, *n.as_table()));
        }
    }
    if (const toml::node* tables = root.get("network")) {
        const toml::array& a = *tables->as_array();
        for (size_t i = 0; i < a.size(); ++i) {
            const toml::table& t = *a[i].as_table();
            r.only_keys(t, {"name", "cidr", "up", "down", "action", "warn"}, " in [[network]]");
            std::vector<int> warn = read_warn(r, t);
            if (auto d = read_network_default(r, t, c.networks[i], c.warnings)) {
                c.rules.push_back(*d);
                c.actions.push_back(read_action(r, t));
                c.warn.push_back(std::move(warn));
            }
        }
    }
    if (const toml::node* n = root.get("enforce")) read_enforce(r, *n, c);
    if (const toml::node* n = root.get("notify")) read_notify(r, *n, c);
    if (const toml::node* n = root.get("names")) {
        try {
            c.name_sources = read_name_sources(*n, name);
        } catch (const names_error& e) {
            throw config_error(e.what());
        }
    }
    if (const toml::node* n = root.get("http")) read_http(r, *n, c);
    if (const toml::node* n = root.get("ipv6")) {
        if (!n->is_boolean()) r.fail(n->source(), "ipv6 must be true or false");
        c.ipv6 = *n->value<bool>();
    }
    if (const toml::node* n = root.get("ipv6_lan")) {
        c.ipv6_lan = r.string(*n, "ipv6_lan");
        if (c.ipv6_lan.empty() || c.ipv6_lan.size() >= 16 || c.ipv6_lan.find_first_of("/ \t") != std::string::npos)
            r.fail(n->source(), "ipv6_lan must be a network interface name, such as \"br-lan\", not \"" + c.ipv6_lan +
                                    "\"");
    }
    if (c.ipv6 && c.ipv6_lan.empty())
        throw config_error(name + ": ipv6 = true needs ipv6_lan, the LAN's network interface, such as ipv6_lan = "
                                  "\"br-lan\"");
    return c;
}

std::string rules_fingerprint(const std::vector<manager::rule>& rules) {
    std::string out;
    for (const auto& r : rules) {
        switch (r.kind) {
        case manager::match_kind::mac: out += "mac " + manager::format_mac(r.mac); break;
        case manager::match_kind::ip: out += "ip " + manager::format_ipv4(r.first); break;
        case manager::match_kind::range:
            out += "range " + manager::format_ipv4(r.first) + "-" + manager::format_ipv4(r.last);
            break;
        case manager::match_kind::subnet: out += "subnet " + manager::format_subnet({r.first, r.last}); break;
        }
        out += " up " + (r.up_kib ? std::to_string(*r.up_kib) : "default");
        out += " down " + (r.down_kib ? std::to_string(*r.down_kib) : "default") + ";";
    }
    return out;
}

bool config::operator==(const config& o) const {
    return network == o.network && mask == o.mask && networks == o.networks &&
           rules_fingerprint(rules) == rules_fingerprint(o.rules) && period == o.period && state_dir == o.state_dir &&
           interval == o.interval && rate_interval == o.rate_interval && commit_interval == o.commit_interval && history_days == o.history_days &&
           history_rows == o.history_rows && wire_length == o.wire_length && actions == o.actions && warn == o.warn &&
           nft_table == o.nft_table && remove_table_on_exit == o.remove_table_on_exit &&
           name_sources == o.name_sources && http_listen == o.http_listen && http_token == o.http_token &&
           ipv6 == o.ipv6 && ipv6_lan == o.ipv6_lan && notify_exec == o.notify_exec &&
           notify_webhook == o.notify_webhook && notify_timeout == o.notify_timeout &&
           notify_attempts == o.notify_attempts;
}

std::vector<manager::subnet> lan_subnets(const config& c) {
    std::vector<manager::subnet> out;
    for (const auto& n : c.networks) out.push_back(n.net);
    if (out.empty()) out.push_back({c.network, c.mask});
    return out;
}

enforce::table_layout table_layout(const config& c) {
    enforce::table_layout l{c.nft_table, {}};
    for (const auto& a : c.actions)
        if (a.kind == enforce::action_kind::throttle &&
            std::find(l.rates.begin(), l.rates.end(), a.bytes_per_second) == l.rates.end())
            l.rates.push_back(a.bytes_per_second);
    return l;
}

config load_config(const std::string& path) {
    std::string text;
    try {
        text = manager::read_regular_file(path, kConfigFileLimit);
    } catch (const manager::file_error& e) {
        throw config_error(e.what());
    }
    return parse_config(text, path);
}

std::string no_rules_note(const std::string& path) {
    return path + " has no [[rule]]: clients are counted and none has a quota; edit lan and add rules "
                  "there (see bwd.toml(5)), then run: systemctl reload bwd";
}

}  // namespace bwd
