// A small JSON emitter: values are written in order, commas and (when
// pretty) line breaks and indentation are placed by the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bwctl {

class json_writer {
public:
    explicit json_writer(bool pretty = false) : pretty_(pretty) {}

    json_writer& begin_object();
    json_writer& end_object();
    json_writer& begin_array();
    json_writer& end_array();
    json_writer& key(std::string_view k);
    json_writer& string(std::string_view s);
    json_writer& number(uint64_t n);
    json_writer& number(int64_t n);
    json_writer& boolean(bool b);
    // A finite number with `places` decimals.
    json_writer& fixed(double v, int places);

    // key(k) followed by the value.
    template <typename T>
    json_writer& field(std::string_view k, const T& v);

    const std::string& text() const { return out_; }

private:
    void before_value();
    void open(char c, bool array);
    void close(char c);
    void newline();

    struct level {
        bool array;
        bool empty = true;
    };
    bool pretty_;
    bool after_key_ = false;
    std::vector<level> stack_;
    std::string out_;
};

// The JSON string literal of s, quotes included.
std::string json_quote(std::string_view s);

template <typename T>
json_writer& json_writer::field(std::string_view k, const T& v) {
    key(k);
    if constexpr (std::is_same_v<T, bool>)
        return boolean(v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return number(int64_t(v));
    else if constexpr (std::is_integral_v<T>)
        return number(uint64_t(v));
    else
        return string(v);
}

}  // namespace bwctl
