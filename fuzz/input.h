// Reading a fuzzer's input front to back: every read succeeds, past the end
// with zeros, so a target never has to reject an input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bwfuzz {

class input {
public:
    input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }

    uint8_t u8() { return empty() ? 0 : *p_++; }
    uint16_t u16()  // little-endian
    {
        uint16_t lo = u8();
        return static_cast<uint16_t>(lo | u8() << 8);
    }
    // Up to n bytes; fewer at the end of the input.
    const uint8_t* take(size_t n, size_t* got)
    {
        *got = n < left() ? n : left();
        const uint8_t* at = p_;
        p_ += *got;
        return at;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace bwfuzz
