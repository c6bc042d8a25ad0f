// A check of TOML text before it reaches toml++.  TOML allows characters
// beyond ASCII only inside strings and comments; elsewhere toml++ 3.3.0
// reaches undefined behaviour on some of them (a bare key such as é = 1).
// Text that passes has only ASCII outside strings and comments, read
// strictly: a quote opens a string, and a # a comment, only where TOML
// allows one to stand, for toml++ may read a bad word on past them.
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

// The first byte beyond ASCII outside a string or a comment, if any.
std::optional<toml_text_fault> toml_text_fault_of(std::string_view text);

}  // namespace bwd
