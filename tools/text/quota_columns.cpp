#include "tools/text/quota_columns.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tools/text/printers.h"

namespace bwctl {
namespace {

std::string percent_text(double p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", p);
    return buf;
}

std::optional<double> highest_share(const quota_standing& q) {
    if (q.down && q.up) return std::max(q.down->percent, q.up->percent);
    if (q.down) return q.down->percent;
    if (q.up) return q.up->percent;
    return std::nullopt;
}

std::string local_minute(int64_t t) {
    time_t tt = time_t(t);
    tm parts{};
    if (!localtime_r(&tt, &parts)) return "@" + std::to_string(t);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &parts));
}

}  // namespace

std::vector<std::string> quota_headers() { return {"DOWN QUOTA", "DOWN LEFT", "UP QUOTA", "UP LEFT", "USED", "RUNS OUT"}; }

std::vector<std::string> quota_cells(const quota_standing& q) {
    auto bytes = [](const std::optional<bwd::quota_outlook>& o, bool left) {
        return o ? format_bytes(left ? o->left : o->quota) : std::string("-");
    };
    auto share = highest_share(q);
    auto out = bwd::earliest(q.down, q.up);
    return {bytes(q.down, false), bytes(q.down, true), bytes(q.up, false), bytes(q.up, true),
            share ? percent_text(*share) + "%" : "-", out ? local_minute(*out) : "-"};
}

void quota_fields(json_writer& j, const quota_standing& q) {
    auto one = [&](const char* quota, const char* left, const char* percent, const std::optional<bwd::quota_outlook>& o) {
        if (!o) return;
        j.field(quota, o->quota).field(left, o->left).key(percent).fixed(o->percent, 1);
    };
    one("down_quota", "down_left", "down_percent", q.down);
    one("up_quota", "up_left", "up_percent", q.up);
    if (auto out = bwd::earliest(q.down, q.up)) j.field("runs_out", *out);
}

std::string quota_csv_header() { return ",down_quota,down_left,down_percent,up_quota,up_left,up_percent,runs_out"; }

std::string quota_csv_cells(const quota_standing& q) {
    std::string s;
    for (const auto* o : {&q.down, &q.up}) {
        if (*o) s += "," + std::to_string((*o)->quota) + "," + std::to_string((*o)->left) + "," + percent_text((*o)->percent);
        else s += ",,,";
    }
    auto out = bwd::earliest(q.down, q.up);
    return s + "," + (out ? std::to_string(*out) : "");
}

}  // namespace bwctl
