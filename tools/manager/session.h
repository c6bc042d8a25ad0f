// A conversation with the module over one netlink transport: resolves the
// family and its event group by name, sends commands and waits for their
// acknowledgements, and hands out events once subscribed.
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
    // Every rule, in as few client commands as fit; one acknowledgement each.
    void add_rules(std::span<const rule> rules);
    void start();
    void stop();
    void reset_counters();

    // Joins "bwevents"; events then queue on this session's socket.
    void subscribe();
    // The next event; none when the transport has nothing more to give.
    std::optional<event> next_event();

private:
    using reply_handler = std::function<void(bytes_view)>;
    // Sends one request and reads until its acknowledgement; other replies
    // to it go to `on_reply`.  A refusal throws manager::error.
    void transact(message m, const reply_handler& on_reply = {});
    size_t receive();

    std::unique_ptr<netlink_transport> transport_;
    std::optional<family_info> family_;
    uint32_t seq_ = 0;
    std::vector<uint8_t> buf_;
    std::deque<event> events_;
};

}  // namespace manager
