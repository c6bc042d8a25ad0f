#include "tools/names/toml_text.h"

#include <cstdio>
#include <utility>

namespace bwd {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where a quote opens a string: after these, ignoring blanks, or at the
// start of a line.  A quote straight after a bare word (33"...) does not:
// toml++ reads on through it as part of the word.
bool opens_string_after(char c) { return c == '\n' || c == '=' || c == '[' || c == '{' || c == ',' || c == '.'; }

// The code points on which toml++ 3.3.0's test for horizontal whitespace
// reaches __builtin_unreachable (its table's blocks 0, 11 and 63 of 1018
// code points from U+00A0, less the three spaces it names).  The test runs
// wherever toml++ may look for a blank: in every bare word, and in strings
// after a line-ending backslash.
bool breaks_whitespace_test(char32_t c) {
    if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
    const auto block = (c - 0xA0) / 0x3FA;
    return block == 0 || block == 11 || block == 63;
}

// The code point of the UTF-8 sequence at text[i], and its length; none
// for a malformed one.
std::optional<std::pair<char32_t, size_t>> decode(std::string_view text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    char32_t c = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80) return std::nullopt;
        c = c << 6 | (t & 0x3F);
    }
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair{c, n};
}

std::string code_point_name(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", unsigned(c));
    return text;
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
        if (static_cast<unsigned char>(c) >= 0x80) {
            auto cp = decode(text, i);
            if (!cp) return toml_text_fault{line, "a byte that is not UTF-8"};
            if (state == in::plain)
                return toml_text_fault{line, "character " + code_point_name(cp->first) +
                                                 " beyond ASCII outside a string or a comment; a key that "
                                                 "holds one must be quoted"};
            if (state != in::comment && breaks_whitespace_test(cp->first))
                return toml_text_fault{line, "character " + code_point_name(cp->first) +
                                                 " in a string, which the TOML library cannot read safely; "
                                                 "write it as an escape (\\u" +
                                                 code_point_name(cp->first).substr(2) + ") in a \"string\""};
            i += cp->second - 1;
            continue;
        }
        switch (state) {
        case in::plain:
            // A comment only after a blank or at the start of a line, where
            // no bare word can run on into it.
            if (c == '#' && (before == '\n' || is_blank(before))) {
                state = in::comment;
            } else if ((c == '"' || c == '\'') && opens_string_after(last_word)) {
                const bool basic = c == '"';
                const bool multiline = at(i, basic ? "\"\"\"" : "'''");
                if (multiline) i += 2;
                state = basic ? (multiline ? in::multiline_basic : in::basic)
                              : (multiline ? in::multiline_literal : in::literal);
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
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n' &&
                static_cast<unsigned char>(text[i + 1]) < 0x80)
                ++i;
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
