// The files of assets/, built into the binary (embed.cmake writes their
// bytes into a generated source), so that the daemon serves nothing from
// the file system and nothing from elsewhere.
#pragma once

#include <string_view>

namespace bwd::http {

// The file's contents; empty for a name not embedded.
std::string_view asset(std::string_view name);

}  // namespace bwd::http
