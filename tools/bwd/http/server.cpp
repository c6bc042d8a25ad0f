#include "tools/bwd/http/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tools/bwd/http/metrics.h"
#include "tools/bwd/http/page.h"

namespace bwd::http {
namespace {

// A router's listener needs few threads: a browser and a scraper at a time.
constexpr size_t kThreads = 2;

void no_usage_yet(httplib::Response& res) {
    res.status = 503;
    res.set_content("no usage yet\n", "text/plain");
}

void send_page(httplib::Response& res, const std::string& page) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(page, "text/html; charset=utf-8");
}

// A token given in the address goes on in the page's links.
std::string token_query(const httplib::Request& req) {
    if (!req.has_param("token")) return "";
    std::string out = "token=";
    for (unsigned char c : req.get_param_value("token")) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

server::server(server_options opts, const view_board& board, usage_history* history, log_sink log)
    : opts_(std::move(opts)), board_(board), history_(history), log_(std::move(log)) {
    if (opts_.token.empty() && !is_loopback(opts_.listen))
        throw listen_error("listening on " + format_listen(opts_.listen) +
                           ", which is not a loopback address, needs a token");
}

server::~server() { stop(); }

void server::routes() {
    auto history_lock = std::make_shared<std::mutex>();
    http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    http_->set_read_timeout(5, 0);
    http_->set_write_timeout(5, 0);
    http_->set_keep_alive_max_count(20);
    http_->set_payload_max_length(4096);
    // The library's default adds SO_REUSEPORT, which would let a second
    // daemon share the port unnoticed; a restart needs SO_REUSEADDR only.
    http_->set_socket_options([](int fd) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("read-only: only GET\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (opts_.token.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::optional<std::string> param;
        if (req.has_param("token")) param = req.get_param_value("token");
        std::optional<std::string> given = request_token(req.get_header_value("Authorization"), param);
        if (given && token_matches(opts_.token, *given)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"bwd\"");
        res.set_content("a token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        auto v = board_.current();
        if (!v) return no_usage_yet(res);
        // Sent as it is written: at tens of thousands of clients the
        // exposition is tens of megabytes, never held whole.
        res.set_chunked_content_provider(kMetricsContentType, [v](size_t, httplib::DataSink& sink) {
            write_exposition(*v, [&](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
            sink.done();
            return true;
        });
    });
    http_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        auto v = board_.current();
        if (!v) return no_usage_yet(res);
        size_t page = 1;
        if (req.has_param("page")) page = size_t(std::max<long long>(1, std::atoll(req.get_param_value("page").c_str())));
        send_page(res, status_page(*v, page, token_query(req)));
    });
    http_->Get("/client", [this, history_lock](const httplib::Request& req, httplib::Response& res) {
        auto v = board_.current();
        if (!v) return no_usage_yet(res);
        const int64_t id = req.has_param("id") ? std::atoll(req.get_param_value("id").c_str()) : 0;
        std::optional<std::string> page;
        {
            std::lock_guard<std::mutex> l(*history_lock);
            try {
                page = client_page(*v, id, history_, v->time, token_query(req));
            } catch (const std::exception& e) {
                // The database cannot be read now: the row without charts.
                log_(std::string("status page: ") + e.what());
                page = client_page(*v, id, nullptr, v->time, token_query(req));
            }
        }
        if (!page) {
            res.status = 404;
            res.set_content("no such client this period\n", "text/plain");
            return;
        }
        send_page(res, *page);
    });
}

bool server::start() {
    if (running()) return true;
    http_ = std::make_unique<httplib::Server>();
    routes();
    errno = 0;
    int port = opts_.listen.port;
    bool bound = port == 0 ? (port = http_->bind_to_any_port(opts_.listen.host)) > 0
                           : http_->bind_to_port(opts_.listen.host, port);
    if (!bound) {
        std::string why = errno != 0 ? std::strerror(errno) : "refused";
        std::string message = "http: cannot listen on " + format_listen(opts_.listen) + ": " + why +
                              "; trying again later";
        if (message != last_error_) log_(message);
        last_error_ = message;
        http_.reset();
        return false;
    }
    last_error_.clear();
    port_ = port;
    thread_ = std::thread([h = http_.get()] { h->listen_after_bind(); });
    // stop() reaches a server only once it runs.
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void server::stop() {
    if (!running()) return;
    http_->stop();
    thread_.join();
    http_.reset();
}

}  // namespace bwd::http
