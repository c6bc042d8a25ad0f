#include "tools/manager/reset_requests.h"

#include <stdexcept>

namespace manager {

std::string reset_token(const reset_target& t) { return format_mac(t.mac) + "=" + format_ipv4(t.ip); }

std::vector<std::string> reset_writes(std::span<const reset_target> targets, size_t limit) {
    std::vector<std::string> writes;
    std::string current;
    for (const auto& t : targets) {
        std::string token = reset_token(t);
        if (token.size() > limit) throw std::length_error("reset token longer than a write");
        if (!current.empty() && current.size() + 1 + token.size() > limit) {
            writes.push_back(std::move(current));
            current.clear();
        }
        if (!current.empty()) current += ' ';
        current += token;
    }
    if (!current.empty()) writes.push_back(std::move(current));
    return writes;
}

}  // namespace manager
