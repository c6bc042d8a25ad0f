// The listener against hosts that send slowly or hold many connections,
// over real sockets from several loopback addresses: none of them keeps a
// request of another host from its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tools/bwd/http/request.h"
#include "tools/bwd/http/server.h"

namespace {

using namespace bwd::http;
using namespace std::chrono_literals;

// A connection from the loopback address `source`.
struct client_socket {
    client_socket(const std::string& source, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    }
    ~client_socket() { ::close(fd); }
    client_socket(const client_socket&) = delete;

    bool send_text(const std::string& text) const {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // What arrives until the server closes, or none when it has not closed
    // within `wait`.
    std::optional<std::string> until_closed(std::chrono::milliseconds wait) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
    }
    int fd = -1;
};

struct SlowClients : testing::Test {
    view_board board;
    std::unique_ptr<server> s;

    void start(server_options opts) {
        auto v = std::make_shared<usage_view>();
        v->time = 1700000000;
        v->clients.push_back({1, "10.0.0.5", "02:00:00:00:00:05", "laptop", 10, 20, {}, {}, false, ""});
        board.publish(v);
        s = std::make_unique<server>(std::move(opts), board, nullptr, [](const std::string&) {});
        ASSERT_TRUE(s->start());
    }
    // A whole request from `source`, answered within a second.
    void expect_answered(const std::string& source) const {
        client_socket c(source, s->port());
        ASSERT_TRUE(c.send_text("GET /metrics HTTP/1.1\r\nHost: router\r\n\r\n"));
        auto answer = c.until_closed(1000ms);
        ASSERT_TRUE(answer) << "no answer within a second for " << source;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
        EXPECT_NE(answer->find("bandwidth_client_bytes_total{ip=\"10.0.0.5\""), std::string::npos);
    }
};

// Unfinished requests from many hosts: up to the bound of all connections
// and past it, where the newest host's request takes the place of the
// oldest unfinished one of the host that holds the most.
TEST_F(SlowClients, DoNotKeepARequestFromItsAnswer) {
    start({{"127.0.0.1", 0}, ""});
    struct scenario {
        int hosts, each;
    };
    for (scenario c : {scenario{20, 10}, scenario{int(kMaxConnections / kMaxConnectionsPerPeer),
                                                    int(kMaxConnectionsPerPeer)}}) {
        SCOPED_TRACE(std::to_string(c.hosts) + " hosts x " + std::to_string(c.each));
        std::vector<std::unique_ptr<client_socket>> slow;
        for (int h = 0; h < c.hosts; ++h)
            for (int i = 0; i < c.each; ++i) {
                slow.push_back(std::make_unique<client_socket>("127.0.1." + std::to_string(h + 1), s->port()));
                ASSERT_TRUE(slow.back()->send_text("GET / HTTP/1.1\r\nHo"));
            }
        std::this_thread::sleep_for(100ms);  // all of them accepted
        expect_answered("127.0.0.2");
        expect_answered("127.0.0.3");
    }
}

// One host holds a bounded number of connections; the next is closed at
// once, while another host is served.
TEST_F(SlowClients, AHostHoldsBoundedConnections) {
    start({{"127.0.0.1", 0}, ""});
    std::vector<std::unique_ptr<client_socket>> held;
    for (size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
        held.push_back(std::make_unique<client_socket>("127.0.2.1", s->port()));
        ASSERT_TRUE(held.back()->send_text("GET / HTTP/1.1\r\n"));
    }
    client_socket one_more("127.0.2.1", s->port());
    EXPECT_EQ(one_more.until_closed(1000ms), std::optional<std::string>(""));
    EXPECT_EQ(held.front()->until_closed(100ms), std::nullopt) << "an earlier connection was closed";
    expect_answered("127.0.2.2");
}

// A request trickling in, a byte at a time, has one deadline for the whole
// of it however often bytes arrive; and so does an answer nobody reads.
TEST_F(SlowClients, OneDeadlineForTheWholeRequest) {
    start({{"127.0.0.1", 0}, "", 300ms, 300ms});
    client_socket trickle("127.0.3.1", s->port());
    const std::string request = "GET / HTTP/1.1\r\nX-Padding: " + std::string(200, 'a');
    bool closed = false;
    for (char c : request) {
        if (!trickle.send_text(std::string(1, c)) || trickle.until_closed(20ms)) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed) << "a request that took " << request.size() * 20 << " ms was still read";
    expect_answered("127.0.3.2");
}

// Out of descriptors, the listener waits for one to close rather than
// spin on the connection it cannot take, and takes it once one is free.
TEST_F(SlowClients, OutOfDescriptorsTheListenerWaits) {
    start({{"127.0.0.1", 0}, ""});
    // The connections come from a child, whose descriptors are its own.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::unique_ptr<client_socket>> held;
        for (int i = 0; i < 8; ++i)
            held.push_back(std::make_unique<client_socket>("127.0.5." + std::to_string(i + 1), s->port()));
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // Room for two of the child's connections, not for all eight.
    int probe = ::dup(0);
    ::close(probe);
    rlimit low = was;
    low.rlim_cur = rlim_t(probe + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(1s);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double busy = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_LT(busy, 0.5) << "the listener spun for want of a descriptor";
    expect_answered("127.0.5.9");
}

TEST_F(SlowClients, OversizedRequestsAreRefused) {
    start({{"127.0.0.1", 0}, ""});
    struct scenario {
        std::string request, status_line;
    };
    const scenario cases[] = {
        {"GET /" + std::string(kRequestLineLimit, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long\r\n"},
        {"GET / HTTP/1.1\r\nX: " + std::string(kRequestHeadLimit, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /%6detrics?x=%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        client_socket k("127.0.4.1", s->port());
        k.send_text(c.request);
        ::shutdown(k.fd, SHUT_WR);  // as a client may, once it has sent its request
        auto answer = k.until_closed(1000ms);
        ASSERT_TRUE(answer) << c.request.substr(0, 40);
        EXPECT_TRUE(answer->starts_with(c.status_line)) << c.request.substr(0, 40) << "\n" << answer->substr(0, 80);
    }
}

}  // namespace
