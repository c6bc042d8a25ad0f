#include "tools/names/toml_text.h"

#include <cstdio>

namespace bwd {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where a quote opens a string: after these, ignoring blanks, or at the
// start of a line.  A quote straight after a bare word (33"...) does not:
// toml++ may read on through it as part of the word.
bool opens_string_after(char c) { return c == '\n' || c == '=' || c == '[' || c == '{' || c == ',' || c == '.'; }

// Where a # opens a comment: straight after a blank, a bracket, a comma,
// an equals sign or the end of a string; straight after a bare word (1#)
// it is taken as part of the word.
bool opens_comment_after(char c) {
    return c == '\n' || is_blank(c) || c == ']' || c == '}' || c == ',' || c == '=' || c == '[' || c == '{' ||
           c == '"' || c == '\'';
}

}  // namespace

std::optional<toml_text_fault> toml_text_fault_of(std::string_view text) {
    enum class in { plain, comment, basic, literal, multiline_basic, multiline_literal };
    in state = in::plain;
    size_t line = 1;
    // The character before this one, and the last one that was not blank,
    // outside strings and comments; '\n' at the start of a line.
    char before = '\n', last_word = '\n';
    auto at = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
    auto close_string = [&](char quote) {
        state = in::plain;
        before = last_word = quote;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            // Comments and one-line strings end with their line (an open
            // one-line string is toml++'s error there).
            if (state != in::multiline_basic && state != in::multiline_literal) {
                state = in::plain;
                before = last_word = '\n';
            }
            continue;
        }
        switch (state) {
        case in::plain:
            if (c == '#' && opens_comment_after(before)) {
                state = in::comment;
            } else if ((c == '"' || c == '\'') && opens_string_after(last_word)) {
                const bool basic = c == '"';
                const bool multiline = at(i, basic ? "\"\"\"" : "'''");
                if (multiline) i += 2;
                state = basic ? (multiline ? in::multiline_basic : in::basic)
                              : (multiline ? in::multiline_literal : in::literal);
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
            } else {
                before = c;
                if (!is_blank(c)) last_word = c;
            }
            break;
        case in::comment: break;
        case in::basic:
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
            else if (c == '"') close_string('"');
            break;
        case in::literal:
            if (c == '\'') close_string('\'');
            break;
        case in::multiline_basic:
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
            else if (at(i, "\"\"\"")) i += 2, close_string('"');
            break;
        case in::multiline_literal:
            if (at(i, "'''")) i += 2, close_string('\'');
            break;
        }
    }
    return std::nullopt;
}

}  // namespace bwd
