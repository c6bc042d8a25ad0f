// Text from files and the kernel, made safe to show in a message: a byte
// outside printable ASCII would reach the admin's terminal as a control
// sequence, and a token of a megabyte would bury the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manager {

// How many bytes of a token a message shows before it cuts the rest.
inline constexpr size_t kQuotedPrefix = 80;
// File names are shown whole, up to the longest path the system takes.
inline constexpr size_t kQuotedPath = 4096;

// How a byte outside printable ASCII is written: \xHH as C writes it, or
// \u00HH as JSON does (which keeps the output valid UTF-8).
enum class byte_form { c_hex, json };

// Appends `text` with \\, \" and \n \r \t backslash-escaped and every
// other byte outside 0x20..0x7e in `other`'s form.
void append_escaped(std::string& out, std::string_view text, byte_form other);

// `text` with \\, \" and \n \r \t as C writes them and every other byte
// outside 0x20..0x7e as \xHH; after `limit` bytes of `text` the rest is
// left out and "..." follows.
std::string escaped(std::string_view text, size_t limit = kQuotedPrefix);

// escaped(text) between double quotes; a cut shows as "prefix"...
std::string quoted(std::string_view text, size_t limit = kQuotedPrefix);

}  // namespace manager
