#include "tools/names/networks_config.h"

#include <sys/stat.h>

#include "tools/names/names_config.h"
#include "tools/text/arguments.h"

namespace bwd {
namespace {

[[noreturn]] void fail(const std::string& file, const toml::source_region& where, const std::string& what) {
    throw names_error(file + ":" + std::to_string(where.begin.line) + ": " + what);
}

manager::subnet cidr_of(const toml::node& n, const std::string& key, const std::string& file) {
    if (!n.is_string()) fail(file, n.source(), key + " must be a string such as \"192.168.1.0/24\"");
    try {
        return bwctl::parse_cidr(*n.value<std::string>());
    } catch (const bwctl::usage_error& e) {
        fail(file, n.source(), e.what());
    }
}

bool overlap(const manager::subnet& a, const manager::subnet& b) {
    const uint32_t common = a.mask.value() & b.mask.value();
    return (a.network.value() & common) == (b.network.value() & common);
}

}  // namespace

std::vector<named_network> read_networks(const toml::table& root, const std::string& file) {
    std::vector<named_network> out;
    const toml::node* lan = root.get("lan");
    const toml::node* tables = root.get("network");
    if (lan && tables)
        fail(file, tables->source(), "lan and [[network]] both given: write the LAN as one more [[network]]");
    if (lan) {
        out.push_back({kLanNetworkName, cidr_of(*lan, "lan", file)});
        return out;
    }
    if (!tables) return out;
    const toml::array* a = tables->as_array();
    if (!a) fail(file, tables->source(), "networks are written as [[network]] tables");
    if (a->size() > BW_NET_MAX)
        fail(file, tables->source(), "at most " + std::to_string(BW_NET_MAX) + " networks, not " +
                                         std::to_string(a->size()));
    for (const toml::node& n : *a) {
        const toml::table* t = n.as_table();
        if (!t) fail(file, n.source(), "each [[network]] must be a table");
        const toml::node* name = t->get("name");
        const toml::node* cidr = t->get("cidr");
        if (!name || !cidr) fail(file, t->source(), "a [[network]] needs a name and a cidr");
        if (!name->is_string()) fail(file, name->source(), "name must be a string");
        named_network net{*name->value<std::string>(), cidr_of(*cidr, "cidr", file)};
        if (net.name.empty() || net.name.size() > 32 ||
            net.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                std::string::npos)
            fail(file, name->source(), "a network's name is 1 to 32 letters, digits, _ or -, not \"" + net.name + "\"");
        for (const auto& other : out) {
            if (other.name == net.name) fail(file, name->source(), "network \"" + net.name + "\" is named twice");
            if (overlap(other.net, net.net))
                fail(file, cidr->source(), manager::format_subnet(net.net) + " overlaps network \"" + other.name +
                                               "\" (" + manager::format_subnet(other.net) + ")");
        }
        out.push_back(std::move(net));
    }
    return out;
}

std::vector<named_network> networks_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return read_networks(config_root_of(path), path);
}

const named_network* network_of(const std::vector<named_network>& nets, const manager::ipv4& a) {
    for (const auto& n : nets)
        if (n.net.contains(a)) return &n;
    return nullptr;
}

}  // namespace bwd
