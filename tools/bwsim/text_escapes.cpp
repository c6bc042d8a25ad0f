#include "tools/bwsim/text_escapes.h"

#include "tools/text/arguments.h"
#include "tools/manager/quote.h"

namespace bwsim {

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_escapes(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) throw bwctl::usage_error("a backslash ends the text");
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw bwctl::usage_error("\\x needs two hex digits");
            out += char(hi << 4 | lo);
            i += 2;
            break;
        }
        default:
            throw bwctl::usage_error("unknown escape \\" + manager::escaped(text.substr(i, 1)));
        }
    }
    return out;
}

}  // namespace bwsim
