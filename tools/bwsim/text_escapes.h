// Backslash escapes in the TEXT of a scenario's write line, so that line
// feeds, tabs and any byte can be written: \n \t \r \\ \0 \xHH.
#pragma once

#include <string>
#include <string_view>

namespace bwsim {

// Throws bwctl::usage_error for an unknown or incomplete escape.
std::string decode_escapes(std::string_view text);

}  // namespace bwsim
