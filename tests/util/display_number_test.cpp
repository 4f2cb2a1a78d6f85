// The plain number text of log lines: shortest digits at the value's own
// width, never an exponent, no fraction that is not needed.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/display_number.hpp"

namespace quorvex::util {
namespace {

TEST(DisplayNumber, ShortestPlainDigitsAtTheirOwnWidth) {
    const struct {
        float f32;
        const char* f32_text;
        double f64;
        const char* f64_text;
    } cases[] = {
        {3.0f, "3", 3.0, "3"},
        {0.0f, "0", 0.0, "0"},
        {-0.0f, "-0", -0.0, "-0"},
        {1.1f, "1.1", 1.1, "1.1"},
        {-2.5f, "-2.5", -2.5, "-2.5"},
        {3.2841f, "3.2841", 16.42, "16.42"},
        {1e-5f, "0.00001", 1e-5, "0.00001"},
        {1.5e-7f, "0.00000015", 2.5e-7, "0.00000025"},
        {1e16f, "10000000000000000", 1e16, "10000000000000000"},
        {3.4028235e38f, "340282350000000000000000000000000000000", 1e20, "100000000000000000000"},
        {0.1f, "0.1", 0.1, "0.1"},
        {16777216.0f, "16777216", 9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN", std::nan(""), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf", -std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_number(c.f32), c.f32_text);
        EXPECT_EQ(display_number(c.f64), c.f64_text);
    }
    // The 32-bit value prints its own digits, not those of its widening.
    EXPECT_EQ(display_number(static_cast<double>(1.1f)), "1.100000023841858");
}

}  // namespace
}  // namespace quorvex::util
