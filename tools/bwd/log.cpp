#include "tools/bwd/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bwd {

static std::string one_line(std::string line, std::string_view message) {
    // A message never spans lines: journald would start a new entry.
    for (char c : message) line += c == '\n' ? ' ' : c;
    return line + '\n';
}

static std::string prefixed(priority p, std::string_view message) {
    return one_line("<" + std::to_string(int(p)) + ">", message);
}

static std::string worded(priority p, std::string_view message) {
    switch (p) {
    case priority::err: return one_line("error: ", message);
    case priority::warning: return one_line("warning: ", message);
    case priority::debug: return one_line("debug: ", message);
    default: return one_line("", message);
    }
}

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

void stream_logger::write(priority p, std::string_view message) {
    if (p == priority::debug && !debug_) return;
    out_ << (journal_ ? prefixed(p, message) : worded(p, message));
    out_.flush();
}

std::string memory_logger::text() const {
    std::string out;
    for (const auto& l : lines) out += prefixed(l.level, l.text);
    return out;
}

}  // namespace bwd
