#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "env/config_value.hpp"

namespace quorvex::env {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

template <class T>
std::string outcome(std::string_view text) {
    auto value = parse_integer<T>(text);
    if (!value) return "error: " + value.error().message;
    return std::to_string(*value);
}

std::string err(const char* kind) { return std::string("error: ") + kind; }

TEST(IntegerRule, SignedSixtyFourBit) {
    const std::pair<const char*, std::string> cases[] = {
        {"0", "0"},
        {"7200", "7200"},
        {"+30", "30"},
        {"-5", "-5"},
        {"-0", "0"},
        {"007", "7"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", err(kTooLarge)},
        {"-9223372036854775809", err(kTooSmall)},
        {"99999999999999999999999", err(kTooLarge)},
        {"", err(kEmpty)},
        {"+", err(kInvalid)},
        {"-", err(kInvalid)},
        {"+-1", err(kInvalid)},
        {" 1", err(kInvalid)},
        {"1 ", err(kInvalid)},
        {"1_000", err(kInvalid)},
        {"0x10", err(kInvalid)},
        {"12s", err(kInvalid)},
        {"1.0", err(kInvalid)},
        {"１", err(kInvalid)},  // a full-width digit is not an ASCII digit
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<std::int64_t>(text), expected) << '"' << text << '"';
}

TEST(IntegerRule, UnsignedTakesNoMinusSign) {
    const std::pair<const char*, std::string> cases[] = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", err(kTooLarge)},
        {"+30", "30"},
        {"-0", err(kInvalid)},
        {"-1", err(kInvalid)},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<std::uint64_t>(text), expected) << '"' << text << '"';
}

TEST(IntegerRule, NarrowTypesKeepTheirRange) {
    EXPECT_EQ(outcome<std::int8_t>("-128"), "-128");
    EXPECT_EQ(outcome<std::int8_t>("127"), "127");
    EXPECT_EQ(outcome<std::int8_t>("128"), err(kTooLarge));
    EXPECT_EQ(outcome<std::int8_t>("-129"), err(kTooSmall));
    EXPECT_EQ(outcome<std::uint8_t>("255"), "255");
    EXPECT_EQ(outcome<std::uint8_t>("256"), err(kTooLarge));
    EXPECT_EQ(outcome<std::int32_t>("2147483647"), "2147483647");
    EXPECT_EQ(outcome<std::int32_t>("2147483648"), err(kTooLarge));
    EXPECT_EQ(outcome<std::int32_t>("-2147483648"), "-2147483648");
}

TEST(FloatRule, AcceptedForms) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::pair<const char*, double> cases[] = {
        {"10.0", 10.0},
        {"10", 10.0},
        {"1e3", 1000.0},
        {"1E3", 1000.0},
        {"+1.5e+2", 150.0},
        {"2.5e-1", 0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"-0.5", -0.5},
        {"22.596192358944826", 22.596192358944826},
        {"0.1", 0.1},
        {"inf", kInf},
        {"+Infinity", kInf},
        {"-INF", -kInf},
        {"1e309", kInf},
        {"-1e99999999999999999999", -kInf},
        {"1e-400", 0.0},
        {"4e-324", 4.9406564584124654e-324},  // the nearest subnormal
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0e999999", 0.0},
    };
    for (const auto& [text, expected] : cases) {
        auto value = parse_float(text);
        ASSERT_TRUE(value) << text << ": " << value.error().message;
        EXPECT_EQ(*value, expected) << text;
    }
    EXPECT_TRUE(std::signbit(*parse_float("-0.0")));
    EXPECT_TRUE(std::signbit(*parse_float("-1e-400")));
    for (const char* nan : {"nan", "NaN", "-nan", "NAN"}) {
        auto value = parse_float(nan);
        ASSERT_TRUE(value) << nan;
        EXPECT_TRUE(std::isnan(*value)) << nan;
    }
}

TEST(FloatRule, RejectedForms) {
    EXPECT_EQ(parse_float("").error().message, "cannot parse float from empty string");
    for (const char* text : {"+", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "10 m", "1_000", "0x10", "1,5",
                             "infin", "infinity1", "nan(1)", "in", "--1", "1e5.0", "1d", "0b1"}) {
        auto value = parse_float(text);
        ASSERT_FALSE(value) << '"' << text << '"';
        EXPECT_EQ(value.error().message, "invalid float literal") << text;
    }
}

}  // namespace
}  // namespace quorvex::env
