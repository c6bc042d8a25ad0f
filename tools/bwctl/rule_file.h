// Rule files for "rule load": one rule per line in the words of "rule add".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/line_splitter.h"
#include "tools/manager/rule.h"

namespace bwctl {

// A rule line is short; the total holds some 300,000 rules, more than the
// module's linear rule walk at record creation is meant for.
inline constexpr manager::line_limits kRuleFileLimits{4096, 16u << 20};

struct file_rule {
    manager::rule rule;
    size_t line = 0;
    std::vector<std::string> notes;  // as parse_rule gives them
};

// The rules of a file, parsed as its lines come.  `name` is how messages
// call the file.  A bad line throws usage_error "NAME:LINE: what is wrong"
// as soon as it has been fed; a line or file past kRuleFileLimits throws
// manager::error.
class rule_file_reader {
public:
    explicit rule_file_reader(std::string name);
    void feed(std::string_view piece);
    std::vector<file_rule> finish();

private:
    std::string name_;
    std::vector<file_rule> rules_;
    manager::line_splitter lines_;
};

// Whitespace-separated words of one line, up to a # that starts a comment.
std::vector<std::string> split_words(std::string_view line);

}  // namespace bwctl
