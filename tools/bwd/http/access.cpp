#include "tools/bwd/http/access.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

namespace bwd::http {

listen_address parse_listen(std::string_view text) {
    listen_address a;
    std::string_view host, port;
    if (text.starts_with("[")) {
        size_t close = text.find("]:");
        if (close == std::string_view::npos)
            throw listen_error("invalid address \"" + std::string(text) + "\": expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6;
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1)
            throw listen_error("invalid IPv6 address \"" + std::string(host) + "\" in \"" + std::string(text) + "\"");
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos)
            throw listen_error("invalid address \"" + std::string(text) +
                               "\": expected ADDRESS:PORT, such as 127.0.0.1:9790");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr v4;
        if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1)
            throw listen_error("invalid IPv4 address \"" + std::string(host) + "\" in \"" + std::string(text) +
                               "\" (an IPv6 address goes in brackets)");
    }
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
        throw listen_error("invalid port \"" + std::string(port) + "\" in \"" + std::string(text) + "\": expected 1 to 65535");
    a.host = std::string(host);
    a.port = p;
    return a;
}

std::string format_listen(const listen_address& a) {
    bool v6 = a.host.find(':') != std::string::npos;
    return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

bool is_loopback(const listen_address& a) {
    in_addr v4;
    if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, a.host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool token_matches(std::string_view expected, std::string_view given) {
    // Every byte of `expected` is looked at whatever `given` holds.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? (unsigned char)given[i] : 0;
        diff |= (unsigned char)expected[i] ^ g;
    }
    return !expected.empty() && diff == 0;
}

std::optional<std::string> request_token(std::string_view authorization,
                                         const std::optional<std::string>& parameter) {
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization.size() > kBearer.size()) {
        bool bearer = true;
        for (size_t i = 0; i < kBearer.size() && bearer; ++i)
            bearer = std::tolower((unsigned char)authorization[i]) == std::tolower((unsigned char)kBearer[i]);
        if (bearer) return std::string(authorization.substr(kBearer.size()));
    }
    return parameter;
}

}  // namespace bwd::http
