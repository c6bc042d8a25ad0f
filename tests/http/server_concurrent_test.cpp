// The listener's threads against the daemon's loop: readers on several
// threads while new snapshots are published, each answer one whole
// snapshot.  Over HTTP in the plain and AddressSanitizer builds; the
// snapshots and their rendering alone under ThreadSanitizer, which cannot
// follow cpp-httplib (Debian's shared library, not built for it: its own
// reads, writes and part of its synchronisation are hidden from it).
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "tools/bwd/http/metrics.h"
#include "tools/bwd/http/page.h"
#include "tools/bwd/http/server.h"

namespace {

using namespace bwd::http;

// Every client of generation g has g bytes each way; enough clients that
// /metrics goes out in several pieces, each written as the last is sent.
std::shared_ptr<usage_view> generation(uint64_t g) {
    auto v = std::make_shared<usage_view>();
    v->time = int64_t(1700000000 + g);
    for (int i = 1; i <= 400; ++i)
        v->clients.push_back({i, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                              "02:00:00:00:00:01", "", g, g, 1000000, 1000000, false, ""});
    return v;
}

struct hours_of_nobody : usage_history {
    std::vector<hour_usage> hours(int64_t, int64_t, int64_t) override { return {}; }
};

// The distinct values of the first group of `value` in `text`.
std::set<std::string> values(const std::string& text, const std::regex& value) {
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it)
        seen.insert((*it)[1]);
    return seen;
}

const std::regex kMetricValue("bandwidth_client_bytes_total\\{[^}]*\\} ([0-9]+)");
const std::regex kRowValue(" data-host=\"[^\"]*\" data-down=\"([0-9]+)\"");

TEST(ServerUnderLoad, EveryAnswerIsOneSnapshot) {
    view_board board;
    hours_of_nobody history;
    board.publish(generation(0));
    server s(server_options{{"127.0.0.1", 0}, ""}, board, &history, [](const std::string&) {});
    ASSERT_TRUE(s.start());

    std::atomic<bool> done{false};
    std::atomic<int> answers{0}, torn{0};
    auto reader = [&](const char* path, const std::regex& value) {
        httplib::Client c("127.0.0.1", s.port());
        while (!done) {
            auto r = c.Get(path);
            if (!r || r->status != 200) {
                ++torn;
                continue;
            }
            if (values(r->body, value).size() != 1) ++torn;
            ++answers;
        }
    };
    std::thread metrics(reader, "/metrics", kMetricValue);
    std::thread page(reader, "/", kRowValue);
    for (uint64_t g = 1; g <= 300; ++g) {
        board.publish(generation(g));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Each reader has had its answers before the end.
    while (answers < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    metrics.join();
    page.join();
    s.stop();
    EXPECT_EQ(torn, 0);
}

TEST(ViewBoardConcurrent, ReadersRenderWholeSnapshots) {
    view_board board;
    board.publish(generation(0));
    std::atomic<bool> done{false};
    std::atomic<int> renders{0}, torn{0};
    auto reader = [&](bool page) {
        while (!done) {
            std::shared_ptr<const usage_view> v = board.current();
            std::string text = page ? status_page(*v, 1) : exposition(*v);
            if (values(text, page ? kRowValue : kMetricValue).size() != 1) ++torn;
            ++renders;
        }
    };
    std::thread a(reader, false), b(reader, true), c(reader, false);
    for (uint64_t g = 1; g <= 200; ++g) board.publish(generation(g));
    while (renders < 30) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
