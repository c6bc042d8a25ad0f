#include "tools/manager/status.h"

#include <charconv>

namespace manager {
namespace {

// Reads an unsigned decimal up to the next `stop` character.
template <typename T>
bool take_number(std::string_view& s, char stop, T& out) {
    size_t end = s.find(stop);
    if (end == std::string_view::npos || end == 0) return false;
    std::string_view digits = s.substr(0, end);
    if (digits[0] == '+' || (digits[0] == '-' && !std::is_signed_v<T>)) return false;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    s.remove_prefix(end + 1);
    return true;
}

}  // namespace

std::optional<status_entry> parse_status_line(std::string_view line) {
    status_entry e;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The module prints each byte with %u, so the address is canonical.
    auto ip = parse_ipv4(line.substr(0, space));
    if (!ip) return std::nullopt;
    e.ip = *ip;
    line.remove_prefix(space + 1);
    if (line.size() < 18 || line[17] != ' ') return std::nullopt;
    auto mac = parse_mac(line.substr(0, 17));
    if (!mac) return std::nullopt;
    e.mac = *mac;
    line.remove_prefix(18);
    if (!take_number(line, ' ', e.down_bytes) || !take_number(line, ',', e.up_bytes)) return std::nullopt;
    if (line.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), e.mark);
    if (ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
    return e;
}

status_format_error::status_format_error(size_t line, const std::string& text)
    : std::runtime_error("status line " + std::to_string(line) + " is malformed: \"" + text + "\""),
      line_(line) {}

std::vector<status_entry> parse_status(std::string_view text) {
    std::vector<status_entry> out;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        auto e = parse_status_line(line);
        if (!e) throw status_format_error(number, std::string(line));
        out.push_back(*e);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

}  // namespace manager
