#include "tools/offload/conntrack.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace offload {
namespace {

manager::ipv4 address(const nf_conntrack* ct, nf_conntrack_attr a) {
    manager::ipv4 ip;
    uint32_t word = nfct_get_attr_u32(ct, a);  // network order
    std::memcpy(ip.bytes.data(), &word, 4);
    return ip;
}

tracked_flow flow_of(const nf_conntrack* ct) {
    tracked_flow f;
    f.id = nfct_get_attr_u32(ct, ATTR_ID);
    f.orig_src = address(ct, ATTR_ORIG_IPV4_SRC);
    f.orig_dst = address(ct, ATTR_ORIG_IPV4_DST);
    f.reply_src = address(ct, ATTR_REPL_IPV4_SRC);
    f.reply_dst = address(ct, ATTR_REPL_IPV4_DST);
    f.accounted = nfct_attr_is_set(ct, ATTR_ORIG_COUNTER_BYTES) > 0;
    if (f.accounted) {
        f.orig_bytes = nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES);
        f.reply_bytes = nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES);
    }
    f.offloaded = (nfct_get_attr_u32(ct, ATTR_STATUS) & IPS_OFFLOAD) != 0;
    return f;
}

bool touches(const tracked_flow& f, const manager::ipv4& a) {
    return f.orig_src == a || f.orig_dst == a || f.reply_src == a || f.reply_dst == a;
}

class netlink_conntrack : public conntrack_table {
public:
    explicit netlink_conntrack(nfct_handle* h) : h_(h) {}
    ~netlink_conntrack() override { nfct_close(h_); }

    bool ipv4_flows(std::vector<tracked_flow>& out, std::string& error) override {
        out.clear();
        return dump(
            [&out](const nf_conntrack* ct) {
                out.push_back(flow_of(ct));
                return NFCT_CB_CONTINUE;
            },
            error);
    }

    long forget(const manager::ipv4& addr, std::string& error) override {
        // A dump cannot delete on its own socket: the entries are kept,
        // then deleted one by one.
        std::vector<std::unique_ptr<nf_conntrack, void (*)(nf_conntrack*)>> doomed;
        bool ok = dump(
            [&](const nf_conntrack* ct) {
                if (touches(flow_of(ct), addr)) doomed.emplace_back(nfct_clone(ct), nfct_destroy);
                return NFCT_CB_CONTINUE;
            },
            error);
        if (!ok) return -1;
        long deleted = 0;
        for (auto& ct : doomed) {
            if (!ct) continue;
            // One that ended meanwhile, or one in a flowtable, is no
            // failure.
            if (nfct_query(h_, NFCT_Q_DESTROY, ct.get()) == 0) ++deleted;
            else if (errno != ENOENT && errno != EBUSY) {
                error = std::string("conntrack: cannot delete an entry: ") + std::strerror(errno);
                return -1;
            }
        }
        return deleted;
    }

private:
    template <typename F>
    bool dump(F&& each, std::string& error) {
        struct call {
            F* f;
            static int cb(nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
                return (*static_cast<call*>(data)->f)(ct);
            }
        } c{&each};
        nfct_callback_register(h_, NFCT_T_ALL, &call::cb, &c);
        uint32_t family = AF_INET;
        int rc = nfct_query(h_, NFCT_Q_DUMP, &family);
        nfct_callback_unregister(h_);
        if (rc < 0) {
            error = std::string("conntrack: cannot read the table: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    nfct_handle* h_;
};

}  // namespace

bool flush_route_cache(std::string& error) {
    std::ofstream f("/proc/sys/net/ipv4/route/flush");
    if (f << "1\n" << std::flush) return true;
    error = "cannot flush the route cache (/proc/sys/net/ipv4/route/flush)";
    return false;
}

std::unique_ptr<conntrack_table> open_conntrack(std::string& error) {
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (!h) {
        error = std::string("conntrack: cannot open its netlink socket: ") + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<netlink_conntrack>(h);
}

}  // namespace offload
