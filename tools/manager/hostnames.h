// Names for LAN clients from the router's own files, read again whenever
// one of them changes.  A file that does not exist names nothing and is no
// error: a router runs dnsmasq or odhcpd, rarely both.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/manager/hostname_files.h"

namespace manager {

enum class name_format { ethers, dnsmasq, odhcpd };

// The bound on one name file: some 100,000 leases.
inline constexpr size_t kNameFileLimit = 16u << 20;

struct name_source {
    name_format format = name_format::ethers;
    std::string path;
    bool operator==(const name_source&) const = default;
};

// "ethers", "dnsmasq" or "odhcpd".
std::string_view name_format_name(name_format f);

// /etc/ethers first (the admin's own names win), then the dnsmasq lease
// files of Debian and OpenWrt, then odhcpd's OpenWrt state file.
std::vector<name_source> default_name_sources();

class hostnames {
public:
    explicit hostnames(std::vector<name_source> sources = default_name_sources());

    // Reads the files again when any of them appeared, went away or changed
    // (inode, size or modification time); true when the names were reread.
    // Files that cannot be read, and those that are no regular file or
    // larger than kNameFileLimit, count as empty; problems() names them.
    bool refresh();

    // What the last reread could not read, one message per file, each
    // starting with the file's path.
    const std::vector<std::string>& problems() const { return problems_; }

    // The names as of the last refresh; a new table after each reread, so
    // that a holder of the old one (another thread) keeps a consistent view.
    std::shared_ptr<const host_names> names() const { return names_; }
    std::string lookup(const ipv4& ip, const std::optional<mac_address>& mac) const {
        return names_->lookup(ip, mac);
    }

    const std::vector<name_source>& sources() const { return sources_; }

    // The names refused since the last call ("FILE: name \"...\" of MAC:
    // why"), each once however often its file is read again.
    std::vector<std::string> new_refusals();

private:
    struct file_state {
        bool exists = false;
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime_ns = 0;
        bool operator==(const file_state&) const = default;
    };

    std::vector<name_source> sources_;
    std::vector<file_state> seen_;
    bool read_once_ = false;
    std::vector<std::string> problems_;
    std::shared_ptr<const host_names> names_;
    std::vector<std::string> refusals_;  // of the last reread, with their files
    std::set<std::string> told_;
};

}  // namespace manager
