// The module's records and its own state as a manager daemon reads, takes
// and restores them, and the learned IPv6 addresses (commands 8 to 12 and
// 18 of uapi/bandwidth.h): the request encoders and the reply decoders.
// session.h runs them; nothing else encodes or decodes these messages.
//
// Contract: record_state is one record exactly as the module held it when
// the page was read (for take_counters: the bytes taken and the mark before
// the clearing).  Decoders are lenient: an attribute too short for its
// payload counts as absent, unknown attributes are skipped, and a record
// container without an address is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "uapi/bandwidth.h"
#include "tools/manager/address.h"
#include "tools/manager/replies.h"
#include "tools/manager/requests.h"

namespace manager {

// A device record (address 0.0.0.0) is a device seen over IPv6 only.
enum class record_store : uint8_t { slot = BW_STORE_SLOT, tree = BW_STORE_TREE, device = BW_STORE_DEVICE };

struct record_state {
    ipv4 ip;
    mac_address mac;
    uint64_t down_bytes = 0;
    uint64_t up_bytes = 0;
    uint64_t down_limit = 0;  // bytes; 0 means no quota
    uint64_t up_limit = 0;
    int64_t last_seen = 0;    // wall-clock seconds; 0 after a reset
    uint32_t id = 0;          // 0 means none
    bool over_quota = false;
    record_store store = record_store::slot;
    uint64_t down6_bytes = 0;  // the IPv6 part of down_bytes (0 while IPv6 is not counted)
    uint64_t up6_bytes = 0;

    bool operator==(const record_state&) const = default;
};

// Usage to give back to one client after a reload.
struct restore_request {
    ipv4 ip;
    mac_address mac;
    uint64_t down_bytes = 0;
    uint64_t up_bytes = 0;
    uint64_t down6_bytes = 0;  // the IPv6 part; sent only when not 0
    uint64_t up6_bytes = 0;
};

struct module_state {
    struct subnet {
        ipv4 network;
        ipv4 mask;
        bool operator==(const subnet&) const = default;
    };
    std::optional<subnet> lan;  // none before a successful gateway command
    bool started = false;
    uint32_t rules = 0;
    uint64_t instance = 0;      // differs between any two loads of the module
    bool wire_length = false;   // aggregates counted as their segments (BW_LENGTH_WIRE)
    uint32_t ipv6_lan = 0;      // the IPv6 LAN's interface index; 0: IPv6 not counted
    uint64_t ipv6_unattributed_down = 0;  // IPv6 bytes to addresses not learned
    uint64_t ipv6_unattributed_up = 0;    // IPv6 bytes from no known device
    uint32_t ipv6_devices = 0;
};

// An IPv6 address the module learned from a device's uploads (command 18).
struct learned_address {
    ipv6 addr;
    mac_address mac;  // the device's
    ipv4 ip;          // the record its bytes go to; 0.0.0.0: the device's own record
    record_store store = record_store::device;
    uint32_t idle = 0;  // seconds since its latest upload

    bool operator==(const learned_address&) const = default;
};

// BW_NL_CMD_RECORDS, BW_NL_CMD_TAKE or BW_NL_CMD_ADDRS6 from `cursor`
// (none: the first page).
message records_request(uint16_t family, uint8_t cmd, std::optional<uint64_t> cursor);

// BW_NL_CMD_RESTORE commands holding the requests in order, as few as fit
// in messages of at most `limit` bytes.  No requests, no messages.
std::vector<message> restore_requests(uint16_t family, std::span<const restore_request> clients,
                                      size_t limit = BW_NL_MESSAGE_LIMIT);

// One reply page of command 8 or 9.
struct records_page {
    std::vector<record_state> records;
    std::optional<uint64_t> next;  // the cursor of the next page; none on the last
};
// None when the message is not a reply of the family `family_id`.
std::optional<records_page> decode_records_page(bytes_view message, uint16_t family_id);

// One reply page of command 18; an address container without its address
// or MAC is dropped.
struct addresses_page {
    std::vector<learned_address> addresses;
    std::optional<uint64_t> next;
};
std::optional<addresses_page> decode_addresses_page(bytes_view message, uint16_t family_id);

// The reply to BW_NL_CMD_NET_LIST: the networks in the module's order;
// none when the message is something else.
std::optional<std::vector<module_state::subnet>> decode_networks(bytes_view message, uint16_t family_id);

// The reply to BW_NL_CMD_MODULE; none when the message is something else.
std::optional<module_state> decode_module_state(bytes_view message, uint16_t family_id);

}  // namespace manager
