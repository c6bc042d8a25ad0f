// The module's status file: one line per client shown,
// "a.b.c.d xx:xx:xx:xx:xx:xx DOWN UP,MARK\n" (BW_STATUS_LINE_FORMAT) with
// MARK 1 while the client is marked over quota and 0 otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/address.h"
#include "tools/manager/line_splitter.h"
#include "tools/manager/transport.h"

namespace manager {

struct status_entry {
    ipv4 ip;
    mac_address mac;
    uint64_t down_bytes = 0;
    uint64_t up_bytes = 0;
    int mark = 0;  // 1 while marked over quota, else 0

    bool over_quota() const { return mark != 0; }
    bool operator==(const status_entry&) const = default;
};

// What a status file may hold.  The longest line the module writes has 77
// bytes; the total allows some 800,000 clients, far past what a router's
// subnet holds, and stops a wrong --proc file (/dev/zero) early.
inline constexpr line_limits kStatusLimits{128, 64u << 20};

// One line without its line feed; none when it does not have the form.
std::optional<status_entry> parse_status_line(std::string_view line);

class status_format_error : public std::runtime_error {
public:
    // `name`: the file; `line`: its number; `text`: the line as read.
    status_format_error(const std::string& name, size_t line, std::string_view text);
    size_t line() const { return line_; }

private:
    size_t line_;
};

// The whole report.  A malformed line throws status_format_error naming
// the file `name` and the line; text past kStatusLimits throws
// manager::error.
std::vector<status_entry> parse_status(std::string_view text, const std::string& name = "status file");

// Reads and parses one open of `file` as it comes, stopping at the first
// malformed line.
std::vector<status_entry> read_status(status_file& file, const std::string& name);

}  // namespace manager
