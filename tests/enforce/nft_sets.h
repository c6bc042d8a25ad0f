// Test helpers on the real nftables of the calling thread's network
// namespace: a namespace of the test's own, and the elements of a set of
// the daemon's table as nft lists them.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "tools/bwd/enforce/nft.h"

namespace nft_sets {

// Moves the calling thread into a new network namespace with nftables;
// the reason when that cannot be (the test then skips).
inline std::string own_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return std::string("no network namespace of our own: ") + std::strerror(errno);
    auto r = bwd::enforce::open_libnftables()->run("table inet probe {}\ndelete table inet probe\n");
    return r.ok ? "" : "nftables unavailable: " + r.error;
}

inline std::set<std::string> elements(const std::string& table, const std::string& set) {
    auto r = bwd::enforce::open_libnftables()->run("list set inet " + table + " " + set);
    std::set<std::string> out;
    if (!r.ok) return {"<no set: " + r.error + ">"};
    size_t at = r.output.find("elements = {");
    if (at == std::string::npos) return out;
    std::string list = r.output.substr(at + 12, r.output.find('}', at) - at - 12);
    for (size_t pos = 0; pos < list.size();) {
        size_t end = list.find_first_of(", \t\n", pos);
        if (end == std::string::npos) end = list.size();
        if (end > pos) out.insert(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

inline bool table_exists(const std::string& ref) { return bwd::enforce::open_libnftables()->run("list table " + ref).ok; }

}  // namespace nft_sets
