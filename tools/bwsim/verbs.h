// bwsim's own scenario verbs, beside the bwctl command lines: they play
// the network, the clock and the administrator's shell.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "tools/text/printers.h"

namespace bwsim {

class simulated_daemon;

struct verb_context {
    bwctl::output_style style;
    std::ostream& out;
    std::string base_dir;  // relative capture names are read from here
    simulated_daemon* daemon = nullptr;
};

// words: the line's words after the verb; rest: the line's raw text after
// the verb and one blank, for verbs that take text as it stands.
// Mistakes throw bwctl::usage_error, failures manager::error.
using verb_handler = void (*)(const verb_context& ctx, std::span<const std::string> words,
                              std::string_view rest);

// None when `name` is no verb of bwsim's (the line is then a bwctl line).
verb_handler find_verb(std::string_view name);

}  // namespace bwsim
