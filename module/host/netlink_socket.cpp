// NETLINK_GENERIC sockets of user tasks: port ids bound as autobind binds
// them, datagram queues, multicast memberships, and broadcast delivery.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "module/host/internal.h"
#include "module/host/netlink_core.h"

namespace host {
namespace detail {
namespace {

// nl_table_lock: a reader/writer spin lock in the kernel; broadcast reads,
// binding, release and membership changes write.
struct socket_table {
    std::shared_mutex lock;
    std::map<std::pair<int, uint32_t>, nl_socket::state*> bound;  // (netns, portid)
    int32_t rover = -4097;
};

socket_table& sockets()
{
    static socket_table t;
    return t;
}

std::atomic<uint32_t> g_groups{64};

// netlink_autobind: the process id first, then negative ids from -4097 down.
uint32_t autobind(socket_table& t, int netns)
{
    auto portid = static_cast<uint32_t>(::getpid());
    while (t.bound.count({netns, portid})) {
        portid = static_cast<uint32_t>(t.rover--);
        if (t.rover > -4097)
            t.rover = -4097;
    }
    return portid;
}

}  // namespace

uint32_t nl_groups() { return g_groups.load(std::memory_order_acquire); }

void nl_set_groups(uint32_t n)
{
    std::unique_lock<std::shared_mutex> guard(sockets().lock);
    g_groups.store(n, std::memory_order_release);
}

unsigned nl_broadcast(const uint8_t* data, size_t len, uint32_t exclude_portid, uint32_t group,
                      int netns, size_t truesize, bool* dropped)
{
    if (truesize == 0)
        truesize = skb_truesize(len);
    socket_table& t = sockets();
    std::shared_lock<std::shared_mutex> guard(t.lock);
    unsigned reached = 0;
    for (auto& [key, s] : t.bound) {
        if (netns >= 0 && key.first != netns)
            continue;
        if (exclude_portid && s->portid == exclude_portid)
            continue;
        if (!s->groups.count(group))
            continue;
        if (s->deliver(data, len, truesize))
            ++reached;
        else if (dropped)
            *dropped = true;
    }
    return reached;
}

void nl_clear_group(uint32_t group)
{
    socket_table& t = sockets();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    for (auto& entry : t.bound)
        entry.second->groups.erase(group);
}

size_t skb_truesize(size_t size) { return kSkbStruct + skb_tailroom_for(size) + kSkbSharedInfo; }

}  // namespace detail

void nl_socket::state::enqueue(std::vector<uint8_t> datagram)
{
    size_t truesize = detail::skb_truesize(datagram.size());
    std::lock_guard<std::mutex> guard(queue_mutex);
    rmem += truesize;
    queue.push_back({std::move(datagram), truesize});
}

bool nl_socket::state::deliver(const uint8_t* data, size_t len, size_t truesize)
{
    std::lock_guard<std::mutex> guard(queue_mutex);
    if (rmem > rcvbuf || congested) {
        if (!congested) {
            congested = true;
            err = ENOBUFS;
        }
        ++drops;
        return false;
    }
    rmem += truesize;
    queue.push_back({std::vector<uint8_t>(data, data + len), truesize});
    return true;
}

nl_socket::nl_socket() : s_(std::make_shared<state>())
{
    detail::might_sleep("socket");
    s_->opener = detail::current_task();
    auto& t = detail::sockets();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    s_->portid = detail::autobind(t, s_->opener.netns);
    t.bound[{s_->opener.netns, s_->portid}] = s_.get();
}

nl_socket::~nl_socket()
{
    auto& t = detail::sockets();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    t.bound.erase({s_->opener.netns, s_->portid});
}

uint32_t nl_socket::port_id() const { return s_->portid; }

long nl_socket::send(const void* buf, size_t len)
{
    detail::might_sleep("sendmsg");
    if (len > detail::kSndbuf - 32)
        return -KS_EMSGSIZE;
    // The kernel works on its own copy of the datagram.
    std::vector<uint8_t> skb(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    detail::genl_rcv(*s_, skb.data(), skb.size());
    return static_cast<long>(len);
}

long nl_socket::recv(void* buf, size_t len)
{
    std::vector<uint8_t> datagram;
    {
        std::lock_guard<std::mutex> guard(s_->queue_mutex);
        // sock_error: a pending error is reported, and cleared, before any
        // queued datagram.
        if (int e = s_->err) {
            s_->err = 0;
            return -e;
        }
        if (s_->queue.empty())
            return -EAGAIN;
        datagram = std::move(s_->queue.front().bytes);
        s_->rmem -= s_->queue.front().truesize;
        s_->queue.pop_front();
        // netlink_rcv_wake: a drained queue takes multicasts again.
        if (s_->queue.empty())
            s_->congested = false;
    }
    // A datagram socket: what does not fit the buffer is lost.
    size_t copied = std::min(len, datagram.size());
    if (copied)
        std::memcpy(buf, datagram.data(), copied);
    return static_cast<long>(copied);
}

void nl_socket::set_receive_buffer(size_t bytes)
{
    std::lock_guard<std::mutex> guard(s_->queue_mutex);
    s_->rcvbuf = std::max(bytes * 2, detail::kRcvbufMin);
}

size_t nl_socket::receive_buffer() const
{
    std::lock_guard<std::mutex> guard(s_->queue_mutex);
    return s_->rcvbuf;
}

uint64_t nl_socket::drops() const
{
    std::lock_guard<std::mutex> guard(s_->queue_mutex);
    return s_->drops;
}

size_t nl_socket::pending() const
{
    std::lock_guard<std::mutex> guard(s_->queue_mutex);
    return s_->queue.size();
}

int nl_socket::add_membership(uint32_t group)
{
    // Any group number the family table could hand out may be joined,
    // whether or not a family holds it now.
    auto& t = detail::sockets();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    if (group == 0 || group - 1 >= detail::g_groups.load(std::memory_order_relaxed))
        return -KS_EINVAL;
    s_->groups.insert(group);
    return 0;
}

int nl_socket::drop_membership(uint32_t group)
{
    auto& t = detail::sockets();
    std::unique_lock<std::shared_mutex> guard(t.lock);
    if (group == 0 || group - 1 >= detail::g_groups.load(std::memory_order_relaxed))
        return -KS_EINVAL;
    s_->groups.erase(group);
    return 0;
}

}  // namespace host
