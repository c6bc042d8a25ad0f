// Writes to the status file "bandwidth" on a freshly loaded module with
// rules installed and clients present: slot and tree clients, some over
// quota, so that reset requests find records, miss them and release them.
//
// An input is a sequence of writes:
//   n (1 byte), n bytes written in one write(2) (fewer at the end of the
//   input), then ctl (1 byte): bits 0-1 packets forwarded after the write
//   (4 traffic bytes each, traffic.h), bit 2 the clock steps 1201 s first.
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/router.h"
#include "fuzz/checks.h"
#include "fuzz/input.h"
#include "fuzz/traffic.h"
#include "module/kernel_services.h"
#include "tools/manager/error.h"

namespace {

using bwfuzz::broken;

constexpr size_t kWriteMax = 127;

std::string mac_of(int last)
{
    char text[18];
    std::snprintf(text, sizeof(text), "02:00:00:00:00:%02x", last);
    return text;
}

void send(const std::string& from, const std::string& to, uint16_t len, const std::string& mac)
{
    if (host::forward(host::ipv4_frame(from, to, len, mac)) != KS_NF_ACCEPT)
        broken("the forward chain dropped a packet");
}

// Slot clients 192.168.1.1 to .8 and tree clients 192.168.2.5 and .7, each
// with MAC 02:00:00:00:00:<last octet>.  A MAC rule gives 192.168.1.5 and
// 192.168.2.5 a 1 KiB upload quota and an address rule gives 192.168.1.7 a
// 1 KiB download quota; the range rule covers the rest.  The traffic puts
// those three over quota.
const char* const kTreeClients[] = {"192.168.2.5", "192.168.2.7"};

bwbench::rule mac_rule(int last, std::optional<uint64_t> up_kib, std::optional<uint64_t> down_kib)
{
    bwbench::rule r;
    r.kind = manager::match_kind::mac;
    std::optional<manager::mac_address> mac = manager::parse_mac(mac_of(last));
    if (!mac)
        broken("not a MAC address: " + mac_of(last));
    r.mac = *mac;
    r.up_kib = up_kib;
    r.down_kib = down_kib;
    return r;
}

void populate(bwbench::session& m)
{
    bwbench::counting_on(m, {bwbench::lan_rule(), bwbench::address_rule("192.168.1.7", std::nullopt, 1),
                             mac_rule(5, 1, std::nullopt)});
    const char* remote = "198.51.100.7";
    for (int octet = 1; octet <= 8; ++octet) {
        std::string client = "192.168.1." + std::to_string(octet);
        send(client, remote, 100, mac_of(octet));
        send(remote, client, 100, mac_of(0xfe));
    }
    for (const char* client : kTreeClients) {
        std::string last = std::string(client).substr(10);
        send(client, remote, 100, mac_of(std::atoi(last.c_str())));
        send(remote, client, 100, mac_of(0xfe));
    }
    send("192.168.1.5", remote, 1500, mac_of(5));
    send("192.168.2.5", remote, 1500, mac_of(5));
    send(remote, "192.168.1.7", 1500, mac_of(0xfe));
}

void run(const uint8_t* data, size_t size)
{
    bwbench::load();
    {
        bwbench::session m = bwbench::open_manager();
        uint16_t family = 0;
        std::optional<uint32_t> group;
        try {
            family = m.family().id;
            group = m.family().group(BW_NL_GROUP_NAME);
        } catch (const manager::error& e) {
            broken(std::string("family not resolved: ") + e.what());
        }
        host::nl_socket events;
        if (!group || events.add_membership(*group))
            broken("cannot join the event group");
        populate(m);
        bwfuzz::event_counts setup = bwfuzz::check_events(events, family);
        if (setup.over_quota != 3 || setup.release != 0)
            broken("setup sent " + std::to_string(setup.over_quota) + " over-quota and " +
                   std::to_string(setup.release) + " release events; expected 3 and 0");

        bwfuzz::input in(data, size);
        bool traffic = false;
        while (!in.empty()) {
            size_t n = in.u8();
            size_t got = 0;
            const uint8_t* bytes = in.take(n, &got);
            std::unique_ptr<host::proc_file> f;
            if (int err = host::proc_open("bandwidth", host::access::write, &f))
                broken("status file not writable: " + std::to_string(err));
            host::log_clear();
            long result = f->write(bytes, got);
            if (got > kWriteMax) {
                if (result != -KS_EFAULT)
                    broken("a write of " + std::to_string(got) + " bytes returned " + std::to_string(result));
                if (host::log_text().find("1:Too much input.") == std::string::npos)
                    broken("a refused write logged no complaint");
            } else if (result != static_cast<long>(got)) {
                broken("a write of " + std::to_string(got) + " bytes returned " + std::to_string(result));
            }
            f.reset();

            uint8_t ctl = in.u8();
            if (ctl & 4)
                host::clock_step(1201);
            for (int k = ctl & 3; k > 0; --k) {
                bwfuzz::forward_from(in);
                traffic = true;
            }
            // Without traffic, writes only release: they never mark.
            bwfuzz::event_counts seen = bwfuzz::check_events(events, family);
            if (!traffic && seen.over_quota)
                broken("an over-quota event came from a status-file write");
        }

        // Reset requests never remove a record, and tree clients are listed
        // whatever their counters: their MACs came with framed packets, which
        // packets without a link-layer header never overwrite.
        std::string report = "\n" + bwfuzz::check_report();
        for (size_t i = 0; i < std::size(kTreeClients); ++i) {
            std::string line_start = "\n" + std::string(kTreeClients[i]) + " ";
            if (report.find(line_start) == std::string::npos)
                broken(std::string("tree client ") + kTreeClients[i] + " vanished from the report:\n" + report);
        }
    }
    bwbench::unload();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run(data, size);
    return 0;
}
