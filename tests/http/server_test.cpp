// The listener over real sockets: its two routes, its refusals, and the
// token on an address that is not loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include "tools/bwd/http/server.h"

namespace {

using namespace bwd::http;

struct Server : testing::Test {
    view_board board;
    std::vector<std::string> logged;

    std::unique_ptr<server> make(const std::string& host, const std::string& token) {
        auto s = std::make_unique<server>(server_options{{host, 0}, token}, board, nullptr,
                                          [this](const std::string& m) { logged.push_back(m); });
        EXPECT_TRUE(s->start());
        return s;
    }

    void publish() {
        auto v = std::make_shared<usage_view>();
        v->time = 1700000000;
        v->clients.push_back({1, "10.0.0.5", "02:00:00:00:00:05", "laptop", 10, 20, {}, {}, false, ""});
        board.publish(v);
    }
};

TEST_F(Server, ServesThePageAndTheMetrics) {
    auto s = make("127.0.0.1", "");
    httplib::Client c("127.0.0.1", s->port());
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);  // nothing published yet

    publish();
    r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r->body.find("bandwidth_client_bytes_total{ip=\"10.0.0.5\",mac=\"02:00:00:00:00:05\",host=\"laptop\","
                           "network=\"\",direction=\"down\"} 20\n"),
              std::string::npos);
    r = c.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("data-ip=\"10.0.0.5\""), std::string::npos);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");

    EXPECT_EQ(c.Get("/etc/passwd")->status, 404);
    auto post = c.Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_TRUE(logged.empty());
}

TEST_F(Server, ATokenOffLoopback) {
    publish();
    // No token, no listener off loopback.
    EXPECT_THROW(server(server_options{{"0.0.0.0", 0}, ""}, board, nullptr, [](const std::string&) {}),
                 listen_error);

    auto s = make("0.0.0.0", "k7-Secret");
    httplib::Client c("127.0.0.1", s->port());
    for (const char* path : {"/", "/metrics", "/?token=wrong", "/?token=k7-Secre"}) {
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 401) << path;
        EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer realm=\"bwd\"");
        EXPECT_EQ(r->body.find("10.0.0.5"), std::string::npos) << path;
    }
    auto by_header = c.Get("/metrics", {{"Authorization", "Bearer k7-Secret"}});
    ASSERT_TRUE(by_header);
    EXPECT_EQ(by_header->status, 200);
    auto by_query = c.Get("/?token=k7-Secret");
    ASSERT_TRUE(by_query);
    EXPECT_EQ(by_query->status, 200);
    EXPECT_NE(by_query->body.find("data-ip=\"10.0.0.5\""), std::string::npos);
    auto wrong_header = c.Get("/metrics", {{"Authorization", "Bearer k7-secret"}});
    ASSERT_TRUE(wrong_header);
    EXPECT_EQ(wrong_header->status, 401);
}

TEST_F(Server, ABusyPortIsLoggedAndTriedAgain) {
    auto first = make("127.0.0.1", "");
    server second(server_options{{"127.0.0.1", first->port()}, ""}, board, nullptr,
                  [this](const std::string& m) { logged.push_back(m); });
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.start());
    ASSERT_EQ(logged.size(), 1u);  // said once
    EXPECT_NE(logged[0].find("http: cannot listen on 127.0.0.1:" + std::to_string(first->port()) +
                             ": Address already in use; trying again later"),
              std::string::npos)
        << logged[0];
    first->stop();
    EXPECT_TRUE(second.start());
    second.stop();
}

}  // namespace
