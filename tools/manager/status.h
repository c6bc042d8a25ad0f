// The module's status file: one line per client shown,
// "a.b.c.d xx:xx:xx:xx:xx:xx DOWN UP,MARK\n".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/address.h"

namespace manager {

struct status_entry {
    ipv4 ip;
    mac_address mac;
    uint64_t down_bytes = 0;
    uint64_t up_bytes = 0;
    int mark = 0;  // 1 while marked over quota

    bool over_quota() const { return mark != 0; }
    bool operator==(const status_entry&) const = default;
};

// One line without its line feed; none when it does not have the form.
std::optional<status_entry> parse_status_line(std::string_view line);

class status_format_error : public std::runtime_error {
public:
    status_format_error(size_t line, const std::string& text);
    size_t line() const { return line_; }

private:
    size_t line_;
};

// The whole file.  A malformed line throws status_format_error naming it.
std::vector<status_entry> parse_status(std::string_view text);

}  // namespace manager
