// Running nft scripts through libnftables, in this process: no shell, no
// nft program.  A script runs as one transaction: all of it or none.
#pragma once

#include <memory>
#include <string>

namespace bwd::enforce {

struct nft_result {
    bool ok = false;
    std::string output;  // what list commands print
    std::string error;   // nft's own message when refused, with the line at fault
};

class nft_runner {
public:
    virtual ~nft_runner() = default;
    virtual nft_result run(const std::string& script) = 0;
};

// On the network namespace of the calling thread; needs CAP_NET_ADMIN.
std::unique_ptr<nft_runner> open_libnftables();

}  // namespace bwd::enforce
