#include "tools/manager/kernel_transport.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/manager/size_text.h"
#include "tools/manager/status.h"

namespace manager {
namespace {

std::string os_error(const std::string& what, int code) { return what + ": " + std::strerror(code); }

class mnl_transport : public netlink_transport {
public:
    explicit mnl_transport(std::optional<size_t> receive_buffer) {
        nl_ = mnl_socket_open(NETLINK_GENERIC);
        if (!nl_) throw error(errno, os_error("cannot open a generic netlink socket", errno));
        if (receive_buffer) {
            int size = int(std::min<size_t>(*receive_buffer, INT32_MAX / 2));
            if (::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0) {
                int e = errno;
                mnl_socket_close(nl_);
                throw error(e, os_error("cannot set the socket's receive buffer", e));
            }
        }
        if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
            int e = errno;
            mnl_socket_close(nl_);
            throw error(e, os_error("cannot bind the netlink socket", e));
        }
    }
    ~mnl_transport() override { mnl_socket_close(nl_); }

    uint32_t port_id() const override { return mnl_socket_get_portid(nl_); }

    void send(std::span<const uint8_t> m) override {
        if (mnl_socket_sendto(nl_, m.data(), m.size()) < 0)
            throw error(errno, os_error("netlink send", errno));
    }

    size_t receive(std::span<uint8_t> buf) override {
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
            if (n >= 0) return size_t(n);
            if (errno == EINTR) continue;
            throw error(errno, os_error("netlink receive", errno));
        }
    }

    size_t receive_queued(std::span<uint8_t> buf) override {
        for (;;) {
            ssize_t n = ::recv(mnl_socket_get_fd(nl_), buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 0) return size_t(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            throw error(errno, os_error("netlink receive", errno));
        }
    }

    int descriptor() const override { return mnl_socket_get_fd(nl_); }

    void join_group(uint32_t group) override {
        int g = int(group);
        if (mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &g, sizeof g) < 0)
            throw error(errno, os_error("cannot join the event group", errno));
    }

private:
    mnl_socket* nl_ = nullptr;
};

class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class proc_status : public status_file {
public:
    explicit proc_status(std::string path) : path_(std::move(path)), shown_(escaped(path_, kQuotedPath)) {}

    std::string read() override {
        std::string text;
        read_pieces([&](std::string_view piece) {
            if (piece.size() > kStatusLimits.total_bytes - text.size())
                throw error(EFBIG, shown_ + ": more than " + exact_size(kStatusLimits.total_bytes) +
                                       ": not the module's status file");
            text += piece;
        });
        return text;
    }

    void read_pieces(const std::function<void(std::string_view)>& piece) override {
        fd_guard fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throw open_error(errno, false);
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
            throw error(EISDIR, shown_ + ": is a directory, not the module's status file");
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw error(errno, os_error(shown_, errno));
            if (n == 0) return;
            piece(std::string_view(buf, size_t(n)));
        }
    }

    void write(std::span<const std::string> writes) override {
        fd_guard fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) throw open_error(errno, true);
        for (const auto& w : writes) {
            ssize_t n = ::write(fd.get(), w.data(), w.size());
            if (n < 0) throw error(errno, os_error(shown_, errno));
            if (size_t(n) != w.size())
                throw error(EIO, shown_ + ": short write (" + std::to_string(n) + " of " +
                                     std::to_string(w.size()) + " bytes)");
        }
    }

private:
    error open_error(int code, bool writing) const {
        const std::string& name = shown_;
        // Only the module's own file tells that the module is missing.
        if (code == ENOENT && path_ == kDefaultStatusPath)
            return error(code, name + ": no such file: the bandwidth module is not loaded");
        if (code == ENOENT) return error(code, name + ": no such file");
        if (code == EACCES && writing) return error(code, name + ": permission denied: writing needs root");
        return error(code, os_error(name, code));
    }

    std::string path_;
    std::string shown_;  // path_ as messages show it
};

}  // namespace

std::unique_ptr<netlink_transport> open_kernel_netlink(std::optional<size_t> receive_buffer) {
    return std::make_unique<mnl_transport>(receive_buffer);
}

std::unique_ptr<status_file> open_kernel_status(const std::string& path) {
    return std::make_unique<proc_status>(path);
}

}  // namespace manager
