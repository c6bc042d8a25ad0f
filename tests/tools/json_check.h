// Whether text is valid JSON, as Python's json module reads it.
#pragma once

#include <string>

namespace json_check {

// whole: the text is one JSON value; otherwise every non-empty line is one.
bool valid_json_lines(const std::string& text, bool whole = false);

}  // namespace json_check
