#include "tools/bwd/http/metrics.h"

#include <sstream>

namespace bwd::http {
namespace {

void family(std::ostringstream& s, const char* name, const char* type, const char* help) {
    s << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

std::string client_labels(const client_view& c) {
    return "ip=\"" + label_value(c.ip) + "\",mac=\"" + label_value(c.mac) + "\",host=\"" + label_value(c.host) +
           "\",network=\"" + label_value(c.network) + "\"";
}

}  // namespace

std::string label_value(std::string_view in) {
    std::string out;
    for (char c : in) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string exposition(const usage_view& v) {
    std::ostringstream s;
    family(s, "bandwidth_client_bytes_total", "counter",
           "Bytes the router forwarded for a LAN client in the current period.");
    for (const auto& c : v.clients) {
        s << "bandwidth_client_bytes_total{" << client_labels(c) << ",direction=\"up\"} " << c.up_bytes << '\n';
        s << "bandwidth_client_bytes_total{" << client_labels(c) << ",direction=\"down\"} " << c.down_bytes << '\n';
    }
    // A series of its own rather than a family label on the one above: that
    // one stays the total the quotas hold (IPv4 and IPv6 together), so sums
    // over it count nothing twice and IPv4-only dashboards see no change.
    if (v.ipv6) {
        family(s, "bandwidth_client_ipv6_bytes_total", "counter",
               "The IPv6 part of bandwidth_client_bytes_total, in the current period.");
        for (const auto& c : v.clients) {
            s << "bandwidth_client_ipv6_bytes_total{" << client_labels(c) << ",direction=\"up\"} " << c.up6_bytes << '\n';
            s << "bandwidth_client_ipv6_bytes_total{" << client_labels(c) << ",direction=\"down\"} " << c.down6_bytes
              << '\n';
        }
    }
    family(s, "bandwidth_client_quota_bytes", "gauge", "A LAN client's quota for the current period.");
    for (const auto& c : v.clients) {
        if (c.up_quota) s << "bandwidth_client_quota_bytes{" << client_labels(c) << ",direction=\"up\"} " << *c.up_quota << '\n';
        if (c.down_quota)
            s << "bandwidth_client_quota_bytes{" << client_labels(c) << ",direction=\"down\"} " << *c.down_quota << '\n';
    }
    family(s, "bandwidth_client_remaining_bytes", "gauge", "What is left of a LAN client's quota this period.");
    auto left = [](uint64_t quota, uint64_t used) { return used >= quota ? 0 : quota - used; };
    for (const auto& c : v.clients) {
        if (c.up_quota)
            s << "bandwidth_client_remaining_bytes{" << client_labels(c) << ",direction=\"up\"} "
              << left(*c.up_quota, c.up_bytes) << '\n';
        if (c.down_quota)
            s << "bandwidth_client_remaining_bytes{" << client_labels(c) << ",direction=\"down\"} "
              << left(*c.down_quota, c.down_bytes) << '\n';
    }
    family(s, "bandwidth_client_over_quota", "gauge", "1 while a LAN client is marked over its quota.");
    for (const auto& c : v.clients)
        s << "bandwidth_client_over_quota{" << client_labels(c) << "} " << (c.over_quota ? 1 : 0) << '\n';
    family(s, "bandwidth_period_start_timestamp_seconds", "gauge", "When the current period started.");
    s << "bandwidth_period_start_timestamp_seconds " << v.period_start << '\n';
    if (v.period_end) {
        family(s, "bandwidth_period_end_timestamp_seconds", "gauge", "When the current period ends.");
        s << "bandwidth_period_end_timestamp_seconds " << *v.period_end << '\n';
    }
    family(s, "bandwidth_events_total", "counter", "Over-quota and release transitions recorded since bwd started.");
    s << "bandwidth_events_total{kind=\"over_quota\"} " << v.over_quota_events << '\n'
      << "bandwidth_events_total{kind=\"release\"} " << v.release_events << '\n';
    family(s, "bandwidth_resyncs_total", "counter", "Reads of the module's state back since bwd started.");
    s << "bandwidth_resyncs_total " << v.resyncs << '\n';
    family(s, "bandwidth_resync_transitions_total", "counter",
           "Transitions no event told of, found by reading the module's state back.");
    s << "bandwidth_resync_transitions_total " << v.resync_transitions << '\n';
    family(s, "bandwidth_notices_total", "counter",
           "Notices of [notify] not delivered (failed: after every attempt) or dropped from a full queue.");
    s << "bandwidth_notices_total{outcome=\"failed\"} " << v.notices_failed << '\n'
      << "bandwidth_notices_total{outcome=\"dropped\"} " << v.notices_dropped << '\n';
    family(s, "bandwidth_enforcement_in_step", "gauge", "1 while the nftables table holds what bwd wants.");
    s << "bandwidth_enforcement_in_step " << (v.enforcement_in_step ? 1 : 0) << '\n';
    family(s, "bandwidth_flowtable_info", "gauge",
           "A flowtable in the ruleset, whose flows skip the forward hook (offload: software or hardware; counter: "
           "1 when conntrack sees their bytes).");
    for (const auto& f : v.flowtables)
        s << "bandwidth_flowtable_info{family=\"" << label_value(f.family) << "\",table=\"" << label_value(f.table)
          << "\",flowtable=\"" << label_value(f.name) << "\",offload=\"" << (f.hardware ? "hardware" : "software")
          << "\",counter=\"" << (f.counter ? 1 : 0) << "\"} 1\n";
    family(s, "bandwidth_offloaded_bytes_total", "counter",
           "Bytes that flowtables' fast paths carried for LAN clients, added to the counts since bwd started.");
    s << "bandwidth_offloaded_bytes_total " << v.offloaded_bytes << '\n';
    family(s, "bandwidth_usage_timestamp_seconds", "gauge", "When the usage shown was committed.");
    s << "bandwidth_usage_timestamp_seconds " << v.time << '\n';
    return s.str();
}

}  // namespace bwd::http
