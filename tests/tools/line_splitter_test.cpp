// Lines out of pieces of input, within limits.
#include <gtest/gtest.h>

#include <cerrno>

#include "tools/manager/error.h"
#include "tools/manager/line_splitter.h"

namespace {

struct Splitter : testing::Test {
    std::vector<std::pair<std::string, size_t>> lines;
    manager::line_splitter make(manager::line_limits limits = {16, 64}) {
        return manager::line_splitter("in", limits, [this](std::string_view l, size_t n) { lines.emplace_back(l, n); });
    }
    std::string error_of(auto&& f) {
        try {
            f();
        } catch (const manager::error& e) {
            EXPECT_EQ(e.code(), EFBIG);
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(Splitter, LinesComeAsTheyComplete) {
    auto s = make();
    s.feed("one\ntw");
    ASSERT_EQ(lines.size(), 1u);
    s.feed("o");
    EXPECT_EQ(lines.size(), 1u);
    s.feed("\n\nthree");
    EXPECT_EQ(lines.size(), 3u);
    s.finish();
    using L = std::vector<std::pair<std::string, size_t>>;
    EXPECT_EQ(lines, (L{{"one", 1}, {"two", 2}, {"", 3}, {"three", 4}}));
    EXPECT_EQ(s.lines(), 4u);
}

TEST_F(Splitter, FinishAfterALineFeedAddsNothing) {
    auto s = make();
    s.feed("a\n");
    s.finish();
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Splitter, ALongLineFailsBeforeItsEnd) {
    auto s = make();
    s.feed("ok\n");
    s.feed(std::string(16, 'x'));  // at the limit: still a line
    EXPECT_EQ(error_of([&] { s.feed("y"); }), "in:2: line longer than 16 bytes");
    EXPECT_EQ(lines.size(), 1u);

    auto whole = make();
    EXPECT_EQ(error_of([&] { whole.feed(std::string(17, 'x') + "\n"); }), "in:1: line longer than 16 bytes");
    auto exact = make();
    exact.feed(std::string(16, 'x') + "\n");
    EXPECT_EQ(lines.back().first, std::string(16, 'x'));
}

TEST_F(Splitter, TheWholeInputHasALimit) {
    auto s = make({16, 64});
    for (int i = 0; i < 8; ++i) s.feed("1234567\n");  // 64 bytes: at the limit
    EXPECT_EQ(error_of([&] { s.feed("\n"); }), "in: more than 64 bytes (at line 9)");
    EXPECT_EQ(lines.size(), 8u);
    auto big = make({4096, 1u << 20});
    EXPECT_EQ(error_of([&] { big.feed(std::string((1u << 20) + 1, '\n')); }), "in: more than 1 MiB (at line 1)");
}

TEST_F(Splitter, AHandlerStopsTheReading) {
    manager::line_splitter s("in", {16, 64}, [](std::string_view l, size_t) {
        if (l == "bad") throw std::runtime_error("bad line");
    });
    EXPECT_THROW(s.feed("good\nbad\nnever\n"), std::runtime_error);
}

}  // namespace
