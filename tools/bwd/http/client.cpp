#include "tools/bwd/http/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace bwd::http {
namespace {

using clock = std::chrono::steady_clock;

struct socket_fd {
    int fd = -1;
    ~socket_fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Until `fd` is ready for `events`; false once the deadline has passed.
bool wait_for(int fd, short events, clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 60000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A socket connected to one of the host's addresses, tried in turn, or -1
// with `error` set.
int connect_to(const http_url& url, clock::time_point deadline, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve " + url.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = "cannot connect to " + url.authority + ": " + std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (!wait_for(fd, POLLOUT, deadline)) {
                ::close(fd);
                error = "no connection to " + url.authority + " in time";
                return -1;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) return fd;
        error = "cannot connect to " + url.authority + ": " + std::strerror(errno);
        ::close(fd);
    }
    return -1;
}

}  // namespace

std::optional<http_url> parse_http_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    url.remove_prefix(scheme.size());
    url = url.substr(0, url.find('#'));  // a fragment is the reader's, never sent
    const size_t end = std::min(url.find('/'), url.find('?'));
    http_url u;
    u.authority = std::string(url.substr(0, end));
    const std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
    u.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    std::string_view authority = u.authority, host = authority, port;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in the URL
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return std::nullopt;
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!port.empty() && (!is_digits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
                          std::stoi(std::string(port)) > 65535))
        return std::nullopt;
    u.host = std::string(host);
    u.port = port.empty() ? "80" : std::string(port);
    return u;
}

post_outcome post(const http_url& url, std::string_view content_type, std::string_view body,
                  std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    post_outcome out;
    socket_fd s{connect_to(url, deadline, out.error)};
    if (s.fd < 0) return out;
    std::string request = "POST " + url.target + " HTTP/1.1\r\nHost: " + url.authority +
                          "\r\nContent-Type: " + std::string(content_type) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    const std::string late = "no answer from " + url.authority + " within " + std::to_string(timeout.count()) + " ms";
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(s.fd, POLLOUT, deadline)) return {0, late};
        } else if (n < 0 && errno != EINTR) {
            return {0, "cannot send to " + url.authority + ": " + std::strerror(errno)};
        }
    }
    // Only the status line is read: "HTTP/1.1 204 No Content".
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < 1024) {
        char buf[512];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(s.fd, POLLIN, deadline)) return {0, late};
        } else if (errno != EINTR) {
            return {0, "cannot read from " + url.authority + ": " + std::strerror(errno)};
        }
    }
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.") || answer[8] != ' ' ||
        !is_digits(std::string_view(answer).substr(9, 3)))
        return {0, "no HTTP answer from " + url.authority};
    return {std::stoi(answer.substr(9, 3)), ""};
}

}  // namespace bwd::http
