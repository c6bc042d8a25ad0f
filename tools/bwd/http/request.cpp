#include "tools/bwd/http/request.h"

#include <algorithm>
#include <cctype>

namespace bwd::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The lines of a head, without their CR LF (or bare LF).
std::vector<std::string_view> lines_of(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::string request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return "";
}

std::optional<std::string> request::parameter(std::string_view name) const {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

size_t head_end(std::string_view received) {
    for (size_t i = 0; i < received.size(); ++i) {
        if (received[i] != '\n') continue;
        if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
        if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
    }
    return 0;
}

std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return out;
}

parsed_request parse_request(std::string_view head) {
    std::vector<std::string_view> lines = lines_of(head);
    // A blank line or two before the request line is allowed.
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    if (lines.empty()) return {std::nullopt, 400};
    const std::string_view line = lines.front();
    if (line.size() > kRequestLineLimit) return {std::nullopt, 414};
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return {std::nullopt, 400};
    request r;
    r.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), is_token_char)) return {std::nullopt, 400};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return {std::nullopt, 400};
    r.http10 = version == "HTTP/1.0";
    if (target.empty() || target.front() != '/') return {std::nullopt, 400};
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {std::nullopt, 400};
    size_t q = target.find('?');
    auto path = percent_decoded(target.substr(0, q), false);
    if (!path) return {std::nullopt, 400};
    r.path = *path;
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        while (!query.empty()) {
            size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            size_t eq = pair.find('=');
            auto k = percent_decoded(pair.substr(0, eq), true);
            auto v = percent_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
            if (!k || !v) return {std::nullopt, 400};
            if (!k->empty()) r.query.emplace_back(std::move(*k), std::move(*v));
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view h = lines[i];
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return {std::nullopt, 400};
        std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return {std::nullopt, 400};
        r.headers.emplace_back(std::string(name), std::string(trimmed(h.substr(colon + 1))));
    }
    return {std::move(r), 0};
}

}  // namespace bwd::http
