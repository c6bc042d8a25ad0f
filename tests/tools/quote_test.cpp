// Text from files shown in messages: escaped, and cut when long.
#include <gtest/gtest.h>

#include "tools/manager/quote.h"

namespace {

TEST(Quote, EscapesWhatATerminalWouldActOn) {
    struct scenario {
        std::string text;
        std::string shown;
    };
    const scenario cases[] = {
        {"plain 1.2.3.4", "\"plain 1.2.3.4\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\x1b[2J\x1b]0;title\x07", "\"\\x1b[2J\\x1b]0;title\\x07\""},
        {"tab\there\r\n", "\"tab\\there\\r\\n\""},
        {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
        {"\x7f\x9b\xff", "\"\\x7f\\x9b\\xff\""},  // DEL, the 8-bit CSI, and bytes past ASCII
        {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(manager::quoted(c.text), c.shown);
}

TEST(Quote, CutsALongToken) {
    EXPECT_EQ(manager::quoted(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
    EXPECT_EQ(manager::quoted(std::string(81, 'a')), "\"" + std::string(80, 'a') + "\"...");
    EXPECT_EQ(manager::quoted("abcdef", 3), "\"abc\"...");
    // The limit counts the bytes of the text, not of their escapes.
    EXPECT_EQ(manager::quoted("\x01\x02\x03\x04", 2), "\"\\x01\\x02\"...");
    EXPECT_EQ(manager::escaped("a\nb", 2), "a\\n...");
    EXPECT_EQ(manager::escaped(std::string(5000, 'p'), manager::kQuotedPath), std::string(4096, 'p') + "...");
}

}  // namespace
