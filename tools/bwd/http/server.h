// bwd's HTTP listener: GET / is the status page's summary (?page=N for
// the rows past the first page), GET /client?id=N a client's page with its
// charts, GET /metrics the Prometheus exposition; nothing else, and
// nothing that changes anything.
// It serves on a thread of its own from the snapshot the daemon's loop
// publishes, so a slow reader never holds the loop up.  Requests are not
// logged, so neither is a token.
//
// One event loop holds every connection, so that no number of slow
// clients can keep a request from being answered: a connection has a
// deadline for its whole request and another for its whole answer, a peer
// holds a bounded number of connections, and when all are taken a new one
// displaces the oldest unfinished request of the peer that holds the most.
// The token is checked once the request is read, before any answer.
// /metrics, which lists every client, is written from its snapshot piece
// by piece as the socket takes it, never whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/bwd/http/access.h"
#include "tools/bwd/http/view.h"

namespace bwd::http {

struct request;
struct outgoing;

struct server_options {
    listen_address listen;
    std::string token;  // empty: none, allowed on a loopback address only
    // From the connection to the end of the request's head, and from there
    // to the end of the answer.
    std::chrono::milliseconds request_deadline{10000};
    std::chrono::milliseconds answer_deadline{10000};
};

// Connections at a time: in all, and from one peer address.
inline constexpr size_t kMaxConnections = 256;
inline constexpr size_t kMaxConnectionsPerPeer = 16;

class server {
public:
    using log_sink = std::function<void(const std::string&)>;

    // `history` may be null: the page then has no charts.  Both must
    // outlive the server.
    server(server_options opts, const view_board& board, usage_history* history, log_sink log_error);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Binds and starts serving; false, with the reason logged, when the
    // address cannot be bound (start again later).  Refuses (throws
    // listen_error) a non-loopback address without a token.
    bool start();
    void stop();
    bool running() const { return thread_.joinable(); }
    // The port bound: the one asked for, or the one chosen for port 0.
    int port() const { return port_; }

private:
    // Runs on the listener's thread until stop().
    void serve();
    // The answer to a request: status line, headers and, unless for HEAD,
    // the body, whole or as a writer of its pieces.
    outgoing respond(const request& req);

    server_options opts_;
    const view_board& board_;
    usage_history* history_;
    log_sink log_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    int port_ = 0;
    std::string last_error_;
};

}  // namespace bwd::http
