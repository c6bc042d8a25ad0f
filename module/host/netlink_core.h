// The netlink core of the host platform, shared by its netlink and generic
// netlink files: message buffers, the socket table with its multicast
// memberships, and the sizes the kernel derives from its page size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "module/host/host.h"
#include "module/kernel_services.h"

// A netlink message buffer, the kernel's sk_buff reduced to its linear data.
// Buffers of ks_genlmsg_new come from the slab; the kernel's own replies
// and requests do not, so that slab counts and injected failures concern
// the module's allocations only.
struct ks_msg {
    uint8_t* data;
    size_t len;  // bytes in use, from data
    size_t cap;  // tailroom ends here
    enum class origin : uint8_t { slab, heap, request } from;
};

namespace host::detail {

inline constexpr size_t kNlmsgAlignTo = 4;
constexpr size_t nlmsg_align(size_t len) { return (len + kNlmsgAlignTo - 1) & ~(kNlmsgAlignTo - 1); }
inline constexpr size_t kNlmsgHdrlen = 16;  // NLMSG_ALIGN(sizeof(struct nlmsghdr))
inline constexpr size_t kGenlHdrlen = 4;    // NLMSG_ALIGN(sizeof(struct genlmsghdr))
inline constexpr uint16_t kNlmsgMinType = 16;

// sizeof(struct skb_shared_info) after SKB_DATA_ALIGN, with 4 KiB pages:
// 320 on 64-bit targets (17 fragments of 16 bytes), 192 on 32-bit ones.
inline constexpr size_t kSkbSharedInfo = sizeof(void*) == 8 ? 320 : 192;
inline constexpr size_t kPageSize = 4096;
// NLMSG_GOODSIZE: SKB_WITH_OVERHEAD(PAGE_SIZE), 3776 on x86_64.
inline constexpr size_t kNlmsgGoodsize = kPageSize - kSkbSharedInfo;
// The socket send buffer (net.core.wmem_default); sendmsg refuses
// datagrams longer than it less 32 bytes.
inline constexpr size_t kSndbuf = 212992;
// The receive buffer a socket starts with (net.core.rmem_default), and the
// least SO_RCVBUF leaves it (SOCK_MIN_RCVBUF).
inline constexpr size_t kRcvbufDefault = 212992;
inline constexpr size_t kRcvbufMin = 2304;
// What a queued datagram costs its socket besides its buffer: the struct
// sk_buff (SKB_TRUESIZE's first term on x86_64).
inline constexpr size_t kSkbStruct = 256;

// The tailroom alloc_skb gives for `size` bytes: the kernel hands the
// whole slab object it got to the buffer.
size_t skb_tailroom_for(size_t size);

// A buffer of the kernel's own (not counted by the slab).
ks_msg* msg_alloc_heap(size_t size);
// A read-only view of a request as the sending socket passed it.
ks_msg msg_request_view(const uint8_t* data, size_t len);

// Writes an NLMSG_ERROR to the request's sender: the error, then the
// request's header, or the whole request when error is nonzero.
std::vector<uint8_t> build_ack(const uint8_t* request, uint32_t portid, int error);

// ---- sockets ------------------------------------------------------------

}  // namespace host::detail

namespace host {

struct nl_socket::state {
    uint32_t portid = 0;
    credentials opener;  // the task that opened the socket

    // Received datagrams, oldest first, each with the bytes it is charged
    // (its truesize).  Guarded by queue_mutex, as the kernel's receive
    // queue and rmem accounting are by the queue's lock and atomics.
    struct queued {
        std::vector<uint8_t> bytes;
        size_t truesize;
    };
    mutable std::mutex queue_mutex;
    std::deque<queued> queue;
    size_t rmem = 0;                        // sk_rmem_alloc
    size_t rcvbuf = detail::kRcvbufDefault; // sk_rcvbuf
    bool congested = false;                 // NETLINK_S_CONGESTED
    int err = 0;                            // sk_err: ENOBUFS after an overrun
    uint64_t drops = 0;                     // sk_drops

    // Joined multicast groups; guarded by the socket table's lock.
    std::set<uint32_t> groups;

    // A unicast from the kernel (reply, acknowledgement, dump part): always
    // queued, and charged to the socket.
    void enqueue(std::vector<uint8_t> datagram);
    // netlink_broadcast_deliver: queued while the socket's charge is within
    // its receive buffer and it is not congested; otherwise dropped, and the
    // first drop since the queue last ran empty (netlink_overrun) sets
    // ENOBUFS for the next recv.  True when queued.
    bool deliver(const uint8_t* data, size_t len, size_t truesize);
};

}  // namespace host

namespace host::detail {

// Multicast groups that sockets may join: 1 .. nl_groups().  Grows with the
// generic netlink group bitmap, in whole longs.
uint32_t nl_groups();
void nl_set_groups(uint32_t n);

// Delivers a copy of the datagram to every socket that joined `group`
// (except the one bound to `exclude_portid`, when nonzero), in network
// namespace `netns`, or in all of them when `netns` is negative.  Each copy
// is charged `truesize` bytes (0: the datagram's own buffer).  Never sleeps.
// Returns the number of sockets that queued it; *dropped, when given, tells
// whether a member had no room for it.
unsigned nl_broadcast(const uint8_t* data, size_t len, uint32_t exclude_portid, uint32_t group,
                      int netns, size_t truesize = 0, bool* dropped = nullptr);

// SKB_TRUESIZE of a buffer that can hold `size` bytes of data.
size_t skb_truesize(size_t size);

// Removes every socket's membership of the group.
void nl_clear_group(uint32_t group);

// The generic netlink kernel socket's input: handles the datagram that a
// socket sent, in the sending task's context.
void genl_rcv(nl_socket::state& sender, const uint8_t* data, size_t len);

}  // namespace host::detail
