// Sizes as messages state them.
#pragma once

#include <cstdint>
#include <string>

namespace manager {

// In the largest of bytes, KiB, MiB, GiB that holds `bytes` exactly:
// "1 MiB", "4096 bytes", "1500 bytes".
std::string exact_size(uint64_t bytes);

}  // namespace manager
