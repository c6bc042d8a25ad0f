// The listener over real sockets: its two routes, its refusals, and the
// token on an address that is not loopback.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tools/bwd/http/metrics.h"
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

// `request` sent as it is to 127.0.0.1:port, and all that comes back
// until the server closes.
std::string exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    }
    ::close(fd);
    return got;
}

struct chunks {
    std::string body;
    size_t count = 0, largest = 0;
    bool well_formed = false;  // ended by the last chunk, nothing after it
};

chunks dechunked(std::string_view text) {
    chunks c;
    for (;;) {
        size_t line = text.find("\r\n");
        if (line == std::string_view::npos) return c;
        char* end = nullptr;
        const std::string size_text(text.substr(0, line));
        const size_t size = std::strtoull(size_text.c_str(), &end, 16);
        if (size_text.empty() || *end != '\0' || text.size() < line + 2 + size + 2) return c;
        if (text.substr(line + 2 + size, 2) != "\r\n") return c;
        if (size == 0) {
            c.well_formed = text.size() == line + 4;
            return c;
        }
        c.body += text.substr(line + 2, size);
        ++c.count;
        c.largest = std::max(c.largest, size);
        text.remove_prefix(line + 2 + size + 2);
    }
}

// Many clients' metrics go out in pieces as the socket takes them: chunked
// for HTTP/1.1, ended by the close for HTTP/1.0, which knows no chunks;
// the body is the exposition byte for byte either way, and HEAD gets the
// head alone.
TEST_F(Server, MetricsOfManyClientsAreStreamed) {
    auto v = std::make_shared<usage_view>();
    v->time = 1700000000;
    for (int i = 0; i < 5000; ++i)
        v->clients.push_back({i, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                              "02:00:00:00:00:05", i % 7 ? "" : "host\"" + std::to_string(i), uint64_t(i), 20,
                              uint64_t(i) * 3, {}, i % 2 == 0, "", "home"});
    board.publish(v);
    const std::string whole = exposition(*v);
    auto s = make("127.0.0.1", "");

    httplib::Client c("127.0.0.1", s->port());
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r->has_header("Content-Length"));
    EXPECT_TRUE(r->body == whole) << "the streamed body differs from the exposition";

    struct version {
        const char* request;
        bool chunked;
    };
    for (version ver : {version{"GET /metrics HTTP/1.1\r\nHost: router\r\n\r\n", true},
                        version{"GET /metrics HTTP/1.0\r\n\r\n", false}}) {
        SCOPED_TRACE(ver.request);
        std::string got = exchange(s->port(), ver.request);
        size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
        const std::string head = got.substr(0, head_end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << head;
        EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, ver.chunked) << head;
        std::string_view body = std::string_view(got).substr(head_end + 4);
        if (!ver.chunked) {
            EXPECT_TRUE(body == whole) << "the body differs from the exposition";
            continue;
        }
        chunks framed = dechunked(body);
        EXPECT_TRUE(framed.well_formed);
        EXPECT_TRUE(framed.body == whole) << "the chunks differ from the exposition";
        EXPECT_GT(framed.count, 10u) << "not streamed: " << framed.count << " chunks";
        EXPECT_LT(framed.largest, whole.size() / 10);
    }
    std::string head = exchange(s->port(), "HEAD /metrics HTTP/1.1\r\nHost: router\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "a body after HEAD's head: " << head.substr(0, 300);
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
