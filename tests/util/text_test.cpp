#include "util/text.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace quorvex::util {
namespace {

TEST(Utf8, StrictValidation) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"Gr\xc3\xbc\xc3\x9f" "e", true},
        {"\xe4\xb8\xad", true},
        {"\xe2\x82\xac", true},      // €
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xff", false},
        {"\x80", false},              // stray continuation byte
        {"\xc3", false},              // cut short
        {"\xe4\xb8", false},          // cut short
        {"ok\xe2\x82", false},        // cut short at the end
        {"\xc0\x80", false},          // overlong NUL
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong '/'
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ok\xc3(", false},           // bad continuation
        // Past and across the eight-byte runs of ASCII.
        {"sixteen ascii by\xff", false},
        {"1234567\xc3\xbc" "12345678", true},
        {"1234567\x80" "12345678", false},
        {"12345678\xe2\x82", false},
        {"12345678" "12345678" "\xf0\x9f\x98\x80" "1234567", true},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, LossyDecodingReplacesEachBrokenSequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82z", "\xef\xbf\xbdz"},      // a cut sequence is one replacement
        {"\xed\xa0\x80", "\xef\xbf\xbd"},    // surrogate
        {"\xc0\xaf", "\xef\xbf\xbd"},        // overlong
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_lossy(bytes), text) << testing::PrintToString(bytes);
    for (const auto& [bytes, text] : cases) EXPECT_TRUE(valid_utf8(utf8_lossy(bytes)));
}

TEST(Text, HexTrimAndPercentEncoding) {
    EXPECT_EQ(hex_value('0'), 0);
    EXPECT_EQ(hex_value('f'), 15);
    EXPECT_EQ(hex_value('F'), 15);
    EXPECT_EQ(hex_value('g'), -1);
    std::string hex;
    append_hex_byte(hex, 0xAB);
    append_hex_byte(hex, 0x0C, kHexDigitsUpper);
    EXPECT_EQ(hex, "ab0C");

    EXPECT_EQ(trim("  a b\t"), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("\na\n", " \n"), "a");
    EXPECT_EQ(trim_end(" a \r\n", "\r\n "), " a");

    auto not_alnum = [](unsigned char c) { return !std::isalnum(c); };
    EXPECT_EQ(percent_encode("a b/\xff", not_alnum), "a%20b%2F%FF");
    EXPECT_EQ(percent_decode("a%20b%2f%FF+"), std::string("a b/\xff+"));
    EXPECT_EQ(percent_decode(percent_encode("x y%z", not_alnum)), "x y%z");
    for (const char* bad : {"%", "%4", "%G0", "a%2"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

}  // namespace
}  // namespace quorvex::util
