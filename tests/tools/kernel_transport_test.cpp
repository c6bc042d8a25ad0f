// The manager's transports on the running kernel: a real generic netlink
// socket, and a status file that is an ordinary path.
#include <gtest/gtest.h>
#include <linux/genetlink.h>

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
