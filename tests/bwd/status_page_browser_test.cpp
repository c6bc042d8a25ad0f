// The status page in a real browser: headless Chromium loads it from a
// daemon on the user-space kernel with known usage; the document it built
// is checked against that usage, the screenshot for the colours of the
// bars and charts it painted, and the screenshot is kept as an artifact
// (BW_ARTIFACT_DIR).  Off loopback, the page is refused without the token.
#include <filesystem>
#include <fstream>
#include <regex>

#include "chromium.h"
#include "daemon_fixture.h"
#include "png_pixels.h"
#include "tools/bwd/services.h"

namespace {

constexpr char kRules[] =
    "[[rule]]\nip = \"192.168.1.5\"\nup = \"1M\"\ndown = \"10K\"\n"
    "[[rule]]\nip = \"192.168.1.6\"\nup = \"100K\"\ndown = \"1M\"\n";
constexpr char kToken[] = "a-token-of-the-test-0123";

// The style sheet's colours in the light scheme.
constexpr uint32_t kDown = 0x2f6fb3, kUp = 0xe08a1e, kOver = 0xb3261e;

struct StatusPageBrowser : bwtest::DaemonTest {
    std::unique_ptr<bwd::services> extras;

    void SetUp() override {
        bwtest::DaemonTest::SetUp();
        if (chromium::find().empty())
            GTEST_SKIP() << "no chromium on PATH (scripts/install-deps installs Debian's); set BW_CHROMIUM";
    }
    void TearDown() override {
        extras.reset();
        bwtest::DaemonTest::TearDown();
    }

    void run(const bwd::http::listen_address& at, const std::string& token) {
        std::ofstream(dir.file("ethers")) << "02:00:00:00:00:05 laptop\n02:00:00:00:00:06 <b>tv</b>\n";
        bwd::config c = config(std::string(kRules) + "[names]\nethers = \"" + dir.file("ethers") + "\"\n");
        c.http_listen = at;
        c.http_token = token;
        bwd::environment env = environment();
        daemon = std::make_unique<bwd::daemon>(c, env);
        extras = std::make_unique<bwd::services>(*daemon, log, nullptr);
        daemon->start();
        extras->begin();
        ASSERT_NE(extras->http_port(), 0) << log.text();
    }

    // Two days of known traffic: 192.168.1.6 on 14 June at 10:00 and on 15
    // June at 08:00; 192.168.1.5 over its download quota at 09:00.
    void traffic() {
        at(tz::at("2024-06-14 10:00 +0000"));
        upload("192.168.1.6", "02:00:00:00:00:06", 1000);  // a record starts with an upload
        download("192.168.1.6", 50000);
        at(tz::at("2024-06-14 10:01 +0000"));
        at(tz::at("2024-06-15 08:30 +0000"));
        download("192.168.1.6", 20000);
        at(tz::at("2024-06-15 08:31 +0000"));
        at(tz::at("2024-06-15 09:05 +0000"));
        upload("192.168.1.5", "02:00:00:00:00:05", 3000);
        download("192.168.1.5", 12000);
        daemon->handle_events();
        at(tz::at("2024-06-15 09:06 +0000"));
    }

    // `query`: a path and query below the root, as a page links it (with
    // its ampersands as the DOM writes them).
    std::string url(std::string query = "") const {
        for (size_t at; (at = query.find("&amp;")) != std::string::npos;) query.replace(at, 5, "&");
        return "http://127.0.0.1:" + std::to_string(extras->http_port()) + "/" + query;
    }
};

// The values of one attribute in `html`, in document order.
std::vector<std::string> attribute(const std::string& html, const std::string& name) {
    std::vector<std::string> out;
    std::regex re(" " + name + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string between(const std::string& s, const std::string& from, const std::string& to) {
    size_t a = s.find(from);
    if (a == std::string::npos) return "";
    size_t b = s.find(to, a);
    return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string artifact_dir() {
    const char* d = std::getenv("BW_ARTIFACT_DIR");
    std::string dir = d && *d ? d : BW_ARTIFACT_DIR_DEFAULT;
    std::filesystem::create_directories(dir);
    return dir;
}

TEST_F(StatusPageBrowser, TableAndChartsShowTheUsage) {
    tz::set("UTC");
    host::clock_set(tz::at("2024-06-14 09:00 +0000"));
    run({"127.0.0.1", 0}, "");
    traffic();
    // 6000 B more in the 5 s to the rate tick after the last sample.
    download("192.168.1.5", 6000);
    at(tz::at("2024-06-15 09:06 +0000") + 5);

    const std::string dom = chromium::dump_dom(url());
    ASSERT_NE(dom.find("<table id=\"usage\">"), std::string::npos) << dom;
    const std::string table = between(dom, "<tbody>", "</tbody>");
    // Over quota first, though the other used more.
    EXPECT_EQ(attribute(table, "data-ip"), (std::vector<std::string>{"192.168.1.5", "192.168.1.6"}));
    EXPECT_EQ(attribute(table, "data-down"), (std::vector<std::string>{"12000", "70000"}));
    EXPECT_EQ(attribute(table, "data-up"), (std::vector<std::string>{"3000", "1000"}));
    EXPECT_EQ(attribute(table, "data-host"), (std::vector<std::string>{"laptop", "&lt;b&gt;tv&lt;/b&gt;"}));
    EXPECT_EQ(table.find("<b>"), std::string::npos) << "a name became markup";
    // Bars against the quotas: 12000 of 10 KiB (full), 3000 of 1 MiB;
    // 70000 of 1 MiB, 1000 of 100 KiB.
    EXPECT_EQ(attribute(table, "style"),
              (std::vector<std::string>{"width:100.0%", "width:0.3%", "width:6.7%", "width:1.0%"}));
    EXPECT_NE(table.find("11.7 KiB of 10.0 KiB"), std::string::npos) << table;
    // What is left; at their pace neither would run out this period.
    EXPECT_NE(table.find("<span class=\"left\">0 B left, 117.2 % used</span>"), std::string::npos) << table;
    EXPECT_NE(table.find("<span class=\"left\">955.6 KiB left, 6.7 % used</span>"), std::string::npos);
    EXPECT_EQ(attribute(table, "data-runs-out"), std::vector<std::string>{});
    EXPECT_NE(dom.find("<th>Runs out</th>"), std::string::npos);
    // The rates since the sample (a new client's first reading), over
    // the last 10 s with the last minute beneath; the usage stays the
    // sample's.
    EXPECT_NE(dom.find("<th>Now</th>"), std::string::npos);
    EXPECT_EQ(attribute(table, "data-down-rate"), (std::vector<std::string>{"1200", "0"})) << table;
    EXPECT_EQ(attribute(table, "data-down-rate-minute"), (std::vector<std::string>{"1200", "0"})) << table;
    EXPECT_NE(table.find("1.2 KiB/s down, 0 B/s up<small>1 min: 1.2 KiB/s down, 0 B/s up</small>"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("over quota"), std::string::npos);
    EXPECT_NE(dom.find("2 clients, 1 over quota, 0 near quota; as of 2024-06-15 09:06"), std::string::npos);
    EXPECT_NE(dom.find("2024-06-01 to 2024-07-01 (monthly on day 1)"), std::string::npos);
    EXPECT_EQ(dom.find("<svg"), std::string::npos) << "charts are on each client's page";

    // The charts of 192.168.1.6 on its page, from the database: by hour,
    // the 48 hours up to 15 June 09:00; by day, 1 to 15 June.
    const std::vector<std::string> links = attribute(table, "href");
    ASSERT_EQ(links.size(), 2u);
    const std::string tv_page = chromium::dump_dom(url(links[1]));
    const std::string tv = between(tv_page, "data-ip=\"192.168.1.6\">", "</section>");
    const std::string hourly = between(tv, "<div class=\"hourly\">", "</div>");
    const std::string daily = between(tv, "<div class=\"daily\">", "</div>");
    std::vector<std::string> hour_down = attribute(hourly, "data-down"), hour_start = attribute(hourly, "data-start");
    ASSERT_EQ(hour_down.size(), 48u);
    EXPECT_EQ(hour_start.front(), std::to_string(tz::at("2024-06-13 10:00 +0000")));
    EXPECT_EQ(hour_down[24], "50000");  // 14 June 10:00
    EXPECT_EQ(attribute(hourly, "data-up")[24], "1000");
    EXPECT_EQ(hour_down[46], "20000");  // 15 June 08:00
    uint64_t sum = 0;
    for (const auto& v : hour_down) sum += std::stoull(v);
    EXPECT_EQ(sum, 70000u);
    std::vector<std::string> day_down = attribute(daily, "data-down");
    ASSERT_EQ(day_down.size(), 15u);
    EXPECT_EQ(day_down[13], "50000");
    EXPECT_EQ(day_down[14], "20000");
    EXPECT_EQ(std::count(day_down.begin(), day_down.end(), "0"), 13);
    EXPECT_EQ(attribute(hourly, "data-scale").front(), std::to_string(50 * 1024));

    // What it painted: the over-quota meter on the summary, the download
    // and upload colours of the client's chart bars.
    const std::string png = artifact_dir() + "/status-page.png";
    ASSERT_TRUE(chromium::screenshot(url(), png, 800, 1000)) << "no screenshot at " << png;
    std::optional<png::image> img = png::read(png);
    ASSERT_TRUE(img) << png << " is not a PNG chromium writes";
    EXPECT_EQ(img->width, 800u);
    EXPECT_GT(img->count(kOver), 200u) << "no full meter painted";
    const std::string charts = artifact_dir() + "/status-page-client.png";
    ASSERT_TRUE(chromium::screenshot(url(links[1]), charts, 800, 1000)) << "no screenshot at " << charts;
    std::optional<png::image> bars = png::read(charts);
    ASSERT_TRUE(bars);
    EXPECT_GT(bars->count(kDown), 1000u) << "no download bars painted";
    EXPECT_GT(bars->count(kUp), 100u) << "no upload bars painted";
    // On a phone's width the rows stack and the bars still show.
    const std::string phone = artifact_dir() + "/status-page-phone.png";
    ASSERT_TRUE(chromium::screenshot(url(), phone, 390, 1000)) << "no screenshot at " << phone;
    std::optional<png::image> small = png::read(phone);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 390u);
    EXPECT_GT(small->count(kOver), 200u);
    const std::string phone_charts = artifact_dir() + "/status-page-client-phone.png";
    ASSERT_TRUE(chromium::screenshot(url(links[1]), phone_charts, 390, 1000));
    std::optional<png::image> small_bars = png::read(phone_charts);
    ASSERT_TRUE(small_bars);
    EXPECT_GT(small_bars->count(kDown), 300u);
    std::cout << "screenshots: " << png << " " << charts << " " << phone << " " << phone_charts << "\n";
}

TEST_F(StatusPageBrowser, OffLoopbackOnlyWithTheToken) {
    tz::set("UTC");
    host::clock_set(tz::at("2024-06-15 09:00 +0000"));
    run({"0.0.0.0", 0}, kToken);
    traffic();
    const std::string refused = chromium::dump_dom(url());
    EXPECT_NE(refused.find("a token is needed"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("192.168.1.5"), std::string::npos);
    EXPECT_EQ(chromium::dump_dom(url("?token=not-the-token-0123")).find("192.168.1.5"), std::string::npos);
    const std::string page = chromium::dump_dom(url(std::string("?token=") + kToken));
    const std::string table = between(page, "<tbody>", "</tbody>");
    EXPECT_EQ(attribute(table, "data-ip"), (std::vector<std::string>{"192.168.1.5", "192.168.1.6"}));
    // A client's page is reached with the same token, through the links.
    const std::vector<std::string> links = attribute(table, "href");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[1].find(std::string("token=") + kToken), std::string::npos) << links[1];
    EXPECT_NE(chromium::dump_dom(url(links[1])).find("<svg"), std::string::npos);
    // The token is never logged.
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

}  // namespace
