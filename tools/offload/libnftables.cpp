#include "tools/offload/libnftables.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace offload {
namespace {

// libnftables ends the whole process (exit(), after a line on stderr) when
// it cannot open its netlink socket, as on a kernel without nf_tables; a
// daemon must go on counting.  The same socket opened first tells.
std::string netfilter_netlink_missing() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        return std::string("no nftables in this kernel (netfilter netlink socket: ") + std::strerror(errno) + ")";
    ::close(fd);
    return "";
}

std::mutex turns;

}  // namespace

// A context per script: no cache of the ruleset outlives a call, so that
// changes others make to theirs never confuse ours.
nft_outcome run_nft_script(const std::string& script) {
    nft_outcome r;
    if (std::string missing = netfilter_netlink_missing(); !missing.empty()) {
        r.error = missing;
        return r;
    }
    std::lock_guard<std::mutex> l(turns);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        r.error = "cannot create an nftables context";
        return r;
    }
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    r.ok = nft_run_cmd_from_buffer(ctx, script.c_str()) == 0;
    if (const char* out = nft_ctx_get_output_buffer(ctx)) r.output = out;
    if (const char* err = nft_ctx_get_error_buffer(ctx)) r.error = err;
    while (!r.error.empty() && r.error.back() == '\n') r.error.pop_back();
    if (!r.ok && r.error.empty()) r.error = "nftables refused the script";
    nft_ctx_free(ctx);
    return r;
}

}  // namespace offload
