#include "tools/manager/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace manager {
namespace {

const char* kind_of(mode_t m) {
    if (S_ISDIR(m)) return "a directory";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    return "not a regular file";
}

class fd_closer {
public:
    explicit fd_closer(int fd) : fd_(fd) {}
    ~fd_closer() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_closer(const fd_closer&) = delete;
    fd_closer& operator=(const fd_closer&) = delete;

private:
    int fd_;
};

}  // namespace

void require_regular_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw file_error(path + ": cannot open: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw file_error(path + ": " + kind_of(st.st_mode) + ", not a regular file");
}

std::string read_regular_file(const std::string& path, size_t limit) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw file_error(path + ": cannot open: " + std::strerror(errno));
    fd_closer closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw file_error(path + ": cannot read: " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw file_error(path + ": " + kind_of(st.st_mode) + ", not a regular file");
    const std::string too_large = path + ": larger than " + std::to_string(limit) + " bytes";
    if (uint64_t(st.st_size) > limit) throw file_error(too_large);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) throw file_error(path + ": cannot read: " + std::strerror(errno));
        if (n == 0) return text;
        // The file may grow while it is read.
        if (text.size() + size_t(n) > limit) throw file_error(too_large);
        text.append(buf, size_t(n));
    }
}

}  // namespace manager
