#include "tools/manager/quote.h"

namespace manager {

void append_escaped(std::string& out, std::string_view text, byte_form other) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += char(c);
            } else {
                out += other == byte_form::c_hex ? "\\x" : "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    }
}

std::string escaped(std::string_view text, size_t limit) {
    std::string out;
    append_escaped(out, text.substr(0, limit), byte_form::c_hex);
    if (text.size() > limit) out += "...";
    return out;
}

std::string quoted(std::string_view text, size_t limit) {
    std::string out = "\"";
    append_escaped(out, text.substr(0, limit), byte_form::c_hex);
    out += '"';
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace manager
