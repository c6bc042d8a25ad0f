// The manager's transports on the running kernel: a real generic netlink
// socket, and a status file that is an ordinary path.
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <sys/socket.h>

#include <cerrno>

#include "run_program.h"
#include "tools/manager/error.h"
#include "tools/manager/kernel_transport.h"
#include "tools/manager/replies.h"
#include "tools/manager/requests.h"

namespace {

TEST(KernelNetlink, ControllerDescribesItself) {
    std::unique_ptr<manager::netlink_transport> t;
    try {
        t = manager::open_kernel_netlink();
    } catch (const manager::error& e) {
        GTEST_SKIP() << e.what();
    }
    manager::message m = manager::family_request("nlctrl");
    manager::stamp(m, 7, t->port_id());
    t->send(m);
    std::optional<manager::family_info> family;
    std::optional<manager::ack> ack;
    std::vector<uint8_t> buf(65536);
    while (!ack) {
        size_t n = t->receive(buf);
        ASSERT_GT(n, 0u);
        for (auto part : manager::split_messages({buf.data(), n})) {
            if (auto a = manager::decode_ack(part)) ack = a;
            else if (auto f = manager::decode_family(part)) family = f;
        }
    }
    EXPECT_EQ(ack->seq, 7u);
    EXPECT_EQ(ack->error, 0);
    ASSERT_TRUE(family);
    EXPECT_EQ(family->id, GENL_ID_CTRL);
    EXPECT_TRUE(family->group("notify"));
}

TEST(KernelNetlink, QueuedReceiveNeverWaitsAndTheBufferIsSet) {
    std::unique_ptr<manager::netlink_transport> t;
    try {
        t = manager::open_kernel_netlink(4096);
    } catch (const manager::error& e) {
        GTEST_SKIP() << e.what();
    }
    int fd = t->descriptor();
    ASSERT_GE(fd, 0);
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_EQ(size, 8192) << "SO_RCVBUF 4096, doubled by the kernel";
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(t->receive_queued(buf), 0u) << "nothing queued: no wait";
    manager::message m = manager::family_request("nlctrl");
    manager::stamp(m, 9, t->port_id());
    t->send(m);
    size_t got = 0;
    for (int i = 0; i < 1000 && !got; ++i) got = t->receive_queued(buf);  // the reply is queued by sendmsg's return
    EXPECT_GT(got, 0u);
}

TEST(KernelStatusFile, ReadsAndWritesAPath) {
    const std::string path = run_program::temp_file("status", "10.0.0.1 02:00:00:00:00:01 5 6,0\n");
    auto f = manager::open_kernel_status(path);
    EXPECT_EQ(f->read(), "10.0.0.1 02:00:00:00:00:01 5 6,0\n");
    auto empty = manager::open_kernel_status(run_program::temp_file("requests", ""));
    std::vector<std::string> writes{"a", "bc"};
    empty->write(writes);
    EXPECT_EQ(empty->read(), "abc");  // the second write follows the first on one open

}

TEST(KernelStatusFile, SaysWhatIsWrongWithThePath) {
    const std::string dir = run_program::scratch_dir();
    struct scenario {
        std::string path;
        int code;
        std::string message;
    };
    const scenario cases[] = {
        {"/nonexistent/bandwidth", ENOENT, "/nonexistent/bandwidth: no such file"},
        {"/nonexistent/\x1b[2J", ENOENT, "/nonexistent/\\x1b[2J: no such file"},
        {dir, EISDIR, dir + ": is a directory, not the module's status file"},
        {"/dev/zero", EFBIG, "/dev/zero: more than 64 MiB: not the module's status file"},
    };
    for (const auto& c : cases) {
        try {
            manager::open_kernel_status(c.path)->read();
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const manager::error& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(KernelStatusFile, ReadsInPieces) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "10.0.0." + std::to_string(i % 250) + " 02:00:00:00:00:01 5 6,0\n";
    auto f = manager::open_kernel_status(run_program::temp_file("status_pieces", text));
    std::string joined;
    size_t pieces = 0;
    f->read_pieces([&](std::string_view p) {
        joined += p;
        ++pieces;
    });
    EXPECT_EQ(joined, text);
    EXPECT_GT(pieces, 1u);
}

}  // namespace
