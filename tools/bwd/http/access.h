// Who may read the listener: on a loopback address anyone on the router
// (unless a token is set); on any other address only a request carrying
// the configured token, as "Authorization: Bearer TOKEN" or, for a
// browser, "?token=TOKEN".  There is no built-in token.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bwd::http {

struct listen_address {
    std::string host;  // an IPv4 address, or an IPv6 address without brackets
    int port = 0;
    bool operator==(const listen_address&) const = default;
};

class listen_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "ADDRESS:PORT" or "[IPV6]:PORT"; throws listen_error naming the fault.
listen_address parse_listen(std::string_view text);
std::string format_listen(const listen_address& a);

// 127.0.0.0/8 and ::1.
bool is_loopback(const listen_address& a);

// Compares in time that depends only on the lengths, so that a guesser
// learns nothing from how long a refusal takes.
bool token_matches(std::string_view expected, std::string_view given);

// The token of a request: the Bearer credentials of its Authorization
// header, else its token query parameter; none when it has neither.
std::optional<std::string> request_token(std::string_view authorization_header,
                                         const std::optional<std::string>& token_parameter);

}  // namespace bwd::http
