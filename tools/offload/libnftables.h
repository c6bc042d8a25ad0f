// One nft script through libnftables, in this process and on the calling
// thread's network namespace (CAP_NET_ADMIN): no shell, no nft program.  A
// script runs as one transaction, all of it or none.  Calls from several
// threads take turns, libnftables keeping state of its own.
#pragma once

#include <string>

namespace offload {

struct nft_outcome {
    bool ok = false;
    std::string output;  // what list commands print
    std::string error;   // nft's own message when refused, with the line at fault
};

nft_outcome run_nft_script(const std::string& script);

}  // namespace offload
