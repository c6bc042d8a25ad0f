#include "tools/manager/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/manager/error.h"

namespace manager {

daemon_lock::daemon_lock(const std::string& path) {
    // Run by hand, the directory the service's unit makes may be missing.
    if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw error(errno, path + ": " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw error(e == EWOULDBLOCK ? EAGAIN : e,
                    e == EWOULDBLOCK ? "another bwd is running (it holds " + path + ")"
                                     : path + ": " + std::strerror(e));
    }
}

daemon_lock::~daemon_lock() {
    if (fd_ >= 0) ::close(fd_);
}

bool daemon_running(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace manager
