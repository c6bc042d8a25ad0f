// bwd's HTTP listener (cpp-httplib): GET / is the status page's summary
// (?page=N for the rows past the first page), GET /client?id=N a client's
// page with its charts, GET /metrics the Prometheus exposition; nothing
// else, and nothing that changes anything.  It serves on threads of its own from the snapshot the
// daemon's loop publishes, so a slow reader never holds the loop up.
// Requests are not logged, so neither is a token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/bwd/http/access.h"
#include "tools/bwd/http/view.h"

namespace httplib {
class Server;
}

namespace bwd::http {

struct server_options {
    listen_address listen;
    std::string token;  // empty: none, allowed on a loopback address only
};

class server {
public:
    using log_sink = std::function<void(const std::string&)>;

    // `history` may be null: the page then has no charts.  Both must
    // outlive the server.
    server(server_options opts, const view_board& board, usage_history* history, log_sink log_error);
    ~server();

    // Binds and starts serving; false, with the reason logged, when the
    // address cannot be bound (start again later).  Refuses (throws
    // listen_error) a non-loopback address without a token.
    bool start();
    void stop();
    bool running() const { return thread_.joinable(); }
    // The port bound: the one asked for, or the one chosen for port 0.
    int port() const { return port_; }

private:
    void routes();

    server_options opts_;
    const view_board& board_;
    usage_history* history_;
    log_sink log_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    std::string last_error_;
};

}  // namespace bwd::http
