#include "fake_kernel.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>

namespace fake {
namespace {

nlmsghdr header_of(const std::vector<uint8_t>& m) {
    nlmsghdr h;
    std::memcpy(&h, m.data(), sizeof h);
    return h;
}

std::vector<uint8_t> family_reply(uint32_t seq) {
    std::vector<uint8_t> buf(1024);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_seq = seq;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_NEWFAMILY;
    genl->version = 2;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "bandwidth");
    mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, kFamilyId);
    nlattr* groups = mnl_attr_nest_start(nlh, CTRL_ATTR_MCAST_GROUPS);
    nlattr* g1 = mnl_attr_nest_start(nlh, 1);
    mnl_attr_put_u32(nlh, CTRL_ATTR_MCAST_GRP_ID, kGroupId);
    mnl_attr_put_strz(nlh, CTRL_ATTR_MCAST_GRP_NAME, "bwevents");
    mnl_attr_nest_end(nlh, g1);
    mnl_attr_nest_end(nlh, groups);
    buf.resize(nlh->nlmsg_len);
    return buf;
}

class fake_transport : public manager::netlink_transport {
public:
    explicit fake_transport(std::shared_ptr<kernel> k) : k_(std::move(k)) {}
    uint32_t port_id() const override { return 4242; }

    void send(std::span<const uint8_t> m) override {
        std::vector<uint8_t> req(m.begin(), m.end());
        k_->sent.push_back(req);
        nlmsghdr h = header_of(req);
        if (h.nlmsg_type == GENL_ID_CTRL) {
            if (!k_->family_registered) {
                k_->queue.push_back(ack_for(req, -ENOENT));
                return;
            }
            k_->queue.push_back(family_reply(h.nlmsg_seq));
            k_->queue.push_back(ack_for(req, 0));
            return;
        }
        ++k_->commands_seen;
        int error = k_->command_error;
        if (k_->fail_from_command && k_->commands_seen >= k_->fail_from_command) error = -EINVAL;
        k_->queue.push_back(ack_for(req, error));
    }

    size_t receive(std::span<uint8_t> buf) override {
        if (k_->queue.empty()) return 0;
        std::vector<uint8_t> d = std::move(k_->queue.front());
        k_->queue.pop_front();
        std::memcpy(buf.data(), d.data(), d.size());
        return d.size();
    }

    void join_group(uint32_t group) override { k_->joined.push_back(group); }

private:
    std::shared_ptr<kernel> k_;
};

}  // namespace

std::vector<uint8_t> ack_for(const std::vector<uint8_t>& request, int error) {
    nlmsghdr req = header_of(request);
    std::vector<uint8_t> buf(sizeof(nlmsghdr) + sizeof(nlmsgerr));
    nlmsghdr h{};
    h.nlmsg_len = uint32_t(buf.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_seq = req.nlmsg_seq;
    h.nlmsg_pid = req.nlmsg_pid;
    nlmsgerr e{};
    e.error = error;
    e.msg = req;
    std::memcpy(buf.data(), &h, sizeof h);
    std::memcpy(buf.data() + sizeof h, &e, sizeof e);
    return buf;
}

void kernel::queue_event(uint8_t cmd, std::vector<uint8_t> attributes) {
    std::vector<uint8_t> m(20, 0);
    m.insert(m.end(), attributes.begin(), attributes.end());
    uint32_t len = uint32_t(m.size());
    std::memcpy(m.data(), &len, 4);
    m[4] = uint8_t(kFamilyId);
    m[5] = uint8_t(kFamilyId >> 8);
    m[16] = cmd;
    m[17] = 1;
    queue.push_back(m);
}

std::unique_ptr<manager::netlink_transport> transport(std::shared_ptr<kernel> k) {
    return std::make_unique<fake_transport>(std::move(k));
}

}  // namespace fake
