// One POST over plain HTTP/1.1, as the webhook notifier sends its notices:
// the request with its body and Connection: close, then the answer's
// status; the rest of the answer is not read.  No TLS: bwd carries no TLS
// library, and its configuration takes http:// URLs only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bwd::http {

struct http_url {
    std::string authority;  // host[:port] as written, for the Host header
    std::string host;       // a name or an address (an IPv6 one without its brackets)
    std::string port;       // "80" unless the URL names one
    std::string target;     // the path with its query; "/" when the URL has none
};

// None unless `url` is http://HOST[:PORT][/...], with a host, a port of
// digits when one is given, and no space or control character.
std::optional<http_url> parse_http_url(std::string_view url);

struct post_outcome {
    int status = 0;     // the answer's status; 0 when there was none
    std::string error;  // why there was none
};

// Resolving the host aside, the whole exchange takes at most `timeout`.
post_outcome post(const http_url& url, std::string_view content_type, std::string_view body,
                  std::chrono::milliseconds timeout);

}  // namespace bwd::http
