// The parsers of the files that name LAN clients (/etc/ethers, dnsmasq's
// and odhcpd's lease files), whose names the clients chose themselves.
//
// An input is the text of a file, given to each of the three parsers.
// Checked: every name taken is an acceptable host name (printable ASCII,
// no space, at most 253 bytes), and every key taken looks its name up.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "tools/manager/hostname_files.h"

namespace {

void check(const manager::host_names& names, const char* format)
{
    for (const auto& [mac, name] : names.by_mac) {
        if (!manager::acceptable_host_name(name))
            bwfuzz::broken(std::string(format) + ": a name not acceptable: " + name);
        if (names.lookup(manager::ipv4{}, mac) != name) bwfuzz::broken(std::string(format) + ": a MAC lost its name");
    }
    for (const auto& [ip, name] : names.by_ip) {
        if (!manager::acceptable_host_name(name))
            bwfuzz::broken(std::string(format) + ": a name not acceptable: " + name);
        if (names.lookup(ip, std::nullopt) != name) bwfuzz::broken(std::string(format) + ": an address lost its name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    manager::host_names ethers, dnsmasq, odhcpd;
    manager::parse_ethers(text, ethers);
    check(ethers, "ethers");
    manager::parse_dnsmasq_leases(text, dnsmasq);
    check(dnsmasq, "dnsmasq");
    manager::parse_odhcpd_leases(text, odhcpd);
    check(odhcpd, "odhcpd");
    return 0;
}
