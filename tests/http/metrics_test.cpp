// The exposition of a usage snapshot, read back by Prometheus' own parser
// (the prometheus_client package) so that names, types, labels and
// escapes are checked as a scraper sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "prometheus.h"
#include "tools/bwd/http/metrics.h"

namespace {

using namespace bwd::http;

usage_view sample_view() {
    usage_view v;
    v.time = 1700000100;
    v.period_start = 1698796800;
    v.period_end = 1701388800;
    v.clients.push_back({1, "10.0.0.5", "02:00:00:00:00:05", "laptop", 1000, 5000, 4096, 1048576, true, "block", "home"});
    v.clients.push_back({2, "10.0.0.6", "02:00:00:00:00:06", "odd\"name\\x", 7, 9, std::nullopt, 8, false, ""});
    v.over_quota_events = 3;
    v.release_events = 2;
    v.resyncs = 4;
    v.resync_transitions = 1;
    v.notices_failed = 5;
    v.notices_dropped = 6;
    return v;
}

TEST(Metrics, ReadByPrometheusParser) {
    std::vector<std::string> samples = prometheus::samples(exposition(sample_view()));
    const std::string five = R"(host="laptop",ip="10.0.0.5",mac="02:00:00:00:00:05",network="home")";
    const std::string six = R"(host="odd"name\x",ip="10.0.0.6",mac="02:00:00:00:00:06",network="")";
    std::vector<std::string> expected{
        "counter bandwidth_client_bytes_total{direction=\"up\"," + five + "} 1000",
        "counter bandwidth_client_bytes_total{direction=\"down\"," + five + "} 5000",
        "counter bandwidth_client_bytes_total{direction=\"up\"," + six + "} 7",
        "counter bandwidth_client_bytes_total{direction=\"down\"," + six + "} 9",
        "gauge bandwidth_client_quota_bytes{direction=\"up\"," + five + "} 4096",
        "gauge bandwidth_client_quota_bytes{direction=\"down\"," + five + "} 1048576",
        "gauge bandwidth_client_quota_bytes{direction=\"down\"," + six + "} 8",
        "gauge bandwidth_client_remaining_bytes{direction=\"up\"," + five + "} 3096",
        "gauge bandwidth_client_remaining_bytes{direction=\"down\"," + five + "} 1043576",
        "gauge bandwidth_client_remaining_bytes{direction=\"down\"," + six + "} 0",
        "gauge bandwidth_client_over_quota{" + five + "} 1",
        "gauge bandwidth_client_over_quota{" + six + "} 0",
        "gauge bandwidth_period_start_timestamp_seconds{} 1698796800",
        "gauge bandwidth_period_end_timestamp_seconds{} 1701388800",
        "counter bandwidth_events_total{kind=\"over_quota\"} 3",
        "counter bandwidth_events_total{kind=\"release\"} 2",
        "counter bandwidth_resyncs_total{} 4",
        "counter bandwidth_resync_transitions_total{} 1",
        "counter bandwidth_notices_total{outcome=\"failed\"} 5",
        "counter bandwidth_notices_total{outcome=\"dropped\"} 6",
        "gauge bandwidth_enforcement_in_step{} 1",
        "counter bandwidth_offloaded_bytes_total{} 0",
        "gauge bandwidth_usage_timestamp_seconds{} 1700000100",
    };
    EXPECT_EQ(samples, expected);
}

// A device seen over IPv6 only, as the daemon publishes it.
void add_ipv6_only_device(usage_view& v) {
    client_view d;
    d.id = 9;
    d.mac = "02:00:00:00:00:0b";
    d.down_bytes = d.down6_bytes = 4096;
    d.up_bytes = d.up6_bytes = 300;
    v.clients.push_back(d);
}

TEST(Metrics, IpvSixBytesAreASeriesOfTheirOwnWhileCounted) {
    usage_view v = sample_view();
    v.clients[0].up6_bytes = 400;
    v.clients[0].down6_bytes = 3000;
    EXPECT_EQ(exposition(v).find("ipv6"), std::string::npos) << "IPv6 not counted: no series";
    v.ipv6 = true;
    std::vector<std::string> samples = prometheus::samples(exposition(v));
    const std::string five = R"(host="laptop",ip="10.0.0.5",mac="02:00:00:00:00:05",network="home")";
    const std::string six = R"(host="odd"name\x",ip="10.0.0.6",mac="02:00:00:00:00:06",network="")";
    std::vector<std::string> ipv6;
    for (const auto& s : samples)
        if (s.find("ipv6") != std::string::npos) ipv6.push_back(s);
    std::vector<std::string> expected{
        "counter bandwidth_client_ipv6_bytes_total{direction=\"up\"," + five + "} 400",
        "counter bandwidth_client_ipv6_bytes_total{direction=\"down\"," + five + "} 3000",
        "counter bandwidth_client_ipv6_bytes_total{direction=\"up\"," + six + "} 0",
        "counter bandwidth_client_ipv6_bytes_total{direction=\"down\"," + six + "} 0",
    };
    EXPECT_EQ(ipv6, expected);
    EXPECT_NE(std::find(samples.begin(), samples.end(),
                        "counter bandwidth_client_bytes_total{direction=\"down\"," + five + "} 5000"),
              samples.end())
        << "the totals stay the totals";

    // A device seen over IPv6 only: no address, its MAC tells it apart.
    add_ipv6_only_device(v);
    samples = prometheus::samples(exposition(v));
    const std::string device = R"(host="",ip="",mac="02:00:00:00:00:0b",network="")";
    for (const char* s : {"bandwidth_client_bytes_total", "bandwidth_client_ipv6_bytes_total"})
        EXPECT_NE(std::find(samples.begin(), samples.end(),
                            std::string("counter ") + s + "{direction=\"down\"," + device + "} 4096"),
                  samples.end())
            << s;
}

// The rates over windows of all clients together, while the rate tick runs.
TEST(Metrics, TheLansRatesWhileTheRateTickRuns) {
    usage_view v = sample_view();
    v.rate_interval = 5;
    v.rates_time = 1700000130;
    v.lan_recent_down_rate = 1500.4;
    v.lan_recent_up_rate = 10;
    v.lan_minute_down_rate = 250;
    v.lan_minute_up_rate = 2.5;
    std::vector<std::string> samples = prometheus::samples(exposition(v));
    std::vector<std::string> rates;
    for (const auto& s : samples)
        if (s.find("rate") != std::string::npos) rates.push_back(s);
    EXPECT_EQ(rates, (std::vector<std::string>{
                         "gauge bandwidth_lan_rate_bytes_per_second{direction=\"up\",window=\"10s\"} 10",
                         "gauge bandwidth_lan_rate_bytes_per_second{direction=\"down\",window=\"10s\"} 1500",
                         "gauge bandwidth_lan_rate_bytes_per_second{direction=\"up\",window=\"1m\"} 3",
                         "gauge bandwidth_lan_rate_bytes_per_second{direction=\"down\",window=\"1m\"} 250",
                         "gauge bandwidth_rates_timestamp_seconds{} 1700000130",
                     }));
    v.rate_interval = 0;
    EXPECT_EQ(exposition(v).find("rate"), std::string::npos) << "none while it is off";
}

TEST(Metrics, APeriodWithoutEndHasNoEndGauge) {
    usage_view v = sample_view();
    v.period_end.reset();
    v.clients.clear();
    std::string text = exposition(v);
    EXPECT_EQ(text.find("bandwidth_period_end"), std::string::npos);
    EXPECT_EQ(prometheus::samples(text).size(), 10u);
}

TEST(Metrics, FlowtablesAreInfoGauges) {
    usage_view v = sample_view();
    v.flowtables = {{"inet", "filter", "ft", false, true, ""}, {"ip", "hw", "nic", true, false, ""}};
    std::vector<std::string> samples = prometheus::samples(exposition(v));
    std::vector<std::string> flowtables;
    for (const auto& s : samples)
        if (s.find("bandwidth_flowtable_info") != std::string::npos) flowtables.push_back(s);
    EXPECT_EQ(flowtables, (std::vector<std::string>{
                              "gauge bandwidth_flowtable_info{counter=\"1\",family=\"inet\",flowtable=\"ft\","
                              "offload=\"software\",table=\"filter\"} 1",
                              "gauge bandwidth_flowtable_info{counter=\"0\",family=\"ip\",flowtable=\"nic\","
                              "offload=\"hardware\",table=\"hw\"} 1",
                          }));
}

// Written in pieces of any size, the exposition is the same text, each
// piece whole lines, over the size asked for by at most one client's lines
// or the few lines of the daemon's own series, which come at once.
TEST(Metrics, PiecesMakeTheWholeExposition) {
    usage_view v = sample_view();
    v.ipv6 = true;
    v.flowtables = {{"inet", "filter", "ft", false, true, ""}};
    for (int i = 0; i < 300; ++i)
        v.clients.push_back({10 + i, "10.0.1." + std::to_string(i % 250), "02:00:00:00:01:00", i % 3 ? "" : "h",
                             uint64_t(i), 1, i % 2 ? std::optional<uint64_t>(5) : std::nullopt, 7, i % 5 == 0, ""});
    const std::string whole = exposition(v);
    for (size_t size : {size_t(1), size_t(200), size_t(4096), whole.size() / 2, whole.size() * 2}) {
        SCOPED_TRACE(size);
        exposition_writer w(v);
        std::string joined;
        size_t pieces = 0;
        while (!w.done()) {
            std::string piece;
            w.write(piece, size);
            ASSERT_FALSE(piece.empty());
            EXPECT_EQ(piece.back(), '\n');
            EXPECT_LT(piece.size(), size + 8192);
            joined += piece;
            ++pieces;
        }
        EXPECT_TRUE(joined == whole) << "pieces of " << size << " bytes differ from the whole";
        EXPECT_EQ(pieces > 1, size < whole.size());
    }
}

TEST(Metrics, LabelEscapes) {
    EXPECT_EQ(label_value("plain"), "plain");
    EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
