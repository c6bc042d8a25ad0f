// One HTTP/1.x request head as the listener reads it: the request line and
// the headers, up to the blank line.  The listener serves GET and HEAD
// only, so it never reads a body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bwd::http {

// The longest request line and the longest head the listener reads; past
// them it answers 414 and 431.
inline constexpr size_t kRequestLineLimit = 4096;
inline constexpr size_t kRequestHeadLimit = 8192;

struct request {
    std::string method;
    bool http10 = false;  // HTTP/1.0, which knows no chunked answer
    std::string path;  // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent

    // The first header of that name (in any case), or "".
    std::string header(std::string_view name) const;
    // The first query parameter of that name.
    std::optional<std::string> parameter(std::string_view name) const;
};

// Where a head ends: the index just past its blank line, or 0 while it is
// incomplete.
size_t head_end(std::string_view received);

// The request of a complete head, or the status of the refusal (400 for a
// malformed head, 414 for a request line past kRequestLineLimit).
struct parsed_request {
    std::optional<request> ok;
    int refusal = 0;
};
parsed_request parse_request(std::string_view head);

// %XX decoded, and '+' as a space where `plus_is_space` (query strings);
// none when an escape is malformed.
std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space);

}  // namespace bwd::http
