// A conversation with the module over one netlink transport: resolves the
// family and its event group by name, sends commands and waits for their
// acknowledgements, and hands out events once subscribed.
//
// Contract for a daemon: every call either completes or throws
// manager::error (the kernel's refusal, with its errno).  The kernel drops
// multicasts to a socket whose receive queue is full and reports it once
// with ENOBUFS; next_event() then first returns the events that were queued
// before the loss and throws events_lost where the gap lies, and goes on
// with later events after that.  A daemon that listens keeps one session
// for events and another for commands, so that a flood of events never
// stands between a command and its acknowledgement.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tools/manager/address.h"
#include "tools/manager/events.h"
#include "tools/manager/records.h"
#include "tools/manager/replies.h"
#include "tools/manager/requests.h"
#include "tools/manager/rule.h"
#include "tools/manager/transport.h"

namespace manager {

class session {
public:
    explicit session(std::unique_ptr<netlink_transport> transport);

    // Looked up on first use; error ENOENT "module not loaded" when the
    // family is not registered.
    const family_info& family();

    void set_gateway(const ipv4& network, const ipv4& mask);
    // One more LAN network beside the others (BW_NL_CMD_NET_ADD); one of
    // them removed, its clients' records kept (BW_NL_CMD_NET_DEL).
    void add_network(const ipv4& network, const ipv4& mask);
    void remove_network(const ipv4& network, const ipv4& mask);
    // The LAN networks in the order the module tests them (BW_NL_CMD_NET_LIST).
    std::vector<module_state::subnet> networks();
    // Every rule, in as few client commands as fit; one acknowledgement each.
    void add_rules(std::span<const rule> rules);
    void start();
    void stop();
    void reset_counters();

    // Every record, slots then tree, page by page (BW_NL_CMD_RECORDS).
    std::vector<record_state> records();
    // Reads and zeroes every record's counters and clears every mark
    // (BW_NL_CMD_TAKE): what each record had, page by page.  A record
    // created during the walk behind its position is taken by the next call.
    std::vector<record_state> take_counters();
    // The same, handing each page to `on_page` as it arrives, so that a
    // failure on a later page loses none of the pages taken before it.
    void take_counters(const std::function<void(const std::vector<record_state>&)>& on_page);
    // Gives the clients back their usage (BW_NL_CMD_RESTORE), in as few
    // commands as fit.  A refusal names the command that failed; the
    // clients of the earlier commands are restored.
    void restore(std::span<const restore_request> clients);
    void restore(const restore_request& client) { restore(std::span(&client, 1)); }
    // Every IPv6 address the module has learned and not yet forgotten, page
    // by page (BW_NL_CMD_ADDRS6); none while IPv6 is not counted.  Error
    // EOPNOTSUPP from a module without the command.
    std::vector<learned_address> ipv6_addresses();
    // Gives every record the quotas of the rules installed now (BW_NL_CMD_REAPPLY).
    void reapply_rules();
    // The module's own state (BW_NL_CMD_MODULE).
    module_state state();
    // Counts an aggregated packet (GRO/GSO) as the segments it stands for,
    // as the wire carries them, or as one packet (BW_NL_CMD_LENGTH).
    void set_wire_length(bool wire);
    // Counts IPv6 per device, the LAN being the interface of that index, or
    // stops counting it (0) (BW_NL_CMD_IPV6).
    void set_ipv6_lan(uint32_t lan_ifindex);

    // Joins "bwevents"; events then queue on this session's socket.
    void subscribe();
    // The next event; none when the transport has nothing more to give.
    // Throws events_lost, once per overflow, where events went missing.
    std::optional<event> next_event();
    // The same without waiting: none when no event is queued now.  For an
    // event loop that polls descriptor().
    std::optional<event> poll_event();
    // The socket's file descriptor for poll(2), or -1 (see transport.h).
    int descriptor() const { return transport_->descriptor(); }

private:
    using reply_handler = std::function<void(bytes_view)>;
    // Sends one request and reads until its acknowledgement; other replies
    // to it go to `on_reply`.  A refusal throws manager::error.
    void transact(message m, const reply_handler& on_reply = {});
    // The next datagram into buf_, 0 when none will come.  An overflow
    // reported by the transport is recorded in events_ and read past.
    size_t receive(bool wait = true);
    std::optional<event> pop_event(bool wait);
    void keep_event(bytes_view part);
    void walk_records(uint8_t cmd, const std::function<void(const std::vector<record_state>&)>& on_page);
    // Sends `cmd` from the first cursor on until a page carries none;
    // `read_page` takes each reply and says whether it was the page, and
    // with which next cursor.
    using page_reader = std::function<bool(bytes_view, std::optional<uint64_t>& next)>;
    void walk_pages(uint8_t cmd, const char* what, const page_reader& read_page);
    // Sends the commands in order, each acknowledged; a failure of one of
    // several names it ("`what` 2 of 3") and, past the first, says that
    // `earlier` holds.
    void send_all(std::vector<message> messages, const char* what, const char* earlier);

    std::unique_ptr<netlink_transport> transport_;
    std::optional<family_info> family_;
    uint32_t seq_ = 0;
    std::vector<uint8_t> buf_;
    // Datagrams drained after an overflow, to be read before the socket again.
    std::deque<std::vector<uint8_t>> backlog_;
    std::deque<std::optional<event>> events_;  // none: events were lost here
};

}  // namespace manager
