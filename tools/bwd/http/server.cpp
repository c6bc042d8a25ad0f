#include "tools/bwd/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <vector>

#include "tools/bwd/http/metrics.h"
#include "tools/bwd/http/page.h"
#include "tools/bwd/http/request.h"

namespace bwd::http {

// A body written as it is sent: appends its next piece to `piece`; false
// once nothing is left after it.
using body_writer = std::function<bool(std::string& piece)>;

// An answer on its way: the text to send first (the head, with the whole
// body unless it is streamed), then the streamed body's pieces, framed as
// HTTP/1.1 chunks, or for HTTP/1.0 sent as they are and ended by closing.
struct outgoing {
    std::string text;
    body_writer more;
    bool chunked = false;
};

namespace {

using clock = std::chrono::steady_clock;

const char* reason_of(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

// What a streamed body's writer is asked for at a time, and how many pieces
// one connection may write before the others get their turn.
constexpr size_t kPieceSize = 64 * 1024;
constexpr int kPiecesPerTurn = 4;

struct answer {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    body_writer stream;  // set: the body is written as it is sent, `body` unused
};

outgoing serialized(answer a, bool with_body, bool http10 = false) {
    outgoing o;
    std::string& out = o.text;
    out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) + "\r\n";
    out += "Content-Type: " + a.content_type + "\r\n";
    if (!a.stream) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    else if (!http10) out += "Transfer-Encoding: chunked\r\n";
    out += "Connection: close\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (with_body && a.stream) {
        o.more = std::move(a.stream);
        o.chunked = !http10;
    } else if (with_body) {
        out += a.body;
    }
    return o;
}

answer plain(int status, std::string body) { return {status, "text/plain", std::move(body), {}, {}}; }

// The peer's address, without its port: what the per-peer bound counts.
std::string peer_of(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

struct connection {
    int fd = -1;
    std::string peer;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool answering = false;
    clock::time_point deadline;
    body_writer more;  // what is left of a streamed body once `out` is sent
    bool chunked = false;
    std::string piece;  // the streamed body's latest piece, before its framing
};

// The streamed body's next piece in `out`; the stream ends there when the
// writer has nothing left.
void write_piece(connection& c) {
    c.piece.clear();
    const bool left = c.more(c.piece);
    c.out.clear();
    c.sent = 0;
    if (!c.chunked) {
        c.out.swap(c.piece);
    } else {
        if (!c.piece.empty()) {
            char size[20];
            c.out.append(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n", c.piece.size())));
            c.out += c.piece;
            c.out += "\r\n";
        }
        if (!left) c.out += "0\r\n\r\n";
    }
    if (!left) c.more = nullptr;
}

// Percent-encoded for a query string: all but unreserved characters.
std::string query_escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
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

outgoing server::respond(const request& req) {
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) {
        answer a = plain(405, "read-only: only GET\n");
        a.headers.emplace_back("Allow", "GET, HEAD");
        return serialized(std::move(a), true);
    }
    if (!opts_.token.empty()) {
        std::optional<std::string> given = request_token(req.header("Authorization"), req.parameter("token"));
        if (!given || !token_matches(opts_.token, *given)) {
            answer a = plain(401, "a token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN\n");
            a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bwd\"");
            return serialized(std::move(a), !head);
        }
    }
    if (req.path != "/" && req.path != "/client" && req.path != "/metrics")
        return serialized(plain(404, "not found\n"), !head);
    auto v = board_.current();
    if (!v) return serialized(plain(503, "no usage yet\n"), !head);
    if (req.path == "/metrics") {
        // Written from the snapshot as the socket takes it, so that many
        // clients' metrics never stand whole in memory; the snapshot stays
        // alive for as long as the answer is sent.
        answer a{200, kMetricsContentType, {}, {}, {}};
        a.stream = [v, writer = exposition_writer(*v)](std::string& piece) mutable {
            writer.write(piece, kPieceSize);
            return !writer.done();
        };
        return serialized(std::move(a), !head, req.http10);
    }
    // A token given in the address goes on in the page's links.
    const std::string links = req.parameter("token") ? "token=" + query_escaped(*req.parameter("token")) : "";
    std::string page;
    if (req.path == "/") {
        const size_t number = size_t(std::max<long long>(1, std::atoll(req.parameter("page").value_or("1").c_str())));
        page = status_page(*v, number, links);
    } else {
        const int64_t id = std::atoll(req.parameter("id").value_or("0").c_str());
        std::optional<std::string> client;
        try {
            client = client_page(*v, id, history_, v->time, links);
        } catch (const std::exception& e) {
            // The database cannot be read now: the row without charts.
            log_(std::string("status page: ") + e.what());
            client = client_page(*v, id, nullptr, v->time, links);
        }
        if (!client) return serialized(plain(404, "no such client this period\n"), !head);
        page = std::move(*client);
    }
    answer a{200, "text/html; charset=utf-8", std::move(page), {}, {}};
    a.headers = {{"Cache-Control", "no-store"},
                 {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
                 {"X-Content-Type-Options", "nosniff"}};
    return serialized(std::move(a), !head);
}

void server::serve() {
    using namespace std::chrono_literals;
    std::list<connection> conns;
    std::map<std::string, size_t> per_peer;
    clock::time_point accept_paused_until{};

    auto close_conn = [&](std::list<connection>::iterator it) {
        ::close(it->fd);
        if (--per_peer[it->peer] == 0) per_peer.erase(it->peer);
        return conns.erase(it);
    };
    // Sends what the socket takes now, and a streamed body's next pieces
    // as it takes them, a few per turn; true when all of it is gone.
    auto send_some = [](connection& c) {
        for (int pieces = 0;; ++pieces) {
            while (c.sent < c.out.size()) {
                ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
                if (n <= 0) return true;  // the peer went away: nothing more to send
                c.sent += size_t(n);
            }
            if (!c.more) return true;
            if (pieces == kPiecesPerTurn) return false;
            write_piece(c);
        }
    };
    auto begin_answer = [&](connection& c, outgoing o) {
        c.out = std::move(o.text);
        c.more = std::move(o.more);
        c.chunked = o.chunked;
        c.answering = true;
        c.deadline = clock::now() + opts_.answer_deadline;
    };
    // All connections taken: the oldest unfinished request of the peer that
    // holds the most gives way.
    auto make_room = [&] {
        auto most = std::max_element(per_peer.begin(), per_peer.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        if (most == per_peer.end()) return;
        for (auto it = conns.begin(); it != conns.end(); ++it)
            if (it->peer == most->first && !it->answering) {
                close_conn(it);
                return;
            }
    };
    auto accept_all = [&] {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: the waiting connection would
                // wake the loop at once again, so it waits a moment.
                if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = clock::now() + 100ms;
                return;
            }
            std::string peer = peer_of(addr);
            auto held = per_peer.find(peer);
            if (held != per_peer.end() && held->second >= kMaxConnectionsPerPeer) {
                ::close(fd);
                continue;
            }
            if (conns.size() >= kMaxConnections) make_room();
            if (conns.size() >= kMaxConnections) {
                ::close(fd);
                continue;
            }
            ++per_peer[peer];
            connection c;
            c.fd = fd;
            c.peer = std::move(peer);
            c.deadline = clock::now() + opts_.request_deadline;
            conns.push_back(std::move(c));
        }
    };
    // Reads what arrived; false when the connection is done with.
    auto read_some = [&](connection& c) {
        char buf[4096];
        // A peer may close its side once the request is sent.
        bool closed = false;
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) return false;
            if (n == 0) {
                closed = true;
                break;
            }
            c.in.append(buf, size_t(n));
            if (c.in.size() > kRequestHeadLimit) break;
        }
        size_t end = head_end(c.in);
        if (end == 0 && closed) return false;
        if (end == 0 || end > kRequestHeadLimit) {
            size_t nl = c.in.find('\n');
            if ((nl == std::string::npos ? c.in.size() : nl) > kRequestLineLimit)
                begin_answer(c, serialized(plain(414, "request line too long\n"), true));
            else if (c.in.size() > kRequestHeadLimit)
                begin_answer(c, serialized(plain(431, "request head too large\n"), true));
            return true;
        }
        parsed_request p = parse_request(std::string_view(c.in).substr(0, end));
        begin_answer(c, p.ok ? respond(*p.ok) : serialized(plain(p.refusal, "bad request\n"), true));
        return true;
    };

    std::vector<pollfd> fds;
    std::vector<std::list<connection>::iterator> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        const bool accepting = clock::now() >= accept_paused_until;
        // poll ignores a negative descriptor.
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        clock::time_point soonest = accepting ? clock::time_point::max() : accept_paused_until;
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            fds.push_back({it->fd, short(it->answering ? POLLOUT : POLLIN), 0});
            polled.push_back(it);
            soonest = std::min(soonest, it->deadline);
        }
        int timeout = -1;
        if (soonest != clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - clock::now()).count();
            timeout = int(std::clamp<long long>(left, 0, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            log_(std::string("http: poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) break;
        for (size_t i = 0; i < polled.size(); ++i) {
            auto it = polled[i];
            const short ev = fds[i + 2].revents;
            if (ev == 0) continue;
            bool keep = true;
            if (!it->answering && (ev & (POLLIN | POLLHUP | POLLERR))) keep = read_some(*it);
            // An answer just begun goes out at once, as far as the socket
            // takes it; the rest when the socket can take more.
            if (keep && it->answering) keep = !send_some(*it);
            if (!keep) close_conn(it);
        }
        const auto now = clock::now();
        for (auto it = conns.begin(); it != conns.end();) it = it->deadline <= now ? close_conn(it) : std::next(it);
        if (fds[1].revents & POLLIN) accept_all();
    }
    while (!conns.empty()) close_conn(conns.begin());
}

bool server::start() {
    if (running()) return true;
    auto fail = [&](const std::string& why) {
        std::string message = "http: cannot listen on " + format_listen(opts_.listen) + ": " + why +
                              "; trying again later";
        if (message != last_error_) log_(message);
        last_error_ = message;
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(opts_.listen.port);
    if (int rc = ::getaddrinfo(opts_.listen.host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
        return fail(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(std::strerror(errno));
    // SO_REUSEADDR for a restart; never SO_REUSEPORT, which would let a
    // second daemon share the port unnoticed.
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_fd_, 128) != 0)
        return fail(std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(std::strerror(errno));
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail(std::strerror(errno));
    last_error_.clear();
    thread_ = std::thread([this] { serve(); });
    return true;
}

void server::stop() {
    if (!running()) return;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(wake_fd_);
    ::close(listen_fd_);
    wake_fd_ = listen_fd_ = -1;
}

}  // namespace bwd::http
