// A manager process for benchmarks and fuzzers: a platform netlink socket
// that resolves the family "bandwidth" through the controller and sends it
// commands, as the manager tools do on a real router.  No test framework:
// failures come back as error numbers for the caller to judge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/host/host.h"

namespace bwbench {

using bytes = std::vector<uint8_t>;

// One quota rule as the client command carries it.
struct rule {
    int type;                   // BW_MATCH_TYPE_*
    std::string ip_start, ip_end;  // dotted quads; empty: left out
    std::string mac;            // "xx:xx:xx:xx:xx:xx"; empty: left out
    uint64_t up_kib = 0, down_kib = 0;  // 0: left out
};

class manager {
public:
    manager();  // resolves the family; family_id() is 0 when it is not registered
    uint16_t family_id() const { return family_; }
    uint32_t group_id() const { return group_; }

    // Request bytes of the family with NLM_F_REQUEST | NLM_F_ACK.
    bytes gateway_request(const std::string& cidr);
    bytes rules_request(const std::vector<rule>& rules);
    bytes bare_request(uint8_t cmd);

    // Sends the bytes and returns the ack's error (0 on success), 1 when no
    // ack came, or the send's own negative error.
    int send(const bytes& msg);
    // Reads and drops every queued reply.
    void drain();

    int gateway(const std::string& cidr) { return send(gateway_request(cidr)); }
    int rules(const std::vector<rule>& rs) { return send(rules_request(rs)); }
    int start();

    host::nl_socket& socket() { return sock_; }

private:
    bytes finish(uint8_t cmd, const bytes& attrs);

    host::nl_socket sock_;
    uint16_t family_ = 0;
    uint32_t group_ = 0;
    uint32_t seq_ = 1;
};

}  // namespace bwbench
