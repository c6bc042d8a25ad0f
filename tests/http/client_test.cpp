// The webhook's POST: its URLs, and real exchanges on loopback with a
// receiver that answers, one that is not there, one that never answers and
// one that answers something other than HTTP.
#include <gtest/gtest.h>

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tools/bwd/http/client.h"

namespace {

using namespace bwd::http;
using namespace std::chrono_literals;

TEST(HttpUrl, PartsOrRefusal) {
    struct row {
        const char* url;
        const char* authority;  // nullptr: refused
        const char* host;
        const char* port;
        const char* target;
    };
    for (const row& r : {
             row{"http://10.0.0.2/hook", "10.0.0.2", "10.0.0.2", "80", "/hook"},
             row{"http://relay.lan:8080/a/b?x=1&y", "relay.lan:8080", "relay.lan", "8080", "/a/b?x=1&y"},
             row{"http://relay", "relay", "relay", "80", "/"},
             row{"http://relay?x=1", "relay", "relay", "80", "/?x=1"},
             row{"http://relay/p#frag", "relay", "relay", "80", "/p"},
             row{"http://[fd00::1]:81/h", "[fd00::1]:81", "fd00::1", "81", "/h"},
             row{"http://[fd00::1]/h", "[fd00::1]", "fd00::1", "80", "/h"},
             row{"https://relay/h", nullptr, "", "", ""},
             row{"ftp://relay/h", nullptr, "", "", ""},
             row{"http:///h", nullptr, "", "", ""},
             row{"http://:80/h", nullptr, "", "", ""},
             row{"http://relay:/h", nullptr, "", "", ""},
             row{"http://relay:8o/h", nullptr, "", "", ""},
             row{"http://relay:65536/h", nullptr, "", "", ""},
             row{"http://relay:0/h", nullptr, "", "", ""},
             row{"http://user:pw@relay/h", nullptr, "", "", ""},
             row{"http://[fd00::1/h", nullptr, "", "", ""},
             row{"http://[fd00::1]x/h", nullptr, "", "", ""},
             row{"http://relay/a b", nullptr, "", "", ""},
             row{"http://relay/a\r\nX: y", nullptr, "", "", ""},
         }) {
        SCOPED_TRACE(r.url);
        std::optional<http_url> u = parse_http_url(r.url);
        ASSERT_EQ(u.has_value(), r.authority != nullptr);
        if (!u) continue;
        EXPECT_EQ(u->authority, r.authority);
        EXPECT_EQ(u->host, r.host);
        EXPECT_EQ(u->port, r.port);
        EXPECT_EQ(u->target, r.target);
    }
}

TEST(HttpPost, TheReceiverGetsTheBodyAndTheStatusComesBack) {
    httplib::Server receiver;
    std::string got_body, got_type, got_host, got_query;
    receiver.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
        got_body = req.body;
        got_type = req.get_header_value("Content-Type");
        got_host = req.get_header_value("Host");
        got_query = req.get_param_value("k");
        res.status = 202;
    });
    const int port = receiver.bind_to_any_port("127.0.0.1");
    std::thread t([&] { receiver.listen_after_bind(); });
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    post_outcome r = post(*parse_http_url("http://" + authority + "/hook?k=v"), "application/json", "{\"a\":1}", 5s);
    post_outcome missing = post(*parse_http_url("http://" + authority + "/elsewhere"), "application/json", "{}", 5s);
    receiver.stop();
    t.join();
    EXPECT_EQ(r.status, 202) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(got_body, "{\"a\":1}");
    EXPECT_EQ(got_type, "application/json");
    EXPECT_EQ(got_host, authority);
    EXPECT_EQ(got_query, "v");
    EXPECT_EQ(missing.status, 404);
}

// A listening socket on loopback that accepts nothing by itself; its port.
struct silent_listener {
    silent_listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~silent_listener() { ::close(fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/hook"; }
    int fd = -1;
    int port = 0;
};

TEST(HttpPost, FailuresSayWhat) {
    // Nobody there: the port of a listener just closed.
    std::string gone;
    {
        silent_listener l;
        gone = l.url();
    }
    post_outcome refused = post(*parse_http_url(gone), "application/json", "{}", 2s);
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(refused.error.starts_with("cannot connect to 127.0.0.1:")) << refused.error;
    EXPECT_NE(refused.error.find("Connection refused"), std::string::npos) << refused.error;

    // Connected (the kernel accepts into the backlog) but never answered.
    silent_listener mute;
    const auto start = std::chrono::steady_clock::now();
    post_outcome late = post(*parse_http_url(mute.url()), "application/json", "{}", 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.error, "no answer from 127.0.0.1:" + std::to_string(mute.port) + " within 300 ms");

    // Something that is not HTTP, then the close.
    silent_listener odd;
    std::thread peer([&] {
        int c = ::accept(odd.fd, nullptr, nullptr);
        char buf[4096];
        (void)!::recv(c, buf, sizeof buf, 0);
        (void)!::send(c, "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL);
        ::close(c);
    });
    post_outcome garbled = post(*parse_http_url(odd.url()), "application/json", "{}", 2s);
    peer.join();
    EXPECT_EQ(garbled.status, 0);
    EXPECT_EQ(garbled.error, "no HTTP answer from 127.0.0.1:" + std::to_string(odd.port));
}

}  // namespace
