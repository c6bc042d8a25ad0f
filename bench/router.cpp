#include "bench/router.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "module/kernel_services.h"
#include "tools/manager/error.h"
#include "tools/manager/host/host_transport.h"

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

namespace {

void (*g_release)() = nullptr;

}  // namespace

void on_fresh_platform(void (*release)()) { g_release = release; }

void fresh_platform()
{
    if (g_release)
        g_release();
    host::reset();
}

void load()
{
    fresh_platform();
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

manager::ipv4 ip(const std::string& dotted)
{
    std::optional<manager::ipv4> a = manager::parse_ipv4(dotted);
    if (!a)
        fail("not an IPv4 address: " + dotted);
    return *a;
}

rule address_rule(const std::string& dotted, std::optional<uint64_t> up_kib,
                  std::optional<uint64_t> down_kib)
{
    rule r;
    r.kind = manager::match_kind::ip;
    r.first = ip(dotted);
    r.up_kib = up_kib;
    r.down_kib = down_kib;
    return r;
}

session open_manager() { return session(manager::open_host_netlink()); }

namespace {

// Runs one command of the session; a fault, in the library's words, when
// it is refused or goes unanswered.
template <typename Command>
void command(const char* name, Command run)
{
    try {
        run();
    } catch (const manager::error& e) {
        fail(std::string(name) + " command: " + e.what());
    }
}

}  // namespace

void clear(session& m, const std::vector<rule>& rules)
{
    command("gateway", [&] { m.set_gateway(ip("192.168.0.0"), ip("255.255.0.0")); });
    if (!rules.empty())
        command("client", [&] { m.add_rules(rules); });
}

void counting_on(session& m, const std::vector<rule>& rules)
{
    clear(m, rules);
    command("start", [&] { m.start(); });
}

rule lan_rule()
{
    rule r;
    r.kind = manager::match_kind::range;
    r.first = ip("192.168.0.0");
    r.last = ip("192.168.255.255");
    r.up_kib = kHugeKib;
    r.down_kib = kHugeKib;
    return r;
}

std::vector<rule> unrelated_rules(int n)
{
    std::vector<rule> out;
    for (int i = 0; i < n; ++i)
        out.push_back(address_rule("172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                   kHugeKib, kHugeKib));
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

std::unordered_map<std::string, reported> status_counts()
{
    std::unordered_map<std::string, reported> out;
    std::istringstream lines(report());
    std::string ip, mac, tail;
    uint64_t d = 0;
    while (lines >> ip >> mac >> d >> tail)
        out[ip] = reported{d, std::stoull(tail.substr(0, tail.find(',')))};
    return out;
}

size_t read_status_file() { return report().size(); }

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
