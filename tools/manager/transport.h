// How the manager reaches the module: a generic netlink socket and the
// status file.  Two platforms implement both: the running kernel
// (kernel_transport.h) and the user-space kernel (host/host_transport.h).
// The bytes are the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace manager {

// A bound NETLINK_GENERIC socket.  Failures throw manager::error.
class netlink_transport {
public:
    virtual ~netlink_transport() = default;
    virtual uint32_t port_id() const = 0;
    virtual void send(std::span<const uint8_t> message) = 0;
    // The next datagram into `buf`, its length.  The kernel's socket waits
    // for one; a socket that can tell nothing more will come (the
    // user-space kernel, where messages arrive only while a call runs)
    // returns 0 instead.
    // A socket whose queue overflowed throws error(ENOBUFS) once, before
    // the datagrams that were queued when it overflowed.
    virtual size_t receive(std::span<uint8_t> buf) = 0;
    // The next datagram if one is queued now, else 0; never waits.  A
    // transport that cannot tell returns 0.
    virtual size_t receive_queued(std::span<uint8_t>) { return 0; }
    virtual void join_group(uint32_t group) = 0;
    // The socket's file descriptor, for poll(2); -1 where there is none
    // (the user-space kernel, where nothing arrives between calls).
    virtual int descriptor() const { return -1; }
};

// The module's status file.  Failures throw manager::error.
class status_file {
public:
    virtual ~status_file() = default;
    // The whole report of one open.
    virtual std::string read() = 0;
    // The report of one open, handed to `piece` as it is read, so that a
    // reader can stop early by throwing from `piece`.  By default the whole
    // report in one piece.
    virtual void read_pieces(const std::function<void(std::string_view)>& piece) { piece(read()); }
    // One open for writing, then one write(2) per element.
    virtual void write(std::span<const std::string> writes) = 0;
};

}  // namespace manager
