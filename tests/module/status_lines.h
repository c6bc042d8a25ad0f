// The status report parsed back into its lines.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace bwtest {

struct status_line {
    std::string ip, mac;
    uint64_t down = 0, up = 0;
    int mark = 0;
};

inline std::vector<status_line> parse_status(const std::string& text)
{
    std::vector<status_line> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        status_line l;
        std::istringstream f(line);
        std::string counts;
        f >> l.ip >> l.mac >> l.down >> counts;
        // "<up>,<mark>"
        auto comma = counts.find(',');
        l.up = std::stoull(counts.substr(0, comma));
        l.mark = std::stoi(counts.substr(comma + 1));
        out.push_back(l);
    }
    return out;
}

inline const status_line* find_line(const std::vector<status_line>& lines, const std::string& ip)
{
    for (const auto& l : lines)
        if (l.ip == ip)
            return &l;
    return nullptr;
}

}  // namespace bwtest
