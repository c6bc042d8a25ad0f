#include "tools/offload/ruleset_monitor.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace offload {
namespace {

// A lay-out of a table is one notification per set, element batch, chain
// and rule: room for a few of them between two reads.
constexpr int kReceiveBuffer = 1 << 20;

bool about_flowtables(const nlmsghdr* h) {
    if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return false;
    switch (NFNL_MSG_TYPE(h->nlmsg_type)) {
    case NFT_MSG_NEWFLOWTABLE:
    case NFT_MSG_DELFLOWTABLE:
    case NFT_MSG_DELTABLE:
        return true;
    default:
        return false;
    }
}

class netlink_monitor : public ruleset_monitor {
public:
    explicit netlink_monitor(mnl_socket* s) : s_(s), buffer_(MNL_SOCKET_BUFFER_SIZE * 4) {}
    ~netlink_monitor() override { mnl_socket_close(s_); }

    int fd() const override { return mnl_socket_get_fd(s_); }

    bool flowtables_changed() override {
        bool changed = false;
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(s_, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // Notifications were dropped: any of them may have been one.
                if (errno == ENOBUFS) changed = true;
                return changed;
            }
            int left = int(n);
            for (auto* h = static_cast<const nlmsghdr*>(static_cast<const void*>(buffer_.data()));
                 mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left))
                changed |= about_flowtables(h);
        }
    }

private:
    mnl_socket* s_;
    std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<ruleset_monitor> open_ruleset_monitor(std::string& error) {
    mnl_socket* s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC);
    auto fail = [&](const char* what) -> std::unique_ptr<ruleset_monitor> {
        error = std::string("nftables: cannot ") + what + ": " + std::strerror(errno);
        if (s) mnl_socket_close(s);
        return nullptr;
    };
    if (!s) return fail("open a netlink socket for its notifications");
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) return fail("bind the notifications' socket");
    int group = NFNLGRP_NFTABLES;
    if (mnl_socket_setsockopt(s, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
        return fail("subscribe to the ruleset's notifications");
    int size = kReceiveBuffer;
    // Without the room, overflows are only more frequent: each is a listing.
    setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return std::make_unique<netlink_monitor>(s);
}

}  // namespace offload
