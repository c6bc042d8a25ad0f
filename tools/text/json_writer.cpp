#include "tools/text/json_writer.h"

#include <cmath>
#include <cstdio>

namespace bwctl {

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // Bytes outside printable ASCII (the kernel sends arbitrary
                // text) become code points, so the output stays valid UTF-8.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

void json_writer::newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(stack_.size() * 2, ' ');
}

void json_writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    if (!stack_.back().empty) out_ += ',';
    stack_.back().empty = false;
    newline();
}

void json_writer::open(char c, bool array) {
    before_value();
    out_ += c;
    stack_.push_back({array});
}

void json_writer::close(char c) {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += c;
}

json_writer& json_writer::begin_object() { open('{', false); return *this; }
json_writer& json_writer::end_object() { close('}'); return *this; }
json_writer& json_writer::begin_array() { open('[', true); return *this; }
json_writer& json_writer::end_array() { close(']'); return *this; }

json_writer& json_writer::key(std::string_view k) {
    before_value();
    out_ += json_quote(k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

json_writer& json_writer::string(std::string_view s) {
    before_value();
    out_ += json_quote(s);
    return *this;
}

json_writer& json_writer::number(uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

json_writer& json_writer::number(int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

json_writer& json_writer::fixed(double v, int places) {
    before_value();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, std::isfinite(v) ? v : 0.0);
    out_ += buf;
    return *this;
}

json_writer& json_writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

}  // namespace bwctl
