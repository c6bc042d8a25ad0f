// Raw netlink messages into the module's family, with forwarded traffic
// between them.  Each input runs on a freshly loaded module that counts a
// LAN with rules installed, so a finding replays from its input alone.
//
// An input is a sequence of records:
//   ctl (1 byte), len (2 bytes, little-endian), len message bytes (fewer
//   at the end of the input), then 4 traffic bytes per packet (traffic.h).
// ctl bit 0: nlmsg_type becomes the family's id, resolved at load
//     bit 1: nlmsg_len becomes len
//     bits 2-4: packets forwarded after the message
//     bits 5-6: the sender: 0 and 1 a socket of the manager's own task
//               (the one that set the module up), 2 a task without
//               CAP_NET_ADMIN, 3 a task in another network namespace
//     bit 7: the clock steps 1201 s before the packets: a sweep is due
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bench/router.h"
#include "fuzz/checks.h"
#include "fuzz/input.h"
#include "fuzz/traffic.h"

namespace {

using bwfuzz::broken;

std::unique_ptr<host::nl_socket> socket_as(const host::credentials& c)
{
    host::set_credentials(c);
    auto s = std::make_unique<host::nl_socket>();
    host::set_credentials(host::credentials{});
    return s;
}

// Every reply is one well-formed message, and a request of the family from
// a sender the family must refuse is never acknowledged as done nor
// answered.  (A message without NLM_F_REQUEST is acknowledged unread, as
// the kernel does.)  A reply of the family (the pages and the state of
// commands 8, 9, 12, 16 and 18) fits in NLMSG_GOODSIZE and holds well-formed
// attributes.
void check_family_reply(const uint8_t* buf, const nlmsghdr& h, bool refused)
{
    if (refused)
        broken("a sender without the right to it got a reply of the family");
    if (h.nlmsg_len > 4096 - 320)
        broken("a reply of " + std::to_string(h.nlmsg_len) + " bytes, past NLMSG_GOODSIZE");
    uint8_t cmd = buf[NLMSG_HDRLEN];
    if (cmd != BW_NL_CMD_RECORDS && cmd != BW_NL_CMD_TAKE && cmd != BW_NL_CMD_MODULE && cmd != BW_NL_CMD_NET_LIST &&
        cmd != BW_NL_CMD_ADDRS6)
        broken("a reply with command " + std::to_string(cmd));
    // The attributes fill the message exactly: no truncated tail.
    size_t pos = NLMSG_HDRLEN + 4;
    while (pos < h.nlmsg_len) {
        uint16_t len;
        std::memcpy(&len, buf + pos, 2);
        if (len < 4 || pos + len > h.nlmsg_len)
            broken("a reply attribute of length " + std::to_string(len) + " at " + std::to_string(pos));
        pos += (len + 3u) & ~3u;
    }
}

void check_replies(host::nl_socket& s, uint16_t family, bool refused)
{
    uint8_t buf[65536];
    while (s.pending()) {
        long got = s.recv(buf, sizeof(buf));
        if (got == -ENOBUFS)
            continue;  // the socket's queue overflowed with events, not replies
        if (got < static_cast<long>(NLMSG_HDRLEN))
            broken("short reply: " + std::to_string(got) + " bytes");
        nlmsghdr h;
        std::memcpy(&h, buf, sizeof(h));
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > static_cast<uint32_t>(got))
            broken("reply length " + std::to_string(h.nlmsg_len) + " in a datagram of " +
                   std::to_string(got));
        if (h.nlmsg_type == family)
            check_family_reply(buf, h, refused);
        if (h.nlmsg_type != NLMSG_ERROR)
            continue;
        if (got < static_cast<long>(NLMSG_HDRLEN + sizeof(nlmsgerr)))
            broken("truncated error message");
        nlmsgerr err;
        std::memcpy(&err, buf + NLMSG_HDRLEN, sizeof(err));
        if (err.error > 0)
            broken("positive error " + std::to_string(err.error));
        if (refused && err.msg.nlmsg_type == family && (err.msg.nlmsg_flags & NLM_F_REQUEST) &&
            err.error == 0)
            broken("a command of the family succeeded for a sender without the right to it");
    }
}

void run(const uint8_t* data, size_t size)
{
    bwbench::load();
    {
        bwbench::session admin = bwbench::open_manager();
        // Slot and tree clients come and go with the fuzzed commands; one
        // small quota lets the traffic cross it.
        bwbench::counting_on(admin, {bwbench::lan_rule(), bwbench::address_rule("192.168.1.1", 1, 1)});
        const manager::family_info& resolved = admin.family();
        uint16_t family = resolved.id;
        std::optional<uint32_t> group = resolved.group(BW_NL_GROUP_NAME);
        host::nl_socket events;
        events.set_receive_buffer(size_t(64) << 20);  // every event of an input
        if (!group || events.add_membership(*group))
            broken("cannot join the event group");
        // The session keeps its socket to itself; the fuzzed messages of the
        // manager go out on a raw socket of the same task.
        host::nl_socket raw;
        host::credentials no_admin;
        no_admin.net_admin = false;
        host::credentials foreign;
        foreign.netns = 1;
        auto unprivileged = socket_as(no_admin);
        auto elsewhere = socket_as(foreign);

        bwfuzz::input in(data, size);
        std::vector<uint8_t> msg;
        while (!in.empty()) {
            uint8_t ctl = in.u8();
            uint16_t len = in.u16();
            size_t got = 0;
            const uint8_t* bytes = in.take(len, &got);
            msg.assign(bytes, bytes + got);
            if ((ctl & 1) && msg.size() >= 6)
                std::memcpy(msg.data() + 4, &family, 2);
            if ((ctl & 2) && msg.size() >= 4) {
                uint32_t n = len;
                std::memcpy(msg.data(), &n, 4);
            }
            int sender = ctl >> 5 & 3;
            host::nl_socket& s = sender == 2 ? *unprivileged : sender == 3 ? *elsewhere : raw;
            long sent = s.send(msg.data(), msg.size());
            if (sent != static_cast<long>(msg.size()) && sent >= 0)
                broken("short send");
            check_replies(s, family, sender >= 2);

            if (ctl & 0x80)
                host::clock_step(1201);
            for (int k = ctl >> 2 & 7; k > 0; --k)
                bwfuzz::forward_from(in);
        }
        bwfuzz::check_report();
        bwfuzz::check_events(events, family);
    }
    bwbench::unload();  // aborts when the module left anything allocated
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run(data, size);
    return 0;
}
