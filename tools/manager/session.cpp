#include "tools/manager/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "tools/manager/error.h"
#include "uapi/bandwidth.h"

namespace manager {

// Room for an error reply that quotes a whole request, and for several events.
static constexpr size_t kReceiveBuffer = 64 * 1024;
// receive(): no datagram, the place of a loss was recorded in events_.
static constexpr size_t kGapRecorded = SIZE_MAX;

session::session(std::unique_ptr<netlink_transport> transport)
    : transport_(std::move(transport)), seq_(1), buf_(kReceiveBuffer) {}

size_t session::receive(bool wait) {
    for (;;) {
        if (!backlog_.empty()) {
            std::vector<uint8_t> d = std::move(backlog_.front());
            backlog_.pop_front();
            if (d.empty()) {
                // Every datagram before the loss has been handed out.
                events_.push_back(std::nullopt);
                return kGapRecorded;
            }
            std::copy(d.begin(), d.end(), buf_.begin());
            return d.size();
        }
        try {
            return wait ? transport_->receive(buf_) : transport_->receive_queued(buf_);
        } catch (const error& e) {
            if (e.code() != ENOBUFS) throw;
            // What is still queued came before the loss; the gap follows it.
            for (;;) {
                size_t n = 0;
                try {
                    n = transport_->receive_queued(buf_);
                } catch (const error& again) {
                    if (again.code() != ENOBUFS) throw;
                    continue;
                }
                if (n == 0) break;
                backlog_.emplace_back(buf_.begin(), buf_.begin() + long(n));
            }
            backlog_.emplace_back();
        }
    }
}

void session::keep_event(bytes_view part) {
    if (auto ev = decode_event(part, family_->id)) events_.push_back(*ev);
}

void session::transact(message m, const reply_handler& on_reply) {
    const uint32_t seq = ++seq_;
    stamp(m, seq, transport_->port_id());
    transport_->send(m);
    for (;;) {
        size_t n = receive();
        if (n == kGapRecorded) continue;
        if (n == 0) throw error(ETIMEDOUT, "no answer from the kernel");
        for (bytes_view part : split_messages(bytes_view(buf_.data(), n))) {
            if (auto a = decode_ack(part)) {
                if (a->seq != seq) continue;
                if (a->error == 0) return;
                throw error(-a->error, describe_kernel_error(-a->error));
            }
            if (message_seq(part) == seq) {
                if (on_reply) on_reply(part);
            } else if (family_) {
                // An event that arrived while waiting: keep it.
                keep_event(part);
            }
        }
    }
}

const family_info& session::family() {
    if (family_) return *family_;
    std::optional<family_info> found;
    try {
        transact(family_request(BW_NL_FAMILY_NAME), [&](bytes_view reply) {
            if (auto f = decode_family(reply)) found = *f;
        });
    } catch (const error& e) {
        if (e.code() == ENOENT)
            throw error(ENOENT, std::string("module not loaded (no generic netlink family \"") +
                                    BW_NL_FAMILY_NAME + "\")");
        throw;
    }
    if (!found) throw error(EPROTO, "the generic netlink controller gave no family id");
    family_ = std::move(found);
    return *family_;
}

void session::set_gateway(const ipv4& network, const ipv4& mask) {
    try {
        transact(gateway_request(family().id, network, mask));
    } catch (const error& e) {
        // The module answers -1 when it cannot allocate the subnet entry,
        // which reaches us as EPERM.
        if (e.code() == EPERM)
            throw error(EPERM, std::string(e.what()) + " (or the module is out of memory)");
        throw;
    }
}

void session::add_network(const ipv4& network, const ipv4& mask) {
    const std::string net = format_subnet({network, mask});
    try {
        transact(network_request(family().id, BW_NL_CMD_NET_ADD, network, mask));
    } catch (const error& e) {
        if (e.code() == EEXIST) throw error(EEXIST, net + " overlaps a network the module counts");
        if (e.code() == ENOSPC)
            throw error(ENOSPC, "the module counts " + std::to_string(BW_NET_MAX) + " networks already");
        if (e.code() == EOPNOTSUPP) throw error(EOPNOTSUPP, "this module counts one network only");
        throw;
    }
}

void session::remove_network(const ipv4& network, const ipv4& mask) {
    const std::string net = format_subnet({network, mask});
    try {
        transact(network_request(family().id, BW_NL_CMD_NET_DEL, network, mask));
    } catch (const error& e) {
        // The family is there, so ENOENT is the network's.
        if (e.code() == ENOENT) throw error(ENOENT, "the module counts no network " + net);
        if (e.code() == EOPNOTSUPP) throw error(EOPNOTSUPP, "this module counts one network only");
        throw;
    }
}

std::vector<module_state::subnet> session::networks() {
    const uint16_t id = family().id;
    std::optional<std::vector<module_state::subnet>> found;
    transact(plain_request(id, BW_NL_CMD_NET_LIST), [&](bytes_view reply) {
        if (!found) found = decode_networks(reply, id);
    });
    if (!found) throw error(EPROTO, "the module answered without its networks");
    return *found;
}

void session::add_rules(std::span<const rule> rules) {
    send_all(client_requests(family().id, rules), "client command", "the rules of the earlier commands are installed");
}

void session::send_all(std::vector<message> messages, const char* what, const char* earlier) {
    for (size_t i = 0; i < messages.size(); ++i) {
        try {
            transact(std::move(messages[i]));
        } catch (const error& e) {
            if (messages.size() == 1) throw;
            std::string message = std::string(what) + " " + std::to_string(i + 1) + " of " +
                                  std::to_string(messages.size()) + ": " + e.what();
            if (i > 0) message += std::string("; ") + earlier;
            throw error(e.code(), message);
        }
    }
}

void session::start() { transact(plain_request(family().id, BW_NL_CMD_START)); }
void session::stop() { transact(plain_request(family().id, BW_NL_CMD_STOP)); }
void session::reset_counters() { transact(plain_request(family().id, BW_NL_CMD_RESET)); }

void session::subscribe() {
    auto group = family().group(BW_NL_GROUP_NAME);
    if (!group)
        throw error(ENOENT, std::string("the family has no multicast group \"") + BW_NL_GROUP_NAME + "\"");
    transport_->join_group(*group);
}

std::optional<event> session::next_event() { return pop_event(true); }

std::optional<event> session::poll_event() { return pop_event(false); }

std::optional<event> session::pop_event(bool wait) {
    family();
    while (events_.empty()) {
        size_t n = receive(wait);
        if (n == kGapRecorded) break;
        if (n == 0) return std::nullopt;
        for (bytes_view part : split_messages(bytes_view(buf_.data(), n))) keep_event(part);
    }
    std::optional<event> ev = events_.front();
    events_.pop_front();
    if (!ev) throw events_lost();
    return ev;
}

void session::walk_pages(uint8_t cmd, const char* what, const page_reader& read_page) {
    const uint16_t id = family().id;
    std::optional<uint64_t> cursor;
    do {
        bool got = false;
        std::optional<uint64_t> next;
        transact(records_request(id, cmd, cursor), [&](bytes_view reply) {
            if (!got) got = read_page(reply, next);
        });
        if (!got) throw error(EPROTO, std::string("the module answered a ") + what + " request without " + what);
        if (next && cursor && *next <= *cursor)
            throw error(EPROTO, std::string("the module's ") + what + " cursor went backwards");
        cursor = next;
    } while (cursor);
}

void session::walk_records(uint8_t cmd,
                           const std::function<void(const std::vector<record_state>&)>& on_page) {
    const uint16_t id = family().id;
    walk_pages(cmd, "records", [&](bytes_view reply, std::optional<uint64_t>& next) {
        std::optional<records_page> page = decode_records_page(reply, id);
        if (!page) return false;
        next = page->next;
        on_page(page->records);
        return true;
    });
}

std::vector<learned_address> session::ipv6_addresses() {
    const uint16_t id = family().id;
    std::vector<learned_address> all;
    walk_pages(BW_NL_CMD_ADDRS6, "addresses", [&](bytes_view reply, std::optional<uint64_t>& next) {
        std::optional<addresses_page> page = decode_addresses_page(reply, id);
        if (!page) return false;
        next = page->next;
        all.insert(all.end(), page->addresses.begin(), page->addresses.end());
        return true;
    });
    return all;
}

std::vector<record_state> session::records() {
    std::vector<record_state> all;
    walk_records(BW_NL_CMD_RECORDS, [&](const std::vector<record_state>& page) {
        all.insert(all.end(), page.begin(), page.end());
    });
    return all;
}

std::vector<record_state> session::take_counters() {
    std::vector<record_state> all;
    take_counters([&](const std::vector<record_state>& page) { all.insert(all.end(), page.begin(), page.end()); });
    return all;
}

void session::take_counters(const std::function<void(const std::vector<record_state>&)>& on_page) {
    walk_records(BW_NL_CMD_TAKE, on_page);
}

void session::restore(std::span<const restore_request> clients) {
    send_all(restore_requests(family().id, clients), "restore command",
             "the clients of the earlier commands are restored");
}

void session::set_wire_length(bool wire) { transact(length_request(family().id, wire)); }

void session::set_ipv6_lan(uint32_t lan_ifindex) { transact(ipv6_request(family().id, lan_ifindex)); }

void session::reapply_rules() { transact(plain_request(family().id, BW_NL_CMD_REAPPLY)); }

module_state session::state() {
    const uint16_t id = family().id;
    std::optional<module_state> found;
    transact(plain_request(id, BW_NL_CMD_MODULE), [&](bytes_view reply) {
        if (!found) found = decode_module_state(reply, id);
    });
    if (!found) throw error(EPROTO, "the module answered without its state");
    return *found;
}

}  // namespace manager
