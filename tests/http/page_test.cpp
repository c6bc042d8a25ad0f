// The status page's order, its escapes, its bars against the quota and its
// charts built from per-hour history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "tools/bwd/http/chart.h"
#include "tools/bwd/http/page.h"

namespace {

using namespace bwd::http;

// Per-hour rows held in memory, standing in for the database's.
struct rows : usage_history {
    std::map<int64_t, std::vector<hour_usage>> by_client;
    std::vector<hour_usage> hours(int64_t client, int64_t from, int64_t to) override {
        std::vector<hour_usage> out;
        for (const auto& h : by_client[client])
            if (h.start >= from && h.start < to) out.push_back(h);
        return out;
    }
};

struct Page : testing::Test {
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

usage_view view() {
    usage_view v;
    v.time = 1700000000;
    v.period_start = 1698793200;  // 2023-11-01 00:00 in Berlin
    v.period_end = 1701385200;    // 2023-12-01
    v.period_rule = "monthly on day 1";
    v.clients = {
        {1, "10.0.0.5", "02:00:00:00:00:05", "", 900, 100, std::nullopt, std::nullopt, false, ""},
        {2, "10.0.0.6", "02:00:00:00:00:06", "<script>x</script>", 10, 20, 1024, 4096, true, "block"},
        {3, "10.0.0.7", "02:00:00:00:00:07", "tablet", 5000, 2048, 8192, 10240, false, ""},
    };
    v.clients[2].down_rate = 2048;
    v.clients[2].up_rate = 12.4;
    return v;
}

// The values of one attribute, in document order.
std::vector<std::string> attribute(const std::string& html, const std::string& name) {
    std::vector<std::string> out;
    std::regex re(name + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST_F(Page, OverQuotaFirstThenMostUsed) {
    usage_view v = view();
    std::vector<std::string> order;
    for (const auto* c : page_order(v)) order.push_back(c->ip);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.6", "10.0.0.7", "10.0.0.5"}));
}

// With several networks each has its body, headed by its total, in the
// configuration's order; a client of no network comes last.
TEST_F(Page, ClientsGroupedByNetworkWithItsTotal) {
    usage_view v = view();
    v.networks = {"home", "guest"};
    v.clients[0].network = "guest";
    v.clients[1].network = "home";
    v.clients[2].network = "guest";
    v.clients.push_back({4, "10.9.0.1", "02:00:00:00:00:08", "", 1, 2, std::nullopt, std::nullopt, false, ""});
    std::string html = status_page(v, 1);
    EXPECT_EQ(attribute(html, "data-network"), (std::vector<std::string>{"home", "guest", ""}));
    EXPECT_EQ(attribute(html, "data-ip"), (std::vector<std::string>{"10.0.0.6", "10.0.0.7", "10.0.0.5", "10.9.0.1"}));
    // guest: 2048 + 100 down, 5000 + 900 up.
    EXPECT_NE(html.find("<th>guest <small>2 clients</small></th><td class=\"down\">2.1 KiB</td>"
                        "<td class=\"up\">5.8 KiB</td>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<th>other <small>1 client</small></th>"), std::string::npos);

    v.networks = {"lan"};
    EXPECT_TRUE(attribute(status_page(v, 1), "data-network").empty()) << "one network: one body";
}

TEST_F(Page, TableOfUsageAgainstQuota) {
    std::string html = status_page(view(), 1);
    EXPECT_EQ(attribute(html, "data-ip"), (std::vector<std::string>{"10.0.0.6", "10.0.0.7", "10.0.0.5"}));
    EXPECT_EQ(attribute(html, "data-down"), (std::vector<std::string>{"20", "2048", "100"}));
    // Bars: 20 B of 4 KiB, 2 KiB of 10 KiB; a client without quota has none.
    EXPECT_EQ(attribute(html, "style"), (std::vector<std::string>{"width:0.5%", "width:1.0%", "width:20.0%",
                                                                  "width:61.0%"}));
    EXPECT_NE(html.find("<span class=\"amount\">2.0 KiB of 10.0 KiB</span>"), std::string::npos);
    EXPECT_NE(html.find("no quota"), std::string::npos);
    EXPECT_NE(html.find("over quota: block"), std::string::npos);
    EXPECT_NE(html.find("3 clients, 1 over quota, 0 near quota; as of 2023-11-14 23:13"), std::string::npos);
    EXPECT_NE(html.find("2023-11-01 to 2023-12-01 (monthly on day 1)"), std::string::npos);
    // What is left, and when at the period's pace so far: the tablet's
    // 5000 of 8192 B up in 1,206,800 s leave 3192 B for 770,422 s more;
    // 10.0.0.6 would not run out before the period ends.
    EXPECT_NE(html.find("<span class=\"left\">3.1 KiB left, 61.0 % used</span>"), std::string::npos) << html;
    EXPECT_NE(html.find("<span class=\"left\">8.0 KiB left, 20.0 % used</span>"), std::string::npos);
    EXPECT_EQ(attribute(html, "data-runs-out"), (std::vector<std::string>{"1700770422"}));
    EXPECT_NE(html.find("<td class=\"runs-out\">2023-11-23 21:13</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"runs-out\">-</td>"), std::string::npos);
    // The rates over the last sample.
    EXPECT_EQ(attribute(html, "data-down-rate"), (std::vector<std::string>{"0", "2048", "0"}));
    EXPECT_NE(html.find("<td class=\"rate\" data-down-rate=\"2048\" data-up-rate=\"12\">2.0 KiB/s down, 12 B/s up</td>"),
              std::string::npos);
    // A name from a DHCP client is text, never markup.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    // Nothing to fetch: no links to style sheets, scripts or images.
    EXPECT_EQ(html.find("<link"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_NE(html.find("svg.chart rect.down"), std::string::npos);  // the style sheet, inline
}

// While IPv6 is counted: an IPv6 column beside the totals (in the networks'
// totals too), and a device seen over IPv6 only named by its MAC.  Off, the
// page has no trace of it.
TEST_F(Page, Ipv6ColumnAndDevicesWithoutAddress) {
    usage_view v = view();
    v.clients[2].down6_bytes = 3000;
    v.clients[2].up6_bytes = 1000;
    v.clients.push_back({4, "", "02:00:00:00:00:0b", "", 300, 4096, std::nullopt, std::nullopt, false, ""});
    v.clients[3].up6_bytes = 300;
    v.clients[3].down6_bytes = 4096;
    const std::string off = status_page(v, 1);
    EXPECT_EQ(off.find("<th>IPv6</th>"), std::string::npos);
    EXPECT_EQ(off.find("down6"), std::string::npos);

    v.ipv6 = true;
    std::string html = status_page(v, 1);
    EXPECT_NE(html.find("<th>Upload</th><th>IPv6</th><th>Now</th>"), std::string::npos) << html;
    EXPECT_EQ(attribute(html, "data-down6"), (std::vector<std::string>{"0", "3000", "4096", "0"}));
    EXPECT_NE(html.find("<td class=\"ipv6\" data-down6=\"3000\" data-up6=\"1000\">2.9 KiB down, 1000 B up</td>"),
              std::string::npos);
    EXPECT_NE(html.find("<a href=\"client?id=4\">02:00:00:00:00:0b</a><small>IPv6 only 02:00:00:00:00:0b</small>"),
              std::string::npos) << html;
    auto client = client_page(v, 4, nullptr, v.time, "");
    ASSERT_TRUE(client);
    EXPECT_NE(client->find("<h1>02:00:00:00:00:0b</h1>"), std::string::npos);
    EXPECT_NE(client->find("<th>IPv6</th>"), std::string::npos);

    v.networks = {"home", "guest"};
    for (auto& c : v.clients) c.network = "home";
    v.clients[3].network = "";
    html = status_page(v, 1);
    EXPECT_NE(html.find("<td class=\"up\">5.8 KiB</td><td class=\"ipv6\" data-down6=\"3000\" data-up6=\"1000\">"),
              std::string::npos) << html;
}

// A client's page names the IPv6 addresses learned from its uploads while
// IPv6 is counted, escaped as any text; off, it says nothing of them.
TEST_F(Page, ClientPageListsItsLearnedIpv6Addresses) {
    usage_view v = view();
    v.clients[2].ipv6_addresses = {"2001:db8::5", "fe80::5<x>"};
    const int64_t id = v.clients[2].id;
    EXPECT_EQ(client_page(v, id, nullptr, v.time, "").value_or("").find("IPv6 addresses"), std::string::npos);
    v.ipv6 = true;
    const std::string html = client_page(v, id, nullptr, v.time, "").value_or("");
    EXPECT_NE(html.find("<p class=\"ipv6-addresses\">IPv6 addresses: <code>2001:db8::5</code>, "
                        "<code>fe80::5&lt;x&gt;</code></p>"),
              std::string::npos)
        << html;
    const std::string other = client_page(v, v.clients[0].id, nullptr, v.time, "").value_or("");
    EXPECT_NE(other.find("IPv6 addresses: none learned</p>"), std::string::npos) << other;
    EXPECT_EQ(status_page(v, 1).find("ipv6-addresses"), std::string::npos) << "the list is the client page's";
}

// While the rate tick runs, Now is the last 10 s, the last minute beneath.
TEST_F(Page, RatesOverTheWindowsWhileTheRateTickRuns) {
    usage_view v = view();
    v.rate_interval = 5;
    v.clients[2].recent_down_rate = 4096;
    v.clients[2].recent_up_rate = 100;
    v.clients[2].minute_down_rate = 1024;
    v.clients[2].minute_up_rate = 0.4;
    const std::string html = status_page(v, 1, "");
    EXPECT_EQ(attribute(html, "data-down-rate"), (std::vector<std::string>{"0", "4096", "0"}));
    EXPECT_EQ(attribute(html, "data-down-rate-minute"), (std::vector<std::string>{"0", "1024", "0"}));
    EXPECT_NE(html.find("<td class=\"rate\" data-down-rate=\"4096\" data-up-rate=\"100\" data-down-rate-minute=\"1024\" "
                        "data-up-rate-minute=\"0\">4.0 KiB/s down, 100 B/s up<small>1 min: 1.0 KiB/s down, 0 B/s up"
                        "</small></td>"),
              std::string::npos)
        << html;
}

TEST_F(Page, SaysWhatFlowtablesMeanForTheCounts) {
    usage_view v = view();
    EXPECT_EQ(status_page(v, 1).find("offload"), std::string::npos);
    v.flowtables = {{"inet", "filter", "ft", false, true, "flowtable inet filter ft (devices lan, wan; counter): <ok>."},
                    {"ip", "hw", "nic", true, false, "flowtable ip hw nic: never on the CPU."}};
    std::string html = status_page(v, 1);
    EXPECT_NE(html.find("<p class=\"note offload\">flowtable inet filter ft (devices lan, wan; counter): &lt;ok&gt;.</p>"),
              std::string::npos);
    EXPECT_NE(html.find("<p class=\"warning offload\">flowtable ip hw nic: never on the CPU.</p>"), std::string::npos);
}

TEST_F(Page, ChartsByHourAndByDay) {
    rows history;
    const int64_t now = 1700000000;  // Tue 2023-11-14 23:13 in Berlin
    const int64_t hour = now - now % 3600;
    history.by_client[3] = {
        {1698800400, 100, 200},   // 2023-11-01 02:00: in the period, long before the last 48 hours
        {hour - 47 * 3600, 1, 2}, // the first hour charted by hour
        {hour - 3600, 10, 20},
        {hour, 1000, 3000},
        {hour - 48 * 3600, 7, 7},  // the hour before: by day only
    };
    std::string html = client_page(view(), 3, &history, now).value_or("");
    size_t at = html.find("<section class=\"history\" id=\"client-3\"");
    ASSERT_NE(at, std::string::npos);
    std::string section = html.substr(at, html.find("</section>", at) - at);
    size_t daily = section.find("<div class=\"daily\">");
    std::string hourly = section.substr(0, daily), days = section.substr(daily);

    std::vector<std::string> hourly_down = attribute(hourly, "data-down");
    ASSERT_EQ(hourly_down.size(), 48u);
    EXPECT_EQ(hourly_down.front(), "2");
    EXPECT_EQ(hourly_down[46], "20");
    EXPECT_EQ(hourly_down[47], "3000");
    EXPECT_EQ(attribute(hourly, "data-start").front(), std::to_string(hour - 47 * 3600));

    // Fourteen local days, 1 to 14 November; the 14th holds the last three
    // hours, the 1st the early one.
    std::vector<std::string> day_start = attribute(days, "data-start"), day_up = attribute(days, "data-up");
    ASSERT_EQ(day_start.size(), 14u);
    EXPECT_EQ(day_start.front(), "1698793200");
    EXPECT_EQ(day_up.front(), "100");
    EXPECT_EQ(day_up.back(), "1010");
    EXPECT_EQ(day_up[11], "7");  // 12 November 23:00, the hour before the hourly chart
    EXPECT_EQ(attribute(days, "data-scale").front(), std::to_string(5 * 1024));
    EXPECT_NE(days.find("<title>Tue 2023-11-14: down 2.9 KiB, up 1010 B</title>"), std::string::npos) << days;
}

TEST_F(Page, LocalDaysFollowDaylightSaving) {
    // 2023-10-29: Berlin's clocks go back, a day of 25 hours.
    std::vector<int64_t> d = local_days(1698530400 + 3600, 1698620400 + 60);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], 1698530400);  // 29 October 00:00 CEST
    EXPECT_EQ(d[1] - d[0], 25 * 3600);
    EXPECT_EQ(d[2] - d[1], 24 * 3600);
}

TEST(Chart, RoundScales) {
    EXPECT_EQ(round_scale(1), 1024u);
    EXPECT_EQ(round_scale(1025), 2048u);
    EXPECT_EQ(round_scale(3000), 5120u);
    EXPECT_EQ(round_scale(500 * 1024 + 1), 1024u * 1024);
    EXPECT_EQ(round_scale(3u << 30), 5ull << 30);
}

// However many clients there are, the summary holds one page of rows, those
// that matter first, and links to the pages before and after it; a
// client's charts are on its own page.
TEST_F(Page, BoundedWhateverTheNumberOfClients) {
    usage_view v = view();
    v.clients.clear();
    const int64_t n = 60000;
    for (int64_t i = 1; i <= n; ++i) {
        client_view c{i, "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256),
                      "02:00:00:00:00:01", "host-" + std::to_string(i), uint64_t(i), uint64_t(i), 1u << 30,
                      1u << 30, false, "notify"};
        if (i == 777) c.over_quota = true;
        if (i == 999) c.down_quota = uint64_t(i) + 10;  // near its quota
        v.clients.push_back(c);
    }
    const size_t pages = (n + kPageRows - 1) / kPageRows;
    struct shown {
        size_t page;
        std::vector<std::string> first_ips;  // the page's first rows
        bool prev, next;
    };
    for (const shown& want : std::vector<shown>{
             {1, {"10.0.3.9", "10.0.3.231", "10.0.234.96", "10.0.234.95"}, false, true},
             {2, {"10.0.234.48"}, true, true},
             {pages, {}, true, false},
             {pages + 5, {}, true, false},  // past the last: the last
             {0, {"10.0.3.9"}, false, true},
         }) {
        const std::string html = status_page(v, want.page);
        EXPECT_LE(html.size(), 250u * 1000) << "page " << want.page;
        const std::vector<std::string> ips = attribute(html, "data-ip");
        ASSERT_EQ(ips.size(), want.page >= pages ? n - (pages - 1) * kPageRows : kPageRows) << want.page;
        for (size_t i = 0; i < want.first_ips.size(); ++i) EXPECT_EQ(ips[i], want.first_ips[i]) << want.page;
        EXPECT_EQ(html.find("rel=\"prev\"") != std::string::npos, want.prev) << want.page;
        EXPECT_EQ(html.find("rel=\"next\"") != std::string::npos, want.next) << want.page;
        EXPECT_EQ(html.find("<svg"), std::string::npos);
    }
    EXPECT_NE(status_page(v, 1).find("60000 clients, 1 over quota, 1 near quota"), std::string::npos);
    // Links keep a token given in the address.
    const std::string with_token = status_page(v, 2, "token=a%20b");
    EXPECT_NE(with_token.find("href=\"?page=3&amp;token=a%20b\""), std::string::npos);
    EXPECT_NE(with_token.find("href=\"client?id=59950&amp;token=a%20b\""), std::string::npos);

    rows history;
    const std::optional<std::string> one = client_page(v, 999, &history, v.time);
    ASSERT_TRUE(one);
    EXPECT_LE(one->size(), 100u * 1000);
    EXPECT_EQ(attribute(*one, "data-ip").front(), "10.0.3.231");
    EXPECT_EQ(attribute(*one, "data-host"), (std::vector<std::string>{"host-999"})) << "one row";
    EXPECT_NE(one->find("<svg"), std::string::npos);
    EXPECT_FALSE(client_page(v, n + 1, &history, v.time));
}

// The hour the daemon still holds is charted with the history's.
TEST_F(Page, TheHourUnderWayIsCharted) {
    usage_view v = view();
    const int64_t hour = v.time - v.time % 3600;
    v.clients[2].hour = {hour, 5, 6};
    rows history;
    history.by_client[3] = {{hour - 3600, 1, 2}, {hour, 10, 20}};
    const std::string html = client_page(v, 3, &history, v.time).value_or("");
    const size_t hourly = html.find("<div class=\"hourly\">");
    std::vector<std::string> down = attribute(html.substr(hourly, html.find("<div class=\"daily\">") - hourly), "data-down");
    ASSERT_EQ(down.size(), 48u);
    EXPECT_EQ(down[46], "2");
    EXPECT_EQ(down[47], "26");
}

}  // namespace
