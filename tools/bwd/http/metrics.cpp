#include "tools/bwd/http/metrics.h"

#include <charconv>
#include <limits>

namespace bwd::http {
namespace {

// Appends a label value with \, " and line feeds escaped, as the format
// wants.
void append_label(std::string& out, std::string_view in) {
    for (char c : in) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

template <typename Integer>
void append_number(std::string& out, Integer value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help);
    out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name{ip,mac,host,network[,direction]} value
void client_sample(std::string& out, const char* name, const client_view& c, const char* direction, uint64_t value) {
    out.append(name).append("{ip=\"");
    append_label(out, c.ip);
    out.append("\",mac=\"");
    append_label(out, c.mac);
    out.append("\",host=\"");
    append_label(out, c.host);
    out.append("\",network=\"");
    append_label(out, c.network);
    out.append("\"");
    if (direction) out.append(",direction=\"").append(direction).append("\"");
    out.append("} ");
    append_number(out, value);
    out += '\n';
}

// name value, one per line, for the series without labels.
template <typename Integer>
void sample(std::string& out, const char* name, Integer value) {
    out.append(name).append(" ");
    append_number(out, value);
    out += '\n';
}

// The heads of the per-client families, in the order of
// exposition_writer's parts.
struct client_family {
    const char* name;
    const char* type;
    const char* help;
};
constexpr client_family kClientFamilies[] = {
    {"bandwidth_client_bytes_total", "counter", "Bytes the router forwarded for a LAN client in the current period."},
    // A series of its own rather than a family label on the one above:
    // that one stays the total the quotas hold (IPv4 and IPv6 together), so
    // sums over it count nothing twice and IPv4-only dashboards see no
    // change.
    {"bandwidth_client_ipv6_bytes_total", "counter",
     "The IPv6 part of bandwidth_client_bytes_total, in the current period."},
    {"bandwidth_client_quota_bytes", "gauge", "A LAN client's quota for the current period."},
    {"bandwidth_client_remaining_bytes", "gauge", "What is left of a LAN client's quota this period."},
    {"bandwidth_client_over_quota", "gauge", "1 while a LAN client is marked over its quota."},
};

uint64_t left(uint64_t quota, uint64_t used) { return used >= quota ? 0 : quota - used; }

// The series of the daemon and the period: a few lines whatever the number
// of clients.
void write_rest(std::string& out, const usage_view& v) {
    family(out, "bandwidth_period_start_timestamp_seconds", "gauge", "When the current period started.");
    sample(out, "bandwidth_period_start_timestamp_seconds", v.period_start);
    if (v.period_end) {
        family(out, "bandwidth_period_end_timestamp_seconds", "gauge", "When the current period ends.");
        sample(out, "bandwidth_period_end_timestamp_seconds", *v.period_end);
    }
    family(out, "bandwidth_events_total", "counter", "Over-quota and release transitions recorded since bwd started.");
    sample(out, "bandwidth_events_total{kind=\"over_quota\"}", v.over_quota_events);
    sample(out, "bandwidth_events_total{kind=\"release\"}", v.release_events);
    family(out, "bandwidth_resyncs_total", "counter", "Reads of the module's state back since bwd started.");
    sample(out, "bandwidth_resyncs_total", v.resyncs);
    family(out, "bandwidth_resync_transitions_total", "counter",
           "Transitions no event told of, found by reading the module's state back.");
    sample(out, "bandwidth_resync_transitions_total", v.resync_transitions);
    family(out, "bandwidth_notices_total", "counter",
           "Notices of [notify] not delivered (failed: after every attempt) or dropped from a full queue.");
    sample(out, "bandwidth_notices_total{outcome=\"failed\"}", v.notices_failed);
    sample(out, "bandwidth_notices_total{outcome=\"dropped\"}", v.notices_dropped);
    family(out, "bandwidth_enforcement_in_step", "gauge", "1 while the nftables table holds what bwd wants.");
    sample(out, "bandwidth_enforcement_in_step", v.enforcement_in_step ? 1 : 0);
    family(out, "bandwidth_flowtable_info", "gauge",
           "A flowtable in the ruleset, whose flows skip the forward hook (offload: software or hardware; counter: "
           "1 when conntrack sees their bytes).");
    for (const auto& f : v.flowtables) {
        out.append("bandwidth_flowtable_info{family=\"").append(label_value(f.family));
        out.append("\",table=\"").append(label_value(f.table));
        out.append("\",flowtable=\"").append(label_value(f.name));
        out.append("\",offload=\"").append(f.hardware ? "hardware" : "software");
        out.append("\",counter=\"").append(f.counter ? "1" : "0").append("\"} 1\n");
    }
    family(out, "bandwidth_offloaded_bytes_total", "counter",
           "Bytes that flowtables' fast paths carried for LAN clients, added to the counts since bwd started.");
    sample(out, "bandwidth_offloaded_bytes_total", v.offloaded_bytes);
    if (v.rate_interval > 0) {
        // Of all clients together: per client, Prometheus derives rates
        // from the byte counters, but not within its scrape interval.
        auto whole = [](double r) { return uint64_t(r + 0.5); };
        family(out, "bandwidth_lan_rate_bytes_per_second", "gauge",
               "The LAN clients' traffic together, over the last 10 s and the last minute.");
        sample(out, "bandwidth_lan_rate_bytes_per_second{window=\"10s\",direction=\"up\"}", whole(v.lan_recent_up_rate));
        sample(out, "bandwidth_lan_rate_bytes_per_second{window=\"10s\",direction=\"down\"}",
               whole(v.lan_recent_down_rate));
        sample(out, "bandwidth_lan_rate_bytes_per_second{window=\"1m\",direction=\"up\"}", whole(v.lan_minute_up_rate));
        sample(out, "bandwidth_lan_rate_bytes_per_second{window=\"1m\",direction=\"down\"}",
               whole(v.lan_minute_down_rate));
        family(out, "bandwidth_rates_timestamp_seconds", "gauge", "When the rates shown were read.");
        sample(out, "bandwidth_rates_timestamp_seconds", v.rates_time);
    }
    family(out, "bandwidth_usage_timestamp_seconds", "gauge", "When the usage shown was committed.");
    sample(out, "bandwidth_usage_timestamp_seconds", v.time);
}

}  // namespace

std::string label_value(std::string_view in) {
    std::string out;
    append_label(out, in);
    return out;
}

void exposition_writer::write_client(std::string& out, const client_view& c) const {
    switch (part_) {
    case part::bytes:
        client_sample(out, "bandwidth_client_bytes_total", c, "up", c.up_bytes);
        client_sample(out, "bandwidth_client_bytes_total", c, "down", c.down_bytes);
        break;
    case part::ipv6_bytes:
        client_sample(out, "bandwidth_client_ipv6_bytes_total", c, "up", c.up6_bytes);
        client_sample(out, "bandwidth_client_ipv6_bytes_total", c, "down", c.down6_bytes);
        break;
    case part::quota:
        if (c.up_quota) client_sample(out, "bandwidth_client_quota_bytes", c, "up", *c.up_quota);
        if (c.down_quota) client_sample(out, "bandwidth_client_quota_bytes", c, "down", *c.down_quota);
        break;
    case part::remaining:
        if (c.up_quota) client_sample(out, "bandwidth_client_remaining_bytes", c, "up", left(*c.up_quota, c.up_bytes));
        if (c.down_quota)
            client_sample(out, "bandwidth_client_remaining_bytes", c, "down", left(*c.down_quota, c.down_bytes));
        break;
    case part::over_quota:
        client_sample(out, "bandwidth_client_over_quota", c, nullptr, c.over_quota ? 1 : 0);
        break;
    case part::rest:
    case part::end:
        break;
    }
}

void exposition_writer::write(std::string& out, size_t size) {
    const usage_view& v = *v_;
    while (part_ != part::end && out.size() < size) {
        if (part_ == part::ipv6_bytes && !v.ipv6) {
            part_ = part::quota;
            continue;
        }
        if (part_ == part::rest) {
            write_rest(out, v);
            part_ = part::end;
            continue;
        }
        if (!headed_) {
            const client_family& f = kClientFamilies[size_t(part_)];
            family(out, f.name, f.type, f.help);
            headed_ = true;
        }
        for (; next_ < v.clients.size() && out.size() < size; ++next_) write_client(out, v.clients[next_]);
        if (next_ == v.clients.size()) {
            part_ = part(int(part_) + 1);
            next_ = 0;
            headed_ = false;
        }
    }
}

std::string exposition(const usage_view& v) {
    std::string out;
    exposition_writer(v).write(out, std::numeric_limits<size_t>::max());
    return out;
}

}  // namespace bwd::http
