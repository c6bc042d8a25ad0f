#include "tools/bwctl/client_names.h"

#include "tools/names/names_config.h"
#include "tools/text/arguments.h"
#include "tools/manager/hostnames.h"

namespace bwctl {

std::shared_ptr<const manager::host_names> client_names(const invocation& inv) {
    if (inv.style.numeric || inv.bwd_config.empty()) return nullptr;
    std::vector<manager::name_source> sources = manager::default_name_sources();
    try {
        sources = bwd::name_sources_of(inv.bwd_config);
    } catch (const bwd::names_error& e) {
        *inv.env.err << inv.who() << ": warning: " << e.what() << "; names from the default files\n";
    }
    manager::hostnames names(sources);
    names.refresh();
    for (const auto& p : names.problems()) *inv.env.err << inv.path << ": warning: " << p << "; it names no client\n";
    return names.names();
}

network_names::network_names(std::vector<bwd::named_network> configured, std::vector<manager::subnet> module)
    : known_(std::move(configured)) {
    for (const auto& m : module) {
        bool named = false;
        for (const auto& k : known_) named = named || k.net.network == m.network;
        if (!named) known_.push_back({manager::format_subnet(m), m});
    }
}

std::string network_names::name_of(const manager::ipv4& a) const {
    const bwd::named_network* n = bwd::network_of(known_, a);
    return n ? n->name : "-";
}

bool network_names::knows(const std::string& wanted) const {
    for (const auto& k : known_)
        if (k.name == wanted || manager::format_subnet(k.net) == wanted) return true;
    return false;
}

bool network_names::holds(const std::string& wanted, const manager::ipv4& a) const {
    for (const auto& k : known_)
        if ((k.name == wanted || manager::format_subnet(k.net) == wanted) && k.net.contains(a)) return true;
    return false;
}

network_names network_names_of(const invocation& inv, config_fault fault, std::vector<manager::subnet> module) {
    std::vector<bwd::named_network> configured;
    if (!inv.bwd_config.empty()) {
        try {
            configured = bwd::networks_of(inv.bwd_config);
        } catch (const bwd::names_error& e) {
            if (fault == config_fault::said_here || inv.style.numeric)
                *inv.env.err << inv.path << ": warning: " << e.what() << "; networks by their CIDR\n";
        }
    }
    return network_names(std::move(configured), std::move(module));
}

std::optional<std::string> take_network_option(std::vector<std::string>& args) {
    std::optional<std::string> out;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i] == "--network") {
            if (i + 1 == args.size()) throw usage_error("--network needs a network's name or CIDR");
            value = args[++i];
        } else if (args[i].starts_with("--network=")) {
            value = args[i].substr(10);
        } else {
            rest.push_back(args[i]);
            continue;
        }
        if (out) throw usage_error("--network given twice");
        out = value;
    }
    args = std::move(rest);
    return out;
}

}  // namespace bwctl
