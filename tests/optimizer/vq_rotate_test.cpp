// Engine map placements: the three configuration texts, the reliability grades,
// the scale factors, and the rotation onto the Earth.
#include "optimizer/vq_rotate.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace quorvex::optimizer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Degrees to radians, pi divided by 180.
constexpr double kDegToRad = 0.017453292519943295;

// Rotation items read as id:longitude,latitude,height,angle, separated by semicolons. An item is
// skipped, without losing the others, when it has the wrong count, a leading blank, an id outside
// 0 to 65535, or a number that does not read. Each rotated map gets the default thresholds 200,
// 100, 60, 50 unless the reliabilities text gives it a valid list, and a list with a bad or
// out-of-range entry is dropped. Ratio items need exactly two factors and accept infinities.
TEST(VqRotate, ConfigurationTexts) {
    const std::vector<std::uint8_t> defaults{200, 100, 60, 50};
    const struct {
        const char* what;
        std::optional<std::string> rotate, ratio, reliabilities;
        std::map<std::uint16_t, VqRotateEntry> rotates;
        std::map<std::uint16_t, std::vector<std::uint8_t>> thresholds;
        std::map<std::uint16_t, std::pair<double, double>> ratios;
    } cases[] = {
        {"all unset", std::nullopt, std::nullopt, std::nullopt, {}, {}, {}},
        {"three values skip the item", "1:113.87,22.59,0,30;2:1,2,3", std::nullopt, std::nullopt,
         {{1, {113.87, 22.59, 0, 30}}}, {{1, defaults}}, {}},
        {"a leading blank skips the item", " 1:113.87,22.59,0,30", std::nullopt, std::nullopt, {}, {}, {}},
        {"map 0 is valid, 65536 is not; '+' is a sign; a later id replaces", "0:1,2,3,4;65536:1,2,3,4;+5:1,2,3,4;0:5,6,7,8",
         std::nullopt, std::nullopt, {{0, {5, 6, 7, 8}}, {5, {1, 2, 3, 4}}}, {{0, defaults}, {5, defaults}}, {}},
        {"what does not read", "-1:1,2,3,4;1:1,2,3,x;2:1,2,3,4,5;3::1,2,3,4;4;;:;5:1, 2,3,4;6:1,2,3,", std::nullopt,
         std::nullopt, {}, {}, {}},
        {"own thresholds replace the defaults; ids without a rotation count too", "1:0,0,0,0;2:0,0,0,0", std::nullopt,
         "1:150,80,40;7:100;2:150,abc;3:256;4:;5:1,,2", {{1, {}}, {2, {}}},
         {{1, {150, 80, 40}}, {2, defaults}, {7, {100}}}, {}},
        {"ratios of two factors", std::nullopt, "1:0.5,0.25;1:2;3:1e3,-inf;4:nan", std::nullopt, {}, {},
         {{1, {0.5, 0.25}}, {3, {1000, -INFINITY}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh tables are built from the three texts alone, so nothing carries between cases.
        VqTables tables = parse_vq_tables(c.rotate, c.ratio, c.reliabilities);
        EXPECT_EQ(tables.rotates, c.rotates);
        EXPECT_EQ(tables.reliabilities, c.thresholds);
        EXPECT_EQ(tables.ratios, c.ratios);
    }
}

// The cases fit a grade of one plus the position of the last threshold above the value, or 0 when
// none is. For map 9 with 10, 200, the value 150 is below only 200, at position 1, so the grade is
// 2. Maps without a list, and absent tables, give 0.
TEST(VqRotate, ReliabilityGrades) {
    VqTables tables = parse_vq_tables("1:0,0,0,0;2:0,0,0,0", std::nullopt, "1:150,80,40;7:100;9:10,200");
    const struct {
        std::uint16_t map_id;
        std::uint8_t value;
        std::uint8_t grade;
    } cases[] = {
        {1, 30, 3}, {1, 40, 2}, {1, 79, 2}, {1, 80, 1}, {1, 150, 0},               // own list
        {2, 0, 4},  {2, 49, 4}, {2, 50, 3}, {2, 59, 3}, {2, 60, 2}, {2, 99, 2},     // defaults
        {2, 100, 1}, {2, 199, 1}, {2, 200, 0}, {2, 255, 0},
        {7, 99, 1}, {7, 100, 0},                                                   // no rotation needed
        {9, 5, 2},  {9, 150, 2},                                                   // unsorted: the later place decides
        {3, 0, 0},                                                                 // no list
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vq_reliability(&tables, c.map_id, c.value), c.grade) << c.map_id << " " << int{c.value};
    }
    EXPECT_EQ(vq_reliability(nullptr, 1, 0), 0);
}

TEST(VqRotate, RatioAndHeight) {
    // Only map 1 has a rotation, and the ratio for map 4 has a single factor and so no entry.
    VqTables tables = parse_vq_tables("1:113.87,22.59,12.5,30", "1:2,0.5;4:2", std::nullopt);
    db::PositionData pd;
    pd.latitude = 4;
    pd.longitude = 3;
    // The first factor scales longitude and the second latitude: 3 × 2 = 6 and 4 × 0.5 = 2.
    EXPECT_TRUE(apply_vq_ratio(&tables, 1, pd));
    EXPECT_EQ(pd.longitude, 6);
    EXPECT_EQ(pd.latitude, 2);
    // A refused ratio leaves the position untouched, as the check of longitude 6 below shows.
    EXPECT_FALSE(apply_vq_ratio(&tables, 4, pd));
    EXPECT_FALSE(apply_vq_ratio(nullptr, 1, pd));
    EXPECT_EQ(pd.longitude, 6);
    EXPECT_EQ(get_vq_height(&tables, 1), 12.5f);
    // The height is the third rotation number, and 0 for a map without a rotation or when there
    // are no tables.
    EXPECT_EQ(get_vq_height(&tables, 2), 0.0f);
    EXPECT_EQ(get_vq_height(nullptr, 1), 0.0f);
    EXPECT_EQ(get_vq_rotate(&tables, 1), (VqRotateEntry{113.87, 22.59, 12.5, 30}));
    EXPECT_FALSE(get_vq_rotate(&tables, 2));
}

// At angle 0 the northward offset adds to latitude, and the eastward one adds to longitude after
// division by the cosine of the anchor latitude. At 90 degrees the northward offset lands wholly
// east.
TEST(VqRotate, AnglesTurnNorthTowardsEast) {
    VqTables tables = parse_vq_tables("1:113.87,22.59,0,0;2:113.87,22.59,0,90", std::nullopt, std::nullopt);
    const double c = std::cos(22.59 * kDegToRad);
    db::PositionData pd;
    pd.latitude = 0.001;
    pd.longitude = 0.002;
    ASSERT_TRUE(vq_rotate_apply(&tables, 1, pd));
    EXPECT_NEAR(pd.latitude, 22.59 + 0.001, 1e-12);
    EXPECT_NEAR(pd.longitude, 113.87 + 0.002 / c, 1e-12);

    pd.latitude = 0.001;
    pd.longitude = 0;
    ASSERT_TRUE(vq_rotate_apply(&tables, 2, pd));
    EXPECT_NEAR(pd.latitude, 22.59, 1e-12);
    EXPECT_NEAR(pd.longitude, 113.87 + 0.001 / c, 1e-12);

    // Metres take the same turn: 10 m north at 90 degrees lies 10 m east.
    const double metre = 1 / (6378137.0 * kDegToRad);
    // vq_rotate_xy takes x east and y north in metres. One metre is 1 / (6378137 × π/180) degrees
    // of latitude, with longitude again widened by 1 / cos(22.59°).
    auto [lat0, lon0] = vq_rotate_xy(tables.rotates.at(1), 3, 4);
    EXPECT_NEAR(lat0, 22.59 + 4 * metre, 1e-12);
    EXPECT_NEAR(lon0, 113.87 + 3 * metre / c, 1e-12);
    auto [lat90, lon90] = vq_rotate_xy(tables.rotates.at(2), 0, 10);
    EXPECT_NEAR(lat90, 22.59, 1e-12);
    EXPECT_NEAR(lon90, 113.87 + 10 * metre / c, 1e-12);
}

TEST(VqRotate, UnknownMapsAndTheOnceSetTables) {
    // Captures log lines from the named logger for this test.
    test::LogLines log({"quorvex::optimizer::vq_rotate"});
    db::PositionData pd;
    pd.latitude = 1;
    pd.longitude = 2;
    // Not set yet: nothing found, nothing logged.
    EXPECT_FALSE(vq_rotate_apply(nullptr, 3, pd));
    EXPECT_FALSE(get_vq_rotate(nullptr, 3));
    EXPECT_THAT(log.lines(), IsEmpty());

    // The process's tables, set by the runner before any test.
    ASSERT_NE(vq_tables(), nullptr);
    // The one-argument calls use the process's tables. Map 3 is unknown there, so one debug line
    // is logged and the position stays 1, 2.
    EXPECT_FALSE(vq_rotate_apply(3, pd));
    EXPECT_THAT(log.lines(), ElementsAre("debug quorvex::optimizer::vq_rotate: VQ unknown map_id: 3"));
    EXPECT_EQ(pd.latitude, 1);
    EXPECT_EQ(pd.longitude, 2);
    // A second call changes nothing.
    const auto first = get_vq_rotate(1);
    ASSERT_TRUE(first);
    // Map 3 and a new rotation for map 1 are both offered here, and both are ignored.
    vq_rotate_init("3:1,2,3,4;1:0,0,0,0", std::nullopt, std::nullopt);
    EXPECT_FALSE(get_vq_rotate(3));
    EXPECT_EQ(get_vq_rotate(1), first);
}

}  // namespace
}  // namespace quorvex::optimizer
