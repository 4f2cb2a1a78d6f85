// The satellite-fix score: its three settings read from their texts, and the
// score tables.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locator/gnss_reliability.hpp"

namespace quorvex::locator {
namespace {

using Text = std::optional<std::string>;
const std::vector<std::uint8_t> kDefaultList{10, 15, 20, 25};

TEST(GnssReliabilitySettings, ReliabilityListReadsStrictlyOrFallsBack) {
    const struct {
        Text text;
        std::vector<std::uint8_t> list;
    } cases[] = {
        {std::nullopt, kDefaultList},
        {"1,3,5", {1, 3, 5}},
        {"+7,007,255", {7, 7, 255}},
        {"9", {9}},
        {"5,,10", kDefaultList},
        {"1,2,", kDefaultList},
        {"5, 10", kDefaultList},
        {"", kDefaultList},
        {"+", kDefaultList},
        {"1,-2", kDefaultList},
        {"1,256", kDefaultList},
        {"1,2x", kDefaultList},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_gnss_reliability_settings(c.text, std::nullopt, std::nullopt).nops_reliabilities, c.list)
            << c.text.value_or("(unset)");
    }
}

TEST(GnssReliabilitySettings, ChangeCountAndDilutionReadStrictlyOrFallBack) {
    const struct {
        Text text;
        std::uint8_t threshold, rise;
    } pairs[] = {
        {std::nullopt, 10, 5}, {"+12,3", 12, 3},  {"12", 10, 5},   {"10,5,1", 10, 5},
        {"-1,5", 10, 5},       {"256,5", 10, 5},  {"12, 3", 10, 5}, {"0,0", 0, 0},
    };
    for (const auto& c : pairs) {
        auto settings = parse_gnss_reliability_settings(std::nullopt, c.text, std::nullopt);
        EXPECT_EQ(settings.nops_change_threshold, c.threshold) << c.text.value_or("(unset)");
        EXPECT_EQ(settings.nops_rise_reliability, c.rise) << c.text.value_or("(unset)");
    }
    const struct {
        Text text;
        std::uint8_t hdop;
    } dilutions[] = {
        {std::nullopt, 10}, {"+7", 7}, {"007", 7}, {"255", 255}, {"abc", 10},
        {"300", 10},        {"", 10},  {" 7", 10}, {"7 ", 10},   {"-0", 10},
    };
    for (const auto& c : dilutions) {
        EXPECT_EQ(parse_gnss_reliability_settings(std::nullopt, std::nullopt, c.text).hdop_threshold, c.hdop)
            << c.text.value_or("(unset)");
    }
}

TEST(GnssReliabilityScore, ScoresTheChangeOfTheSatelliteCount) {
    const GnssReliabilitySettings defaults;
    const auto custom = parse_gnss_reliability_settings("1,3,5", std::nullopt, std::nullopt);
    const struct {
        const GnssReliabilitySettings& settings;
        std::uint8_t old_nops, nops, hdop, score;
    } cases[] = {
        // With 1, 3, 5 the walk from the end stops at the first item below d.
        {custom, 10, 11, 5, 0},   // d 1: no item below it
        {custom, 10, 12, 5, 2},   // d 2
        {custom, 10, 6, 5, 3},    // d 4, falling counts the same
        {custom, 10, 16, 5, 4},   // d 6
        {custom, 10, 19, 5, 4},   // d 9
        {custom, 10, 20, 5, 5},   // d 10 rising: the rise reliability
        {custom, 20, 10, 5, 0},   // d 10 falling
        {custom, 10, 12, 10, 2},  // a dilution at the threshold is still scored
        {custom, 10, 12, 11, 0},  // one above it is not
        {custom, 7, 7, 0, 0},     // unchanged: nothing below 0
        // Defaults: every item is at least 10, so only a large change scores.
        {defaults, 5, 14, 10, 0},
        {defaults, 5, 15, 10, 5},
        {defaults, 15, 5, 10, 0},
        {defaults, 200, 5, 0, 0},  // d 195 with no wrap-around: a fall
        {defaults, 5, 200, 0, 5},
        {defaults, 0, 255, 255, 0},  // hdop 255 is above 10
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gnss_reliability_score(c.settings, c.old_nops, c.nops, c.hdop), c.score)
            << int(c.old_nops) << " -> " << int(c.nops) << " hdop " << int(c.hdop);
    }
}

TEST(GnssReliabilityScore, AVeryLongListTopsOutInsteadOfWrapping) {
    GnssReliabilitySettings settings;
    settings.nops_reliabilities.assign(300, 0);
    settings.nops_change_threshold = 255;
    EXPECT_EQ(gnss_reliability_score(settings, 0, 1, 0), 255);
}

TEST(GnssReliabilityInit, TheFirstCallSetsTheProcessSettingsForGood) {
    gnss_reliability_init("1,3,5", "20,7", "+12");
    gnss_reliability_init("2,4", "30,9", "3");
    const auto expected = parse_gnss_reliability_settings("1,3,5", "20,7", "+12");
    EXPECT_EQ(gnss_reliability_settings(), expected);
    EXPECT_EQ(gnss_reliability_score(10, 12, 12), 2);
    EXPECT_EQ(gnss_reliability_score(10, 12, 13), 0);
    EXPECT_EQ(gnss_reliability_score(10, 30, 0), 7);
}

}  // namespace
}  // namespace quorvex::locator
