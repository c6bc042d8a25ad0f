#include "tools/bwd/http/page.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>

#include "tools/period/period.h"
#include "tools/period/quota_outlook.h"
#include "tools/text/printers.h"
#include "tools/bwd/http/assets.h"
#include "tools/bwd/http/chart.h"
#include "tools/bwd/http/markup.h"

namespace bwd::http {
namespace {

std::string local(int64_t t, const char* format) {
    time_t tt = time_t(t);
    tm parts{};
    localtime_r(&tt, &parts);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

int64_t midnight_of(int64_t t) {
    time_t tt = time_t(t);
    tm parts{};
    localtime_r(&tt, &parts);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return int64_t(mktime(&parts));
}

int64_t next_midnight(int64_t midnight) {
    time_t tt = time_t(midnight);
    tm parts{};
    localtime_r(&tt, &parts);
    parts.tm_mday += 1;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return int64_t(mktime(&parts));
}

std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string percent(uint64_t used, uint64_t quota) {
    double p = quota == 0 ? 100.0 : std::min(100.0, 100.0 * double(used) / double(quota));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", p);
    return buf;
}

void usage_cell(std::ostringstream& s, const char* dir, uint64_t used, const std::optional<bwd::quota_outlook>& o) {
    s << "<td class=\"usage " << dir << "\">";
    if (o) {
        bool over = used >= o->quota;
        s << "<div class=\"meter" << (over ? " full" : "") << "\"><span style=\"width:" << percent(used, o->quota)
          << "%\"></span></div>"
          << "<span class=\"amount\">" << escape_html(bwctl::format_bytes(used)) << " of "
          << escape_html(bwctl::format_bytes(o->quota)) << "</span>"
          << "<span class=\"left\">" << escape_html(bwctl::format_bytes(o->left)) << " left, " << one_decimal(o->percent)
          << " % used</span>";
    } else {
        s << "<span class=\"amount\">" << escape_html(bwctl::format_bytes(used)) << "</span>"
          << "<span class=\"note\">no quota</span>";
    }
    s << "</td>";
}

// "2024-06-01 to 2024-07-01 (monthly on day 1)"; a period of kind none
// began with the database.
std::string period_text(const usage_view& v) {
    std::string span = v.period_end ? local(v.period_start, "%Y-%m-%d") + " to " + local(*v.period_end, "%Y-%m-%d")
                                    : "one period without end";
    return escape_html(span + " (" + v.period_rule + ")");
}

// A device seen over IPv6 only has no IPv4 address: its MAC names it.
std::string display_name(const client_view& c) { return !c.host.empty() ? c.host : c.ip.empty() ? c.mac : c.ip; }

// What a client is known by under its name.  The module learns a device's
// IPv6 addresses for itself and does not list them: its MAC stands for them.
std::string identity(const client_view& c) { return (c.ip.empty() ? "IPv6 only" : c.ip) + " " + c.mac; }

// The history's hours summed into the buckets that start at `starts`
// (ascending; the last one ends at `end`).
std::vector<chart_bar> buckets(const std::vector<hour_usage>& hours, const std::vector<int64_t>& starts, int64_t end) {
    std::vector<chart_bar> bars;
    for (int64_t st : starts) bars.push_back({st, 0, 0, "", ""});
    for (const auto& h : hours) {
        if (h.start >= end || starts.empty() || h.start < starts.front()) continue;
        size_t i = size_t(std::upper_bound(starts.begin(), starts.end(), h.start) - starts.begin()) - 1;
        bars[i].down += h.down;
        bars[i].up += h.up;
    }
    return bars;
}

void charts(std::ostringstream& s, const client_view& c, usage_history& history, const usage_view& v, int64_t now) {
    const int64_t hour_now = now - now % 3600;
    const int64_t hourly_from = hour_now - int64_t(kHourlyHours - 1) * 3600, hourly_end = hour_now + 3600;
    int64_t daily_from = std::max(v.period_start, midnight_of(now) - int64_t(kMostDays - 1) * 86400);
    std::vector<int64_t> days = local_days(daily_from, now);
    const int64_t daily_end = days.back();
    days.pop_back();
    std::vector<hour_usage> hours = history.hours(c.id, std::min(hourly_from, days.front()), std::max(hourly_end, daily_end));
    // The hour the daemon holds and the history does not have yet.
    if (c.hour.up != 0 || c.hour.down != 0) hours.push_back(c.hour);

    std::vector<int64_t> hour_starts;
    for (int64_t t = hourly_from; t < hourly_end; t += 3600) hour_starts.push_back(t);
    std::vector<chart_bar> hourly = buckets(hours, hour_starts, hourly_end);
    for (auto& b : hourly) {
        std::string hh = local(b.start, "%H");
        if (hh == "00" || hh == "06" || hh == "12" || hh == "18") b.label = hh == "00" ? local(b.start, "%a") : hh + "h";
        b.tooltip = local(b.start, "%a %H:00");
    }
    std::vector<chart_bar> daily = buckets(hours, days, daily_end);
    const size_t step = (daily.size() + 11) / 12;
    for (size_t i = 0; i < daily.size(); ++i) {
        if (i % step == 0) daily[i].label = local(daily[i].start, "%e");
        daily[i].tooltip = local(daily[i].start, "%a %Y-%m-%d");
    }
    const std::string name = display_name(c);
    s << "<h3>Last " << kHourlyHours << " hours, by hour</h3>\n"
      << "<div class=\"hourly\">" << bar_chart_svg(hourly, name + ": traffic by hour") << "</div>\n"
      << "<h3>This period, by day</h3>\n"
      << "<div class=\"daily\">" << bar_chart_svg(daily, name + ": traffic by day") << "</div>\n";
}

// One row per client.
}  // namespace

std::vector<int64_t> local_days(int64_t from, int64_t to) {
    std::vector<int64_t> out{midnight_of(from)};
    while (out.back() <= to) out.push_back(next_midnight(out.back()));
    return out;
}

namespace {

bool near_quota(const client_view& c) {
    auto near = [](uint64_t used, const std::optional<uint64_t>& quota) {
        return quota && double(used) >= kNearQuota * double(*quota);
    };
    return !c.over_quota && (near(c.down_bytes, c.down_quota) || near(c.up_bytes, c.up_quota));
}

bool page_before(const client_view* a, const client_view* b) {
    if (a->over_quota != b->over_quota) return a->over_quota;
    bool na = near_quota(*a), nb = near_quota(*b);
    if (na != nb) return na;
    uint64_t ua = a->down_bytes + a->up_bytes, ub = b->down_bytes + b->up_bytes;
    if (ua != ub) return ua > ub;
    return a->ip < b->ip;
}

void head(std::ostringstream& s, const std::string& title, bool refresh) {
    s << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    if (refresh) s << "<meta http-equiv=\"refresh\" content=\"60\">\n";
    s << "<title>" << escape_html(title) << "</title>\n<style>\n" << asset("style.css") << "</style>\n</head>\n<body>\n";
}

// The columns' heads; an IPv6 column while IPv6 is counted.
void column_heads(std::ostringstream& s, const usage_view& v) {
    s << "<thead><tr><th>Client</th><th>Download</th><th>Upload</th>" << (v.ipv6 ? "<th>IPv6</th>" : "")
      << "<th>Now</th><th>Runs out</th><th>State</th></tr></thead>\n";
}

// The IPv6 part of a client's (or a network's) usage.
void ipv6_cell(std::ostringstream& s, uint64_t down6, uint64_t up6) {
    s << "<td class=\"ipv6\" data-down6=\"" << down6 << "\" data-up6=\"" << up6 << "\">"
      << escape_html(bwctl::format_bytes(down6)) << " down, " << escape_html(bwctl::format_bytes(up6)) << " up</td>";
}

std::string rates_text(uint64_t down, uint64_t up) {
    return escape_html(bwctl::format_bytes(down)) + "/s down, " + escape_html(bwctl::format_bytes(up)) + "/s up";
}

// Now: over the last 10 s with the last minute beneath while the rate tick
// runs, else over the last sample.
void rate_cell(std::ostringstream& s, const client_view& c, bool windows) {
    auto whole = [](double r) { return uint64_t(r + 0.5); };
    const uint64_t down = whole(windows ? c.recent_down_rate : c.down_rate),
                   up = whole(windows ? c.recent_up_rate : c.up_rate);
    s << "<td class=\"rate\" data-down-rate=\"" << down << "\" data-up-rate=\"" << up << "\"";
    if (windows)
        s << " data-down-rate-minute=\"" << whole(c.minute_down_rate) << "\" data-up-rate-minute=\""
          << whole(c.minute_up_rate) << "\"";
    s << ">" << rates_text(down, up);
    if (windows) s << "<small>1 min: " << rates_text(whole(c.minute_down_rate), whole(c.minute_up_rate)) << "</small>";
    s << "</td>";
}

void row(std::ostringstream& s, const client_view& c, const std::string& link, const usage_view& v) {
    // At the pace since the period began, as of the usage shown.
    const int64_t end = v.period_end.value_or(bwd::kNever);
    const auto down = bwd::outlook(c.down_bytes, c.down_quota, v.period_start, end, v.time),
               up = bwd::outlook(c.up_bytes, c.up_quota, v.period_start, end, v.time);
    const auto runs_out = bwd::earliest(down, up);
    s << "<tr class=\"client" << (c.over_quota ? " over" : "") << "\" data-ip=\"" << escape_html(c.ip)
      << "\" data-mac=\"" << escape_html(c.mac) << "\" data-host=\"" << escape_html(c.host) << "\" data-down=\""
      << c.down_bytes << "\" data-up=\"" << c.up_bytes << "\"";
    if (runs_out) s << " data-runs-out=\"" << *runs_out << "\"";
    s << ">"
      << "<td class=\"who\"><a href=\"" << escape_html(link) << "\">" << escape_html(display_name(c)) << "</a>"
      << "<small>" << escape_html(identity(c)) << "</small></td>";
    usage_cell(s, "down", c.down_bytes, down);
    usage_cell(s, "up", c.up_bytes, up);
    if (v.ipv6) ipv6_cell(s, c.down6_bytes, c.up6_bytes);
    rate_cell(s, c, v.rate_interval > 0);
    s << "<td class=\"runs-out\">" << (runs_out ? escape_html(local(*runs_out, "%Y-%m-%d %H:%M")) : "-") << "</td>"
      << "<td class=\"state\">"
      << (c.over_quota ? "over quota" + (c.action.empty() ? "" : ": " + escape_html(c.action)) : "ok")
      << "</td></tr>\n";
}

std::string with_query(std::string path, const std::string& link_query) {
    if (link_query.empty()) return path;
    return path + (path.find('?') == std::string::npos ? "?" : "&") + link_query;
}

const char kFooter[] =
    "<footer><span class=\"key down\"></span> download <span class=\"key up\"></span> upload</footer>\n"
    "</main>\n</body>\n</html>\n";

}  // namespace

std::vector<const client_view*> page_order(const usage_view& v) {
    std::vector<const client_view*> out;
    out.reserve(v.clients.size());
    for (const auto& c : v.clients) out.push_back(&c);
    std::sort(out.begin(), out.end(), page_before);
    return out;
}

std::string status_page(const usage_view& v, size_t page, const std::string& link_query) {
    const size_t total = v.clients.size();
    const size_t pages = std::max<size_t>(1, (total + kPageRows - 1) / kPageRows);
    page = std::clamp<size_t>(page, 1, pages);
    // Only the rows shown are put in order.
    std::vector<const client_view*> order;
    order.reserve(total);
    size_t over = 0, near = 0;
    for (const auto& c : v.clients) {
        order.push_back(&c);
        over += c.over_quota;
        near += near_quota(c);
    }
    const size_t first = (page - 1) * kPageRows, last = std::min(total, first + kPageRows);
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(last), order.end(), page_before);

    std::ostringstream s;
    head(s, "bandwidth: usage this period", true);
    s << "<header>\n<h1>Usage this period</h1>\n"
      << "<p class=\"period\">" << period_text(v) << "</p>\n"
      << "<p class=\"summary\">" << total << (total == 1 ? " client, " : " clients, ") << over
      << " over quota, " << near << " near quota; as of " << escape_html(local(v.time, "%Y-%m-%d %H:%M"))
      << "</p>\n";
    if (!v.enforcement_in_step)
        s << "<p class=\"warning\">The nftables table is not as it should be: see the daemon's log.</p>\n";
    for (const auto& f : v.flowtables)
        s << "<p class=\"" << (f.hardware || !f.counter ? "warning" : "note") << " offload\">" << escape_html(f.note)
          << "</p>\n";
    s << "</header>\n<main>\n<table id=\"usage\">\n";
    column_heads(s, v);
    auto link = [&](const client_view* c) { return with_query("client?id=" + std::to_string(c->id), link_query); };
    // With several networks, the page's rows go in one body per network,
    // headed by the network's total over all its clients, in the
    // configuration's order; clients of no network (one since removed)
    // come last.
    if (v.networks.size() > 1) {
        std::vector<std::string> groups = v.networks;
        groups.push_back("");
        for (const std::string& group : groups) {
            std::vector<const client_view*> members;
            for (size_t i = first; i < last; ++i)
                if (order[i]->network == group) members.push_back(order[i]);
            if (members.empty()) continue;
            uint64_t down = 0, up = 0, down6 = 0, up6 = 0;
            size_t count = 0;
            for (const auto& c : v.clients)
                if (c.network == group) down += c.down_bytes, up += c.up_bytes, down6 += c.down6_bytes,
                                        up6 += c.up6_bytes, ++count;
            s << "<tbody class=\"network\" data-network=\"" << escape_html(group) << "\">\n"
              << "<tr class=\"network-total\"><th>" << escape_html(group.empty() ? "other" : group) << " <small>"
              << count << (count == 1 ? " client" : " clients") << "</small></th>"
              << "<td class=\"down\">" << escape_html(bwctl::format_bytes(down)) << "</td><td class=\"up\">"
              << escape_html(bwctl::format_bytes(up)) << "</td>";
            if (v.ipv6) ipv6_cell(s, down6, up6);
            s << "<td></td><td></td><td></td></tr>\n";
            for (const auto* c : members) row(s, *c, link(c), v);
            s << "</tbody>\n";
        }
    } else {
        s << "<tbody>\n";
        for (size_t i = first; i < last; ++i) row(s, *order[i], link(order[i]), v);
        s << "</tbody>\n";
    }
    s << "</table>\n";
    if (total == 0) s << "<p class=\"empty\">No client has been counted this period yet.</p>\n";
    if (pages > 1) {
        s << "<nav class=\"pages\">";
        if (page > 1)
            s << "<a rel=\"prev\" href=\"" << escape_html(with_query("?page=" + std::to_string(page - 1), link_query))
              << "\">previous</a> ";
        s << "clients " << first + 1 << " to " << last << " of " << total << ", page " << page << " of " << pages;
        if (page < pages)
            s << " <a rel=\"next\" href=\"" << escape_html(with_query("?page=" + std::to_string(page + 1), link_query))
              << "\">next</a>";
        s << "</nav>\n";
    }
    s << kFooter;
    return s.str();
}

std::optional<std::string> client_page(const usage_view& v, int64_t id, usage_history* history, int64_t now,
                                       const std::string& link_query) {
    const client_view* c = nullptr;
    for (const auto& cv : v.clients)
        if (cv.id == id) c = &cv;
    if (!c) return std::nullopt;
    std::ostringstream s;
    head(s, "bandwidth: " + display_name(*c), false);
    s << "<header>\n<h1>" << escape_html(display_name(*c)) << "</h1>\n"
      << "<p class=\"period\">" << period_text(v) << "</p>\n"
      << "<p class=\"summary\"><a href=\"" << escape_html(with_query("./", link_query))
      << "\">every client</a>; as of " << escape_html(local(v.time, "%Y-%m-%d %H:%M")) << "</p>\n"
      << "</header>\n<main>\n";
    s << "<table id=\"usage\">\n";
    column_heads(s, v);
    s << "<tbody>\n";
    row(s, *c, with_query("client?id=" + std::to_string(c->id), link_query), v);
    s << "</tbody>\n</table>\n";
    // The addresses its IPv6 downloads are counted through.
    if (v.ipv6) {
        s << "<p class=\"ipv6-addresses\">IPv6 addresses: ";
        if (c->ipv6_addresses.empty()) s << "none learned";
        for (size_t i = 0; i < c->ipv6_addresses.size(); ++i)
            s << (i ? ", " : "") << "<code>" << escape_html(c->ipv6_addresses[i]) << "</code>";
        s << "</p>\n";
    }
    if (history) {
        s << "<section class=\"history\" id=\"client-" << c->id << "\" data-ip=\"" << escape_html(c->ip) << "\">\n";
        charts(s, *c, *history, v, now);
        s << "</section>\n";
    }
    s << kFooter;
    return s.str();
}

}  // namespace bwd::http
