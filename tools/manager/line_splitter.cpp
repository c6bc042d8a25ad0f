#include "tools/manager/line_splitter.h"

#include <cerrno>

#include "tools/manager/error.h"
#include "tools/manager/size_text.h"

namespace manager {

line_splitter::line_splitter(std::string name, line_limits limits, line_handler on_line)
    : name_(std::move(name)), limits_(limits), on_line_(std::move(on_line)) {}

void line_splitter::too_long() const {
    throw error(EFBIG, name_ + ":" + std::to_string(number_ + 1) + ": line longer than " +
                           exact_size(limits_.line_bytes));
}

void line_splitter::feed(std::string_view piece) {
    if (piece.size() > limits_.total_bytes - total_)
        throw error(EFBIG, name_ + ": more than " + exact_size(limits_.total_bytes) + " (at line " +
                               std::to_string(number_ + 1) + ")");
    total_ += piece.size();
    while (!piece.empty()) {
        size_t nl = piece.find('\n');
        std::string_view part = piece.substr(0, nl);
        if (partial_.size() + part.size() > limits_.line_bytes) too_long();
        if (nl == std::string_view::npos) {
            partial_ += part;
            return;
        }
        piece.remove_prefix(nl + 1);
        ++number_;
        if (partial_.empty()) {
            on_line_(part, number_);
        } else {
            partial_ += part;
            std::string line = std::move(partial_);
            partial_.clear();
            on_line_(line, number_);
        }
    }
}

void line_splitter::finish() {
    if (partial_.empty()) return;
    ++number_;
    std::string line = std::move(partial_);
    partial_.clear();
    on_line_(line, number_);
}

}  // namespace manager
