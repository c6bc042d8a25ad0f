// The kernel's sscanf: cases where it differs from the C library's matter
// most, since the module's parsing of proc writes rests on them.
#include <gtest/gtest.h>

#include <string>

#include "module/kernel_services.h"

namespace {

struct hhx_case {
    const char* input;
    int converted;
    unsigned value;  // checked only when converted
    const char* rest;  // what %n reports left over after the field
};

TEST(KernelSscanf, TwoDigitHexByte)
{
    const hhx_case cases[] = {
        {"0a", 1, 0x0a, ""},
        {"a", 1, 0x0a, ""},
        {"ff", 1, 0xff, ""},
        {"FF", 1, 0xff, ""},
        {"1g", 1, 0x01, "g"},
        {"123", 1, 0x12, "3"},
        {"  7f", 1, 0x7f, ""},     // leading white space is skipped
        {"0x", 1, 0x00, ""},        // the width ends inside the 0x prefix: 0
        {"0x5", 1, 0x00, "5"},
    };
    for (const auto& c : cases) {
        unsigned char v = 0x55;
        int consumed = -1;
        int n = ks_sscanf(c.input, "%02hhx%n", &v, &consumed);
        EXPECT_EQ(n, c.converted) << c.input;
        EXPECT_EQ(v, c.value) << c.input;
        EXPECT_STREQ(c.input + consumed, c.rest) << c.input;
    }
}

TEST(KernelSscanf, HexFieldThatCannotStartStopsTheScan)
{
    for (const char* input : {"g1", "-1", "+1", "", " ", ":1"}) {
        unsigned char v = 0x55;
        EXPECT_EQ(ks_sscanf(input, "%02hhx", &v), 0) << '"' << input << '"';
        EXPECT_EQ(v, 0x55) << "untouched on failure: " << input;
    }
}

TEST(KernelSscanf, ValuesAreTruncatedToTheTargetType)
{
    unsigned char b = 0;
    EXPECT_EQ(ks_sscanf("300", "%hhu", &b), 1);
    EXPECT_EQ(b, 300 % 256);
    unsigned short h = 0;
    EXPECT_EQ(ks_sscanf("65537", "%hu", &h), 1);
    EXPECT_EQ(h, 1);
    unsigned u = 0;
    EXPECT_EQ(ks_sscanf("4294967297", "%u", &u), 1);
    EXPECT_EQ(u, 1u);
    // Past 64 bits the value saturates before the truncation.
    unsigned long long ll = 0;
    EXPECT_EQ(ks_sscanf("99999999999999999999999", "%llu", &ll), 1);
    EXPECT_EQ(ll, ~0ULL);
    signed char sc = 0;
    EXPECT_EQ(ks_sscanf("-1", "%hhd", &sc), 1);
    EXPECT_EQ(sc, -1);
}

TEST(KernelSscanf, MacAndAddressRequest)
{
    unsigned char m[6] = {}, a[4] = {};
    const char* fmt = "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx=%hhu.%hhu.%hhu.%hhu";
    EXPECT_EQ(ks_sscanf("00:11:22:aa:bb:cc=192.168.1.23", fmt, &m[0], &m[1], &m[2], &m[3], &m[4],
                        &m[5], &a[0], &a[1], &a[2], &a[3]),
              10);
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    const unsigned char addr[4] = {192, 168, 1, 23};
    EXPECT_EQ(0, memcmp(m, mac, 6));
    EXPECT_EQ(0, memcmp(a, addr, 4));

    // One-digit bytes, and a line feed after the last number, are fine.
    EXPECT_EQ(ks_sscanf("1:2:3:4:5:6=10.0.0.9\n", fmt, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                        &a[0], &a[1], &a[2], &a[3]),
              10);
    EXPECT_EQ(m[5], 6);
    EXPECT_EQ(a[3], 9);

    // A literal that does not match ends the scan; earlier fields stay stored.
    unsigned char keep[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ks_sscanf("aa:bb-cc", fmt, &keep[0], &keep[1], &keep[2], &keep[3], &keep[4], &keep[5],
                        &keep[6], &keep[7], &keep[8], &keep[9]),
              2);
    EXPECT_EQ(keep[0], 0xaa);
    EXPECT_EQ(keep[1], 0xbb);
    EXPECT_EQ(keep[2], 9);
}

TEST(KernelSscanf, WhiteSpaceAndLiterals)
{
    int a = 0, b = 0;
    // White space in the format matches any amount, none included.
    EXPECT_EQ(ks_sscanf("1   2", "%d %d", &a, &b), 2);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(ks_sscanf("3\t\n4", "%d %d", &a, &b), 2);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(ks_sscanf("5,6", "%d ,%d", &a, &b), 2);
    EXPECT_EQ(b, 6);
    // Numeric conversions skip leading white space even without it in the format.
    EXPECT_EQ(ks_sscanf("7,  8", "%d,%d", &a, &b), 2);
    EXPECT_EQ(b, 8);
    // A literal must match exactly, also at the end of the input.
    EXPECT_EQ(ks_sscanf("9", "%d,%d", &a, &b), 1);
    EXPECT_EQ(ks_sscanf("x1", "y%d", &a), 0);
}

TEST(KernelSscanf, WidthsLimitDecimalFields)
{
    unsigned a = 0, b = 0;
    EXPECT_EQ(ks_sscanf("12345", "%2u%3u", &a, &b), 2);
    EXPECT_EQ(a, 12u);
    EXPECT_EQ(b, 345u);
    int s = 0;
    EXPECT_EQ(ks_sscanf("-123", "%3d", &s), 1);
    EXPECT_EQ(s, -12);
    EXPECT_EQ(ks_sscanf("-5", "%1d", &s), 0);  // a width of 1 leaves no room after the sign
    unsigned x = 0;
    EXPECT_EQ(ks_sscanf("0x1f", "%x", &x), 1);  // without a width, 0x is skipped
    EXPECT_EQ(x, 0x1fu);
}

TEST(KernelSscanf, StopsAtFirstCharacterThatDoesNotFit)
{
    unsigned a = 0;
    int consumed = 0;
    EXPECT_EQ(ks_sscanf("42abc", "%u%n", &a, &consumed), 1);
    EXPECT_EQ(a, 42u);
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(ks_sscanf("abc", "%u", &a), 0);
}

TEST(KernelStrings, SnprintfAndFriends)
{
    char buf[64];
    const unsigned char mac[6] = {0x00, 0x1a, 0xff, 0x02, 0x30, 0x4b};
    EXPECT_EQ(ks_snprintf(buf, sizeof buf, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", mac[0], mac[1],
                          mac[2], mac[3], mac[4], mac[5]),
              17);
    EXPECT_STREQ(buf, "00:1a:ff:02:30:4b");
    EXPECT_EQ(ks_snprintf(buf, 4, "%llu", 123456ULL), 6);  // the length it would have had
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(ks_strlen("abc"), 3u);
    EXPECT_EQ(ks_strspn("   x ", " "), 3u);
    const char* s = "ab cd";
    EXPECT_EQ(ks_strpbrk(s, " "), s + 2);
    EXPECT_EQ(ks_strpbrk(s, "\n"), nullptr);
}

}  // namespace
