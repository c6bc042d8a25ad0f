// A check of TOML text before it reaches toml++.  TOML allows characters
// beyond ASCII only inside strings and comments; toml++ 3.3.0 reaches
// undefined behaviour on some of them wherever it tests for a blank (a
// bare key such as é = 1, and a word or string that holds one).  Text that
// passes is UTF-8 with only ASCII outside strings and comments and none of
// those characters outside comments; read strictly: a quote opens a
// string, and a # a comment, only where no bare word can run on into it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bwd {

// The bound on bwd.toml (a file of 4 MiB holds tens of thousands of rules).
inline constexpr size_t kConfigFileLimit = 4u << 20;

struct toml_text_fault {
    size_t line = 0;  // from 1
    std::string what;
};

// The first fault of the text, if any.
std::optional<toml_text_fault> toml_text_fault_of(std::string_view text);

}  // namespace bwd
