// Rule files for "rule load": one rule per line in the words of "rule add".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/rule.h"

namespace bwctl {

// `name` is how messages call the file.  A bad line throws usage_error
// "NAME:LINE: what is wrong".
std::vector<manager::rule> parse_rule_file(std::string_view text, const std::string& name);

// Whitespace-separated words of one line, up to a # that starts a comment.
std::vector<std::string> split_words(std::string_view line);

}  // namespace bwctl
