#include "tools/manager/error.h"

#include <cerrno>
#include <cstring>

namespace manager {

std::string describe_kernel_error(int code) {
    switch (code) {
    case EPERM:
        return "permission denied: needs CAP_NET_ADMIN";
    case ENOENT:
        return "module not loaded";
    case EOPNOTSUPP:
        return "operation not supported by the module";
    case EINVAL:
        return "invalid argument: the module refused the request";
    case ERANGE:
        return "attribute out of range: the module refused the request";
    case ENOMEM:
        return "out of memory in the kernel";
    default:
        return std::strerror(code);
    }
}

}  // namespace manager
