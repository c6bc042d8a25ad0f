#include "tools/manager/host/host_transport.h"

#include <cerrno>
#include <cstring>

#include "module/host/host.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"

namespace manager {
namespace {

std::string os_error(const std::string& what, long code) {
    return what + ": " + std::strerror(int(code));
}

class host_netlink : public netlink_transport {
public:
    explicit host_netlink(std::optional<size_t> receive_buffer) {
        if (receive_buffer) socket_.set_receive_buffer(*receive_buffer);
    }

    uint32_t port_id() const override { return socket_.port_id(); }

    void send(std::span<const uint8_t> m) override {
        long rc = socket_.send(m.data(), m.size());
        if (rc < 0) throw error(int(-rc), os_error("netlink send", -rc));
    }

    // Messages are queued by the time a call into the kernel returns, so an
    // empty queue means nothing more is coming.
    size_t receive(std::span<uint8_t> buf) override {
        long rc = socket_.recv(buf.data(), buf.size());
        if (rc == -EAGAIN) return 0;
        if (rc < 0) throw error(int(-rc), os_error("netlink receive", -rc));
        return size_t(rc);
    }

    size_t receive_queued(std::span<uint8_t> buf) override { return receive(buf); }

    void join_group(uint32_t group) override {
        int rc = socket_.add_membership(group);
        if (rc < 0) throw error(-rc, os_error("cannot join the event group", -rc));
    }

private:
    host::nl_socket socket_;
};

class host_status : public status_file {
public:
    explicit host_status(std::string name) : name_(std::move(name)) {}

    std::string read() override { return open(host::access::read)->read_all(); }

    void read_pieces(const std::function<void(std::string_view)>& piece) override {
        auto f = open(host::access::read);
        char buf[4096];
        for (;;) {
            long n = f->read(buf, sizeof buf);
            if (n < 0) throw error(int(-n), os_error(name_, -n));
            if (n == 0) return;
            piece(std::string_view(buf, size_t(n)));
        }
    }

    void write(std::span<const std::string> writes) override {
        auto f = open(host::access::write);
        for (const auto& w : writes) {
            long n = f->write(w);
            if (n < 0) throw error(int(-n), os_error(name_, -n));
            if (size_t(n) != w.size())
                throw error(EIO, name_ + ": short write (" + std::to_string(n) + " of " +
                                     std::to_string(w.size()) + " bytes)");
        }
    }

private:
    std::unique_ptr<host::proc_file> open(host::access mode) {
        std::unique_ptr<host::proc_file> f;
        int rc = host::proc_open(name_, mode, &f);
        if (rc == -ENOENT && name_ == kHostStatusName)
            throw error(ENOENT, name_ + ": no such file: the bandwidth module is not loaded");
        if (rc == -ENOENT) throw error(ENOENT, escaped(name_, kQuotedPath) + ": no such file");
        if (rc == -EACCES) throw error(EACCES, name_ + ": permission denied: writing needs root");
        if (rc < 0) throw error(-rc, os_error(name_, -rc));
        return f;
    }

    std::string name_;
};

}  // namespace

std::unique_ptr<netlink_transport> open_host_netlink(std::optional<size_t> receive_buffer) {
    return std::make_unique<host_netlink>(receive_buffer);
}

std::unique_ptr<status_file> open_host_status(const std::string& name) {
    return std::make_unique<host_status>(name);
}

}  // namespace manager
