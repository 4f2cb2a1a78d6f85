#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>

#include "util/float_format.hpp"

namespace quorvex::util {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FloatFormat, JsonNumbersAtTheirOwnWidth) {
    struct Case {
        double value;
        const char* f64;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {22.0, "22.0"},
        {22.596192358944826, "22.596192358944826"},
        {113.87007494845723, "113.87007494845723"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {-2.5e-7, "-2.5e-7"},
        {123456.789, "123456.789"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.f64) << c.f64;

    EXPECT_EQ(json_number(1.1f), "1.1");
    EXPECT_EQ(json_number(0.3f), "0.3");
    EXPECT_EQ(json_number(1e12f), "1000000000000.0");
    EXPECT_EQ(json_number(1e13f), "1e13");
    EXPECT_EQ(json_number(1e-6f), "0.000001");
    EXPECT_EQ(json_number(1e-7f), "1e-7");
    EXPECT_EQ(json_number(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(FloatFormat, DebugNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {10.0, "10.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {22.596192358944826, "22.596192358944826"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e-4, "0.0001"},
        {1.5e-5, "1.5e-5"},
        {-1e-5, "-1e-5"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_number(c.value), c.text) << c.text;

    // A 32-bit value prints its own shortest digits, not its widening.
    EXPECT_EQ(debug_number(1.1f), "1.1");
    EXPECT_EQ(debug_number(static_cast<double>(1.1f)), "1.100000023841858");
    EXPECT_EQ(debug_number(-1.0f), "-1.0");
}

// The digits must be the shortest ones, as the general algorithm gives them.
template <class F>
std::string general_digits(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string mantissa(buf, std::find(buf, res.ptr, 'e'));
    std::erase(mantissa, '.');
    while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
    return mantissa;
}

template <class F>
std::string printed_digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return digits;
}

TEST(FloatFormat, DigitsAreTheShortestOnes) {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> decimals(0, 17);
    for (int i = 0; i < 300000; ++i) {
        // Values with few decimals, as positions carry them, and arbitrary ones.
        double base = std::ldexp(static_cast<double>(rng() >> 11), -53) * 360.0 - 180.0;
        double scale = std::pow(10.0, decimals(rng));
        double d = i % 2 ? std::round(base * scale) / scale : base;
        if (d == 0) continue;
        ASSERT_EQ(printed_digits<double>(json_number(d)), general_digits(d)) << json_number(d);
        float f = static_cast<float>(d);
        ASSERT_EQ(printed_digits<float>(json_number(f)), general_digits(f)) << json_number(f);
    }
}

TEST(FloatFormat, EveryPrintedNumberReadsBackToTheSameValue) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (i % 3 == 0) d = std::trunc(std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 40)));
        float f = static_cast<float>(d);
        if (!std::isfinite(d) || !std::isfinite(f)) continue;
        for (const std::string& text : {json_number(d), debug_number(d)}) {
            double back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(back, d) << text;
        }
        for (const std::string& text : {json_number(f), debug_number(f)}) {
            float back = 0;
            std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(back, f) << text;
        }
    }
    EXPECT_EQ(json_number(16777216.0f), "16777216.0");
    EXPECT_EQ(json_number(22.596192), "22.596192");
    EXPECT_EQ(json_number(0.05), "0.05");
    EXPECT_EQ(json_number(113.87007494845723), "113.87007494845723");
    EXPECT_EQ(json_number(23.4f), "23.4");
    EXPECT_EQ(json_number(5e-324), "5e-324");
    EXPECT_EQ(json_number(9007199254740992.0), "9007199254740992.0");
}

}  // namespace
}  // namespace quorvex::util
