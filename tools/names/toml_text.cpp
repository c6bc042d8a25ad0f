#include "tools/names/toml_text.h"

#include <cstdio>

namespace bwd {

std::optional<toml_text_fault> toml_text_fault_of(std::string_view text) {
    enum class in { plain, comment, basic, literal, multiline_basic, multiline_literal };
    in state = in::plain;
    size_t line = 1;
    auto at = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            // Comments and one-line strings end with their line (an open
            // one-line string is toml++'s error there).
            if (state != in::multiline_basic && state != in::multiline_literal) state = in::plain;
            continue;
        }
        switch (state) {
        case in::plain:
            if (c == '#') {
                state = in::comment;
            } else if (c == '"') {
                state = at(i, "\"\"\"") ? (i += 2, in::multiline_basic) : in::basic;
            } else if (c == '\'') {
                state = at(i, "'''") ? (i += 2, in::multiline_literal) : in::literal;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                std::string bytes;
                for (size_t j = i; j < text.size() && j < i + 4 && static_cast<unsigned char>(text[j]) >= 0x80; ++j) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[j]));
                    bytes += hex;
                }
                return toml_text_fault{line, "character " + bytes +
                                                 " beyond ASCII outside a string or a comment; a key that "
                                                 "holds one must be quoted"};
            }
            break;
        case in::comment: break;
        case in::basic:
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
            else if (c == '"') state = in::plain;
            break;
        case in::literal:
            if (c == '\'') state = in::plain;
            break;
        case in::multiline_basic:
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
            else if (at(i, "\"\"\"")) i += 2, state = in::plain;
            break;
        case in::multiline_literal:
            if (at(i, "'''")) i += 2, state = in::plain;
            break;
        }
    }
    return std::nullopt;
}

}  // namespace bwd
