#include "bench/router.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "control/protocol.h"
#include "module/kernel_services.h"

namespace bwbench {

namespace {

constexpr const char* kRemote = "198.51.100.7";
// 2^40 KiB: 2^50 bytes, far beyond any benchmark's traffic and far from
// the shift that loses the top bits of a quota.
constexpr uint64_t kHugeKib = uint64_t{1} << 40;

}  // namespace

void fail(const std::string& what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::abort();
}

void load()
{
    host::reset();
    if (host::slab_live() != 0)
        fail("objects allocated before the module was loaded");
    if (int err = host::module_load())
        fail("module_load: " + std::to_string(err));
}

void unload()
{
    host::module_unload();
    if (size_t live = host::slab_live())
        fail(std::to_string(live) + " objects left allocated after unload");
}

void clear(manager& m, const std::vector<rule>& rules)
{
    if (m.family_id() == 0)
        fail("family \"" BW_NL_FAMILY_NAME "\" not resolved");
    if (int err = m.gateway(kLan))
        fail("gateway command: " + std::to_string(err));
    if (!rules.empty())
        if (int err = m.rules(rules))
            fail("client command: " + std::to_string(err));
}

void counting_on(manager& m, const std::vector<rule>& rules)
{
    clear(m, rules);
    if (int err = m.start())
        fail("start command: " + std::to_string(err));
}

rule lan_rule()
{
    return {BW_MATCH_TYPE_RANGE, "192.168.0.0", "192.168.255.255", "", kHugeKib, kHugeKib};
}

std::vector<rule> unrelated_rules(int n)
{
    std::vector<rule> out;
    for (int i = 0; i < n; ++i)
        out.push_back({BW_MATCH_TYPE_IP, "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                       "", "", kHugeKib, kHugeKib});
    return out;
}

std::string lan_host(int hi, int lo) { return "192.168." + std::to_string(hi) + "." + std::to_string(lo); }

host::packet upload(const std::string& client) { return host::ipv4_frame(client, kRemote, kPacketLen); }
host::packet download(const std::string& client) { return host::ipv4_frame(kRemote, client, kPacketLen); }

void forward_accepted(const host::packet& p)
{
    if (host::forward(p) != KS_NF_ACCEPT)
        fail("the forward chain did not accept a packet");
}

namespace {

std::string report()
{
    std::unique_ptr<host::proc_file> f;
    if (int err = host::proc_open("bandwidth", host::access::read, &f))
        fail("opening the status file: " + std::to_string(err));
    return f->read_all();
}

}  // namespace

size_t report_lines()
{
    std::string text = report();
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

void expect_counts(const std::string& client, uint64_t down, uint64_t up)
{
    std::istringstream lines(report());
    std::string ip, mac, tail;
    uint64_t d = 0, u = 0;
    while (lines >> ip >> mac >> d >> tail) {
        if (ip != client)
            continue;
        u = std::stoull(tail.substr(0, tail.find(',')));
        if (d != down || u != up)
            fail(client + " counted " + std::to_string(d) + " down, " + std::to_string(u) +
                 " up; expected " + std::to_string(down) + ", " + std::to_string(up));
        return;
    }
    fail(client + " missing from the status report");
}

}  // namespace bwbench
