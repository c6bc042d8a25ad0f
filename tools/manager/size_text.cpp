#include "tools/manager/size_text.h"

namespace manager {

std::string exact_size(uint64_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
    if (bytes == 0 || bytes % 1024 != 0) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    int u = 0;
    bytes /= 1024;
    while (u < 2 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++u;
    }
    return std::to_string(bytes) + " " + kUnits[u];
}

}  // namespace manager
