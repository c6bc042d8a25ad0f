#include "tools/manager/hostnames.h"

#include <sys/stat.h>

#include "tools/manager/regular_file.h"

namespace manager {

std::string_view name_format_name(name_format f) {
    switch (f) {
    case name_format::ethers: return "ethers";
    case name_format::dnsmasq: return "dnsmasq";
    case name_format::odhcpd: return "odhcpd";
    }
    return "?";
}

std::vector<name_source> default_name_sources() {
    return {
        {name_format::ethers, "/etc/ethers"},
        {name_format::dnsmasq, "/var/lib/misc/dnsmasq.leases"},
        {name_format::dnsmasq, "/tmp/dhcp.leases"},
        {name_format::odhcpd, "/tmp/hosts/odhcpd"},
    };
}

hostnames::hostnames(std::vector<name_source> sources)
    : sources_(std::move(sources)), seen_(sources_.size()), names_(std::make_shared<host_names>()) {}

bool hostnames::refresh() {
    std::vector<file_state> now(sources_.size());
    for (size_t i = 0; i < sources_.size(); ++i) {
        struct stat st {};
        if (::stat(sources_[i].path.c_str(), &st) != 0) continue;
        now[i] = {true, uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    if (read_once_ && now == seen_) return false;
    auto fresh = std::make_shared<host_names>();
    problems_.clear();
    for (size_t i = 0; i < sources_.size(); ++i) {
        if (!now[i].exists) continue;
        std::string text;
        try {
            text = read_regular_file(sources_[i].path, kNameFileLimit);
        } catch (const file_error& e) {
            problems_.push_back(e.what());
            continue;
        }
        const size_t refused_before = fresh->refused.size();
        switch (sources_[i].format) {
        case name_format::ethers: parse_ethers(text, *fresh); break;
        case name_format::dnsmasq: parse_dnsmasq_leases(text, *fresh); break;
        case name_format::odhcpd: parse_odhcpd_leases(text, *fresh); break;
        }
        for (size_t r = refused_before; r < fresh->refused.size(); ++r)
            fresh->refused[r] = sources_[i].path + ": " + fresh->refused[r];
    }
    refusals_ = fresh->refused;
    seen_ = std::move(now);
    read_once_ = true;
    names_ = std::move(fresh);
    return true;
}

std::vector<std::string> hostnames::new_refusals() {
    std::vector<std::string> out;
    for (const auto& r : refusals_)
        if (told_.insert(r).second) out.push_back(r);
    return out;
}

}  // namespace manager
