#include "tools/bwd/log.h"

namespace bwd {

static std::string prefixed(priority p, std::string_view message) {
    std::string line = "<" + std::to_string(int(p)) + ">";
    // A message never spans lines: journald would start a new entry.
    for (char c : message) line += c == '\n' ? ' ' : c;
    return line + '\n';
}

void stream_logger::write(priority p, std::string_view message) {
    if (p == priority::debug && !debug_) return;
    out_ << prefixed(p, message);
    out_.flush();
}

std::string memory_logger::text() const {
    std::string out;
    for (const auto& l : lines) out += prefixed(l.level, l.text);
    return out;
}

}  // namespace bwd
