// A router and a manager around the module on the user-space kernel: the
// module is loaded for each test, packets go through the forward chain,
// commands through a netlink socket, and the status file is read and written
// as a user process would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uapi/bandwidth.h"
#include "module/host/host.h"
#include "module/kernel_services.h"

namespace bwtest {

// Raw netlink message bytes.
using bytes = std::vector<uint8_t>;

// One generic netlink attribute to put, possibly nested.
struct attr {
    uint16_t type;
    bytes payload;
    std::vector<attr> nested;  // when not empty, payload is ignored
};

attr u8_attr(uint16_t type, uint8_t v);
attr u32_attr(uint16_t type, uint32_t v);
attr u64_attr(uint16_t type, uint64_t v);
attr ip_attr(uint16_t type, const std::string& dotted);
attr str_attr(uint16_t type, const std::string& s);  // with its NUL
attr raw_attr(uint16_t type, bytes payload);
attr nest_attr(uint16_t type, std::vector<attr> inner);

// One rule container's attributes.
struct rule {
    int type = 0;                  // BW_MATCH_*; 0 leaves the attribute out
    std::string ip_start, ip_end;  // empty: left out
    std::string mac;               // empty: left out
    int64_t up_kib = -1, down_kib = -1;  // -1: left out
};
attr rule_container(const rule& r);

// An event as it arrived at a listener of "bwevents".
struct event {
    int cmd;
    bytes raw;
    std::string ip;   // empty when absent
    int64_t id = -1;  // -1 when absent
    std::string mac;  // empty when absent
};

// A manager process: a netlink socket of the calling thread's task.
class manager {
public:
    manager();
    uint16_t family_id() const { return family_; }
    uint32_t group_id() const { return group_; }
    // A request of the family with NLM_F_REQUEST | NLM_F_ACK (plus extra
    // flags); returns the error of the ack (0 on success).
    int command(uint8_t cmd, const std::vector<attr>& attrs = {}, uint16_t extra_flags = 0);
    // The raw request as it would be sent.
    bytes build(uint8_t cmd, const std::vector<attr>& attrs, uint16_t flags, uint16_t type);
    // Sends raw bytes and returns the error of the reply (0: ack), or 1 when
    // no reply came.
    int send_raw(const bytes& msg);

    int gateway(const std::string& cidr);
    // A command that carries one network in BW_NL_ATTR_GW: the gateway or
    // a network command.
    int network(uint8_t cmd, const std::string& cidr);
    int start() { return command(BW_NL_CMD_START); }
    int reset() { return command(BW_NL_CMD_RESET); }
    int stop() { return command(BW_NL_CMD_STOP); }
    int rules(const std::vector<rule>& rs);

    host::nl_socket& socket() { return sock_; }

private:
    host::nl_socket sock_;
    uint16_t family_ = 0;
    uint32_t group_ = 0;
    uint32_t seq_ = 1;
};

// A listener of "bwevents".
class listener {
public:
    static constexpr size_t kRoomy = size_t(64) << 20;
    explicit listener(uint32_t group, size_t receive_buffer = kRoomy);
    host::nl_socket& socket() { return sock_; }
    std::vector<event> take();  // the events that arrived since the last take

private:
    host::nl_socket sock_;
};

event parse_event(const uint8_t* data, size_t len);

// The status file, read whole in chunks of the given size.
std::string read_status(size_t chunk = 4096);
// A reset request written to the status file; the write's result.
long write_status(const std::string& text);

// The module loaded on a fresh platform, with a manager and a listener.
class module_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Gateway and start, so that counting is on.
    void run(const std::string& cidr);
    // One forwarded packet with an Ethernet header.
    unsigned send(const std::string& src, const std::string& dst, uint16_t len,
                  const std::string& mac = "02:00:00:00:00:01");

    std::unique_ptr<manager> mgr;
    std::unique_ptr<listener> events;
};

}  // namespace bwtest
