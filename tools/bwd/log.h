// bwd's log: one line per message on standard error, prefixed with its
// syslog priority ("<4>"), which journald reads as the line's priority.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bwd {

enum class priority { err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

class logger {
public:
    virtual ~logger() = default;
    virtual void write(priority p, std::string_view message) = 0;

    void error(std::string_view m) { write(priority::err, m); }
    void warning(std::string_view m) { write(priority::warning, m); }
    void notice(std::string_view m) { write(priority::notice, m); }
    void info(std::string_view m) { write(priority::info, m); }
    void debug(std::string_view m) { write(priority::debug, m); }
};

// "<N>message\n" on a stream, one write per line; debug lines only when asked.
class stream_logger : public logger {
public:
    explicit stream_logger(std::ostream& out, bool debug = false) : out_(out), debug_(debug) {}
    void write(priority p, std::string_view message) override;

private:
    std::ostream& out_;
    bool debug_;
};

// Keeps the lines, for tests and for bwsim to print.
class memory_logger : public logger {
public:
    struct line {
        priority level;
        std::string text;
    };
    void write(priority p, std::string_view message) override { lines.push_back({p, std::string(message)}); }
    // Every line as "<N>text\n".
    std::string text() const;
    std::vector<line> lines;
};

}  // namespace bwd
