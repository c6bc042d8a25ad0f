// bwd's log: one line per message on standard error.  Into the journal each
// line starts with its syslog priority ("<4>"), which journald reads as the
// line's priority; elsewhere (a terminal, a file) errors and warnings say
// so in words ("error: ...", "warning: ...").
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

// Whether standard error is a stream into the journal: systemd names the
// stream's device and inode in JOURNAL_STREAM ("DEV:INO"), and a program
// whose standard error was redirected elsewhere must not be fooled by the
// variable it inherited.
bool stderr_is_journal();

// One write per line on a stream; debug lines only when asked.
// "<N>message\n" for the journal, "error: message\n" and so on otherwise.
class stream_logger : public logger {
public:
    explicit stream_logger(std::ostream& out, bool debug = false, bool journal = false)
        : out_(out), debug_(debug), journal_(journal) {}
    void write(priority p, std::string_view message) override;

private:
    std::ostream& out_;
    bool debug_;
    bool journal_;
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
