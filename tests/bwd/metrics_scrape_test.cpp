// /metrics of a daemon on the user-space kernel, fetched over HTTP and read
// by Prometheus' own parser (the prometheus_client package), against the
// module's own records.
#include <httplib.h>

#include <fstream>

#include "daemon_fixture.h"
#include "http/prometheus.h"
#include "tools/bwd/services.h"
#include "tools/text/arguments.h"
#include "tools/manager/session.h"

namespace {

constexpr char kRules[] =
    "[[rule]]\nip = \"192.168.1.5\"\nup = \"1M\"\ndown = \"10K\"\n"
    "[[rule]]\nip = \"192.168.1.6\"\nup = \"none\"\ndown = \"1G\"\n";

struct MetricsScrape : bwtest::DaemonTest {
    std::unique_ptr<bwd::services> extras;

    void TearDown() override {
        extras.reset();
        bwtest::DaemonTest::TearDown();
    }

    bwd::daemon& run(const std::string& rest) {
        std::ofstream(dir.file("dnsmasq.leases")) << "1 02:00:00:00:00:05 192.168.1.5 laptop *\n";
        bwd::config c = config(rest + "[names]\ndnsmasq = \"" + dir.file("dnsmasq.leases") +
                               "\"\nethers = \"" + dir.file("ethers") + "\"\n");
        c.http_listen = bwd::http::listen_address{"127.0.0.1", 0};  // any free port
        bwd::environment env = environment();
        daemon = std::make_unique<bwd::daemon>(c, env);
        extras = std::make_unique<bwd::services>(*daemon, log, nullptr);
        daemon->start();
        extras->begin();
        return *daemon;
    }

    std::vector<std::string> scrape() {
        httplib::Client client("127.0.0.1", extras->http_port());
        auto r = client.Get("/metrics");
        EXPECT_TRUE(r && r->status == 200) << log.text();
        return r ? prometheus::samples(r->body) : std::vector<std::string>{};
    }
};

bool has(const std::vector<std::string>& samples, const std::string& line) {
    return std::find(samples.begin(), samples.end(), line) != samples.end();
}

TEST_F(MetricsScrape, CountsAreTheModules) {
    run(kRules);
    upload("192.168.1.5", "02:00:00:00:00:05", 3000);
    download("192.168.1.5", 10 * 1024 + 1);  // over its quota
    upload("192.168.1.6", "02:00:00:00:00:06", 700);
    download("192.168.1.6", 123456);
    daemon->handle_events();
    at(host::clock_now() + 60);  // a sample

    std::vector<std::string> samples = scrape();
    std::vector<manager::record_state> records = manager::session(manager::open_host_netlink()).records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        const std::string ip = manager::format_ipv4(r.ip), mac = manager::format_mac(r.mac);
        const std::string host = ip == "192.168.1.5" ? "laptop" : "";
        const std::string labels = "host=\"" + host + "\",ip=\"" + ip + "\",mac=\"" + mac + "\",network=\"lan\"";
        EXPECT_TRUE(has(samples, "counter bandwidth_client_bytes_total{direction=\"up\"," + labels + "} " +
                                     std::to_string(r.up_bytes)))
            << ip;
        EXPECT_TRUE(has(samples, "counter bandwidth_client_bytes_total{direction=\"down\"," + labels + "} " +
                                     std::to_string(r.down_bytes)))
            << ip;
        EXPECT_TRUE(has(samples, "gauge bandwidth_client_quota_bytes{direction=\"down\"," + labels + "} " +
                                     std::to_string(r.down_limit)))
            << ip;
        EXPECT_TRUE(has(samples, "gauge bandwidth_client_over_quota{" + labels + "} " + (r.over_quota ? "1" : "0")))
            << ip;
    }
    const std::string five = "host=\"laptop\",ip=\"192.168.1.5\",mac=\"02:00:00:00:00:05\",network=\"lan\"";
    const std::string six = "host=\"\",ip=\"192.168.1.6\",mac=\"02:00:00:00:00:06\",network=\"lan\"";
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_over_quota{" + five + "} 1"));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_remaining_bytes{direction=\"down\"," + five + "} 0"));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_remaining_bytes{direction=\"up\"," + five + "} " +
                                 std::to_string(1048576 - 3000)));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_remaining_bytes{direction=\"down\"," + six + "} " +
                                 std::to_string((1ull << 30) - 123456)));
    // No upload quota for 192.168.1.6: no gauge of one.
    for (const auto& s : samples) EXPECT_EQ(s.find("quota_bytes{direction=\"up\"," + six), std::string::npos) << s;
    EXPECT_TRUE(has(samples, "counter bandwidth_events_total{kind=\"over_quota\"} 1"));
    EXPECT_TRUE(has(samples, "counter bandwidth_events_total{kind=\"release\"} 0"));
    EXPECT_TRUE(has(samples, "counter bandwidth_resyncs_total{} 1"));  // the read-back at start
    EXPECT_TRUE(has(samples, "gauge bandwidth_period_start_timestamp_seconds{} " +
                                 std::to_string(daemon->current_period()->start)));
    EXPECT_TRUE(has(samples, "gauge bandwidth_usage_timestamp_seconds{} " + std::to_string(host::clock_now())));
}

TEST_F(MetricsScrape, ARenamedClientIsRenamedAtTheNextSample) {
    run(kRules);
    upload("192.168.1.6", "02:00:00:00:00:06", 100);
    at(host::clock_now() + 60);
    const std::string as = "ip=\"192.168.1.6\",mac=\"02:00:00:00:00:06\",network=\"lan\"";
    EXPECT_TRUE(has(scrape(), "gauge bandwidth_client_over_quota{host=\"\"," + as + "} 0"));
    std::ofstream(dir.file("ethers")) << "02:00:00:00:00:06 printer\n";
    at(host::clock_now() + 60);
    EXPECT_TRUE(has(scrape(), "gauge bandwidth_client_over_quota{host=\"printer\"," + as + "} 0"));
}

// The admin's UTF-8 names come out as they are; a name that cannot be
// shown is logged once, however often its file is read again.
TEST_F(MetricsScrape, NamesPastPlainHostNames) {
    std::ofstream(dir.file("ethers")) << "02:00:00:00:00:06 zo\xc3\xab-printer\n";
    run(kRules);
    std::ofstream(dir.file("dnsmasq.leases")) << "1 02:00:00:00:00:05 192.168.1.5 " << std::string(300, 'n') << " *\n"
                                              << "1 02:00:00:00:00:07 192.168.1.7 cam\x1b[2J *\n";
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    upload("192.168.1.6", "02:00:00:00:00:06", 100);
    upload("192.168.1.7", "02:00:00:00:00:07", 100);
    at(host::clock_now() + 60);
    std::ofstream(dir.file("dnsmasq.leases"), std::ios::app) << "1 02:00:00:00:00:08 192.168.1.8 other *\n";
    at(host::clock_now() + 60);  // read again
    const std::vector<std::string> samples = scrape();
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_over_quota{host=\"zo\xc3\xab-printer\",ip=\"192.168.1.6\","
                             "mac=\"02:00:00:00:00:06\",network=\"lan\"} 0"));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_over_quota{host=\"cam\\x1b[2J\",ip=\"192.168.1.7\","
                             "mac=\"02:00:00:00:00:07\",network=\"lan\"} 0"));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_over_quota{host=\"\",ip=\"192.168.1.5\","
                             "mac=\"02:00:00:00:00:05\",network=\"lan\"} 0"));
    const std::string refused = "names: " + dir.file("dnsmasq.leases") + ": name \"" + std::string(40, 'n') +
                                "\"... of 02:00:00:00:00:05: longer than 253 bytes; not shown";
    size_t told = 0;
    for (const auto& l : log.lines) told += l.text == refused;
    EXPECT_EQ(told, 1u) << log.text();
}

// The quotas shown are those the module holds: a direction a rule leaves
// out is on the module's default, and a rule added by hand behind the
// daemon (as bwctl rule add does) covers the clients it reaches.
TEST_F(MetricsScrape, QuotasAreTheOnesTheModuleHolds) {
    run("[[rule]]\nip = \"192.168.1.5\"\nup = \"2M\"\n");
    std::vector<std::string> words{"ip", "192.168.1.8", "down", "5K", "up", "none"};
    const std::vector<manager::rule> by_hand{bwctl::parse_rule(words)};
    manager::session(manager::open_host_netlink()).add_rules(by_hand);
    upload("192.168.1.5", "02:00:00:00:00:05", 100);
    upload("192.168.1.8", "02:00:00:00:00:08", 100);
    at(host::clock_now() + 60);
    const std::vector<std::string> samples = scrape();
    const std::string five = "host=\"laptop\",ip=\"192.168.1.5\",mac=\"02:00:00:00:00:05\",network=\"lan\"";
    const std::string eight = "host=\"\",ip=\"192.168.1.8\",mac=\"02:00:00:00:00:08\",network=\"lan\"";
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_quota_bytes{direction=\"up\"," + five + "} " +
                                 std::to_string(2 << 20)));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_quota_bytes{direction=\"down\"," + five + "} " +
                                 std::to_string(BW_QUOTA_DEFAULT_BYTES)));
    EXPECT_TRUE(has(samples, "gauge bandwidth_client_quota_bytes{direction=\"down\"," + eight + "} 5120"));
    for (const auto& s : samples) EXPECT_EQ(s.find("quota_bytes{direction=\"up\"," + eight), std::string::npos) << s;

    // The status page says the same of both.
    httplib::Client client("127.0.0.1", extras->http_port());
    auto page = client.Get("/");
    ASSERT_TRUE(page && page->status == 200);
    auto row = [&](const std::string& ip) {
        size_t at = page->body.find("data-ip=\"" + ip + "\"");
        return at == std::string::npos ? std::string() : page->body.substr(at, page->body.find("</tr>", at) - at);
    };
    EXPECT_NE(row("192.168.1.5").find("100 B of 2.0 MiB"), std::string::npos) << row("192.168.1.5");
    EXPECT_NE(row("192.168.1.5").find("0 B of 1.0 MiB"), std::string::npos) << row("192.168.1.5");
    EXPECT_NE(row("192.168.1.8").find("0 B of 5.0 KiB"), std::string::npos) << row("192.168.1.8");
}

}  // namespace
