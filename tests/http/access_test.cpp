// Listen addresses, loopback, and the token check.
#include <gtest/gtest.h>

#include "tools/bwd/http/access.h"

namespace {

using namespace bwd::http;

TEST(Access, ListenAddresses) {
    struct scenario {
        const char* text;
        std::optional<listen_address> expected;
        const char* error;
    };
    const scenario cases[] = {
        {"127.0.0.1:9790", listen_address{"127.0.0.1", 9790}, ""},
        {"192.168.1.1:80", listen_address{"192.168.1.1", 80}, ""},
        {"0.0.0.0:65535", listen_address{"0.0.0.0", 65535}, ""},
        {"[::1]:9790", listen_address{"::1", 9790}, ""},
        {"[fd00::1]:8080", listen_address{"fd00::1", 8080}, ""},
        {"localhost:9790", std::nullopt, "invalid IPv4 address \"localhost\""},
        {"127.0.0.1", std::nullopt, "expected ADDRESS:PORT"},
        {"127.0.0.1:0", std::nullopt, "invalid port \"0\""},
        {"127.0.0.1:65536", std::nullopt, "invalid port \"65536\""},
        {"127.0.0.1:http", std::nullopt, "invalid port \"http\""},
        {"::1:9790", std::nullopt, "an IPv6 address goes in brackets"},
        {"[::1]9790", std::nullopt, "expected [IPV6]:PORT"},
        {"[::g]:1", std::nullopt, "invalid IPv6 address \"::g\""},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(parse_listen(c.text), *c.expected) << c.text;
            EXPECT_EQ(format_listen(*c.expected), c.text);
            continue;
        }
        try {
            parse_listen(c.text);
            ADD_FAILURE() << c.text << " was taken";
        } catch (const listen_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(Access, Loopback) {
    EXPECT_TRUE(is_loopback({"127.0.0.1", 1}));
    EXPECT_TRUE(is_loopback({"127.255.0.9", 1}));
    EXPECT_TRUE(is_loopback({"::1", 1}));
    EXPECT_FALSE(is_loopback({"0.0.0.0", 1}));  // every address, the LAN's too
    EXPECT_FALSE(is_loopback({"192.168.1.1", 1}));
    EXPECT_FALSE(is_loopback({"::", 1}));
    EXPECT_FALSE(is_loopback({"128.0.0.1", 1}));
}

TEST(Access, Tokens) {
    EXPECT_TRUE(token_matches("s3cret-token", "s3cret-token"));
    EXPECT_FALSE(token_matches("s3cret-token", "s3cret-tokeN"));
    EXPECT_FALSE(token_matches("s3cret-token", "s3cret-token2"));
    EXPECT_FALSE(token_matches("s3cret-token", "s3cret"));
    EXPECT_FALSE(token_matches("s3cret-token", ""));
    EXPECT_FALSE(token_matches("", ""));  // no token set is never a match
    EXPECT_EQ(request_token("Bearer abc", std::nullopt), "abc");
    EXPECT_EQ(request_token("bearer abc", std::string("other")), "abc");
    EXPECT_EQ(request_token("", std::string("q")), "q");
    EXPECT_EQ(request_token("Basic dXNlcjpwdw==", std::nullopt), std::nullopt);
    EXPECT_EQ(request_token("Bearer ", std::nullopt), std::nullopt);
}

}  // namespace
