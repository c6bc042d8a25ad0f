// A small generic netlink family for testing the platform's netlink core,
// and a user-space client that talks to it only through host::nl_socket
// with bytes built by libmnl.
#pragma once

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace genltest {

using bytes = std::vector<uint8_t>;

inline constexpr char kFamilyName[] = "genltest";
inline constexpr unsigned kFamilyVersion = 3;

enum : uint8_t {
    CMD_RECORD = 1,  // records what it saw, returns 0
    CMD_ADMIN = 2,   // the same, GENL_ADMIN_PERM
    CMD_FAIL = 3,    // records, then returns g_fail_result
};

// Attribute numbers of the test policy.
enum : uint16_t {
    A_U32 = 1,
    A_U64 = 2,
    A_STR = 3,      // NLA_NUL_STRING
    A_NEST = 4,
    A_U8 = 5,
    A_U16 = 6,
    A_SHORTSTR = 7, // NLA_NUL_STRING of at most 4 characters
    A_ANY = 8,      // no type: anything passes
    A_MIN3 = 9,     // no type, minimum length 3
    A_MAX = 9,
};

// What the handlers saw, over all calls since reset_seen().
struct seen {
    int calls = 0;
    uint8_t cmd = 0;
    uint32_t seq = 0;
    uint32_t portid = 0;
    std::map<int, bytes> attrs;  // payloads of the attributes that passed
};
seen last_seen();
void reset_seen();
extern std::atomic<int> g_fail_result;

// The family, registered by FamilyTest for each test.
extern ks_genl_family g_family;

// A socket of the calling thread's task with libmnl message helpers.
class client {
public:
    client() = default;
    host::nl_socket& sock() { return sock_; }
    uint32_t portid() const { return sock_.port_id(); }

    // A message of the given type and command; attributes appended with put.
    nlmsghdr* start(uint16_t type, uint8_t cmd, uint16_t flags);
    void put(uint16_t type, const bytes& payload);
    void put(uint16_t type, const std::string& s) { put(type, bytes(s.begin(), s.end())); }
    // The message built so far, as it goes on the wire.
    bytes message() const;

    // Sends raw bytes; returns what send returned.
    long send(const bytes& datagram);
    // The next datagram, or empty when none is queued.
    bytes recv();
    std::vector<bytes> drain();

    // Sends the message and returns the error of the NLMSG_ERROR that came
    // back (0 for an ack), or 1 when nothing came back.
    int transact(const bytes& msg);

    // CTRL_CMD_GETFAMILY by name: the family id (0 on error, with the error
    // in *err) and the groups by name.
    uint16_t resolve(const std::string& name, std::map<std::string, uint32_t>* groups = nullptr,
                     int* err = nullptr);

    uint32_t next_seq() { return ++seq_; }

private:
    host::nl_socket sock_;
    alignas(4) uint8_t buf_[8192] = {};
    uint32_t seq_ = 100;
};

// The error and the echoed request of an NLMSG_ERROR datagram.
struct ack {
    bool is_error_msg = false;
    int error = 0;
    nlmsghdr header{};
    uint32_t nlmsg_len = 0;  // of the NLMSG_ERROR message itself
    bytes echoed;            // everything after the error field
};
ack parse_ack(const bytes& datagram);

// The family registered fresh for each test on a reset platform.
class FamilyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    uint16_t family_id = 0;
};

// libmnl's iteration macros assign from void *, which C++ refuses.
template <typename F>
void each_attr_in(const void* payload, size_t len, F fn)
{
    auto* a = static_cast<const nlattr*>(payload);
    int rem = static_cast<int>(len);
    while (mnl_attr_ok(a, rem)) {
        fn(a);
        rem -= static_cast<int>(MNL_ALIGN(a->nla_len));
        a = mnl_attr_next(a);
    }
}
template <typename F>
void each_attr(const nlmsghdr* nlh, F fn)
{
    each_attr_in(mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr)),
                 nlh->nlmsg_len - MNL_NLMSG_HDRLEN - sizeof(genlmsghdr), fn);
}

// Little-endian payload helpers.
template <typename T>
bytes le(T v)
{
    bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}
inline bytes zeros(size_t n) { return bytes(n, 0); }
inline bytes text(const std::string& s, bool nul)
{
    bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}

}  // namespace genltest
