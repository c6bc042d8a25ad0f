#include "tools/manager/status.h"

#include <charconv>

#include "tools/manager/quote.h"

namespace manager {
namespace {

// Reads an unsigned decimal up to the next `stop` character.
bool take_number(std::string_view& s, char stop, uint64_t& out) {
    size_t end = s.find(stop);
    if (end == std::string_view::npos || end == 0) return false;
    std::string_view digits = s.substr(0, end);
    if (digits[0] < '0' || digits[0] > '9') return false;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    s.remove_prefix(end + 1);
    return true;
}

// Collects the entries of a report as its lines come.
class status_parser {
public:
    explicit status_parser(const std::string& name)
        : name_(name), lines_(name, kStatusLimits, [this](std::string_view line, size_t number) {
              auto e = parse_status_line(line);
              if (!e) throw status_format_error(name_, number, line);
              entries_.push_back(*e);
          }) {}

    void feed(std::string_view piece) { lines_.feed(piece); }
    std::vector<status_entry> finish() {
        lines_.finish();
        return std::move(entries_);
    }

private:
    std::string name_;
    std::vector<status_entry> entries_;
    line_splitter lines_;
};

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
    // The module holds the mark as a flag: anything but 0 or 1 is not its report.
    if (line != "0" && line != "1") return std::nullopt;
    e.mark = line[0] - '0';
    return e;
}

status_format_error::status_format_error(const std::string& name, size_t line, std::string_view text)
    : std::runtime_error(name + ":" + std::to_string(line) + ": malformed status line " + quoted(text) +
                         ": expected \"ADDRESS MAC DOWN UP,MARK\" with a MARK of 0 or 1"),
      line_(line) {}

std::vector<status_entry> parse_status(std::string_view text, const std::string& name) {
    status_parser p(name);
    p.feed(text);
    return p.finish();
}

std::vector<status_entry> read_status(status_file& file, const std::string& name) {
    status_parser p(name);
    file.read_pieces([&](std::string_view piece) { p.feed(piece); });
    return p.finish();
}

}  // namespace manager
