// Acknowledgements, errors and the controller's family reply.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "fake_kernel.h"
#include "tools/manager/error.h"
#include "tools/manager/replies.h"
#include "tools/manager/requests.h"

namespace {

TEST(DecodeAck, SuccessAndRefusal) {
    manager::message req = manager::plain_request(0x1a, BW_NL_CMD_START);
    manager::stamp(req, 77, 1);
    for (int error : {0, -EPERM, -EINVAL}) {
        auto a = manager::decode_ack(fake::ack_for(req, error));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->seq, 77u);
        EXPECT_EQ(a->error, error);
    }
    EXPECT_FALSE(manager::decode_ack(req));
}

TEST(SplitMessages, SeveralInOneDatagram) {
    manager::message a = manager::plain_request(0x1a, 4), b = manager::gateway_request(0x1a, {}, {});
    std::vector<uint8_t> d = a;
    d.insert(d.end(), b.begin(), b.end());
    d.push_back(0xff);  // a truncated tail is dropped
    auto parts = manager::split_messages(d);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size(), a.size());
    EXPECT_EQ(parts[1].size(), b.size());
    EXPECT_EQ(manager::message_type(parts[1]), 0x1a);
}

TEST(SplitMessages, LengthBeyondTheDatagramStops) {
    manager::message a = manager::plain_request(0x1a, 4);
    a[0] = 200;
    EXPECT_TRUE(manager::split_messages(a).empty());
}

TEST(DescribeKernelError, HintsForTheCommonCauses) {
    struct scenario {
        int code;
        const char* text;
    };
    const scenario cases[] = {
        {EPERM, "permission denied: needs CAP_NET_ADMIN"},
        {ENOENT, "module not loaded"},
        {EOPNOTSUPP, "operation not supported by the module"},
        {EINVAL, "invalid argument: the module refused the request"},
        {ENOMEM, "out of memory in the kernel"},
        {EBUSY, std::strerror(EBUSY)},
    };
    for (const auto& c : cases) EXPECT_EQ(manager::describe_kernel_error(c.code), c.text) << c.code;
}

}  // namespace
