// Text that arrives in pieces (read(2) on a file, a pipe or the proc file),
// handed out a line at a time as soon as each line is complete, so that a
// reader can stop at the first bad line without waiting for the end.  Both
// a line and the whole input are held to a limit: /dev/zero or a binary
// file must end in an error, not in gigabytes of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace manager {

struct line_limits {
    size_t line_bytes;    // the most bytes of one line, its line feed not counted
    uint64_t total_bytes; // the most bytes of the whole input
};

class line_splitter {
public:
    // `number` counts from 1.  `on_line` may throw to stop the reading.
    using line_handler = std::function<void(std::string_view line, size_t number)>;

    // `name` is how messages call the input.
    line_splitter(std::string name, line_limits limits, line_handler on_line);

    // Hands every line that `piece` completes to the handler.  A line or
    // the input past its limit throws manager::error (EFBIG) "NAME:LINE: ...".
    void feed(std::string_view piece);
    // The end of the input: a last line without a line feed is handed out.
    void finish();

    // Lines handed out so far.
    size_t lines() const { return number_; }

private:
    [[noreturn]] void too_long() const;

    std::string name_;
    line_limits limits_;
    line_handler on_line_;
    std::string partial_;  // the line read so far, without its line feed
    uint64_t total_ = 0;
    size_t number_ = 0;
};

}  // namespace manager
