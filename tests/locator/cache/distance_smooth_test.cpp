// Distance smoothing along a meridian, where the distances are worked out here
// from the meridian arc of the WGS-84 ellipsoid without the geodesic library.
// Moves of exactly the max and limit distances take the distance the library
// logged, so the strict comparisons are tested to the last bit.
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "locator/cache/distance_smooth.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "support/log_lines.hpp"

namespace quorvex::locator::cache {
namespace {

constexpr double kA = 6378137.0;
constexpr double kF = 1 / 298.257223563;
constexpr double kE2 = kF * (2 - kF);
constexpr double kDegree = M_PI / 180;
constexpr double kLat = 22.5, kLon = 113.8;
const char* const kTarget = "quorvex::locator::cache::distance_smooth";

// Radius of curvature in the meridian.
double meridian_radius(double latitude) {
    const double s = std::sin(latitude * kDegree);
    return kA * (1 - kE2) / std::pow(1 - kE2 * s * s, 1.5);
}

// Metres along the meridian between two latitudes (Simpson's rule; the
// radius barely changes over a few metres).
double meridian_arc(double from, double to) {
    const int n = 64;
    const double h = (to - from) / n;
    double sum = meridian_radius(from) + meridian_radius(to);
    for (int i = 1; i < n; ++i) sum += meridian_radius(from + i * h) * (i % 2 ? 4 : 2);
    return sum * h / 3 * kDegree;
}

// The latitude `metres` north of `from` along the meridian.
double north_of(double from, double metres) {
    double to = from + metres / meridian_radius(from) / kDegree;
    for (int i = 0; i < 4; ++i) to -= (meridian_arc(from, to) - metres) / meridian_radius(to) / kDegree;
    return to;
}

class DistanceSmooth : public ::testing::Test {
protected:
    void SetUp() override { optimizer::load_smooth_boundaries({}); }
    void TearDown() override { optimizer::load_smooth_boundaries({}); }

    // The distance the library computed for the last call, read back from its
    // debug line: shortest digits, so exactly the value compared.
    static double logged_distance(const test::LogLines& log) {
        const auto lines = log.matching("===> s12 ");
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return 0;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(lines.back(), m, std::regex(R"(s12 (\S+) azi1)")));
        return std::stod(m[1].str());
    }
};

TEST_F(DistanceSmooth, ConfiguredDistancesAlongAMeridian) {
    const SmoothDistances configured;  // 10, 15, 50
    const struct {
        double metres;
        std::optional<double> result_metres;  // how far north the result lies; none: no result
    } cases[] = {
        {0, 0}, {12, 12}, {14.9, 14.9}, {15.1, 10}, {30, 10}, {49.9, 10}, {50.1, std::nullopt}, {60, std::nullopt},
    };
    for (const auto& c : cases) {
        const double lat = north_of(kLat, c.metres);
        auto moved = distance_smooth(kLat, kLon, 0, lat, kLon, configured);
        ASSERT_EQ(moved.has_value(), c.result_metres.has_value()) << c.metres;
        if (!moved) continue;
        EXPECT_NEAR(meridian_arc(kLat, moved->latitude), *c.result_metres, 1e-6) << c.metres;
        EXPECT_NEAR(moved->longitude, kLon, 1e-12) << c.metres;
    }
}

TEST_F(DistanceSmooth, ExactlyTheMaxOrTheLimitIsStepped) {
    test::LogLines log({kTarget});
    const double lat15 = north_of(kLat, 15), lat50 = north_of(kLat, 50);
    // Probed with a wider limit: the computed 50 m may lie a hair either side.
    const SmoothDistances wide{10, 15, 100};
    ASSERT_TRUE(distance_smooth(kLat, kLon, 0, lat15, kLon, wide));
    const double s15 = logged_distance(log);
    EXPECT_NEAR(s15, 15, 1e-6);
    ASSERT_TRUE(distance_smooth(kLat, kLon, 0, lat50, kLon, wide));
    const double s50 = logged_distance(log);
    EXPECT_NEAR(s50, 50, 1e-6);

    // A move of exactly the max distance is stepped; a hair shorter is kept.
    auto at_max = distance_smooth(kLat, kLon, 0, lat15, kLon, SmoothDistances{10, s15, 50});
    ASSERT_TRUE(at_max);
    EXPECT_NEAR(meridian_arc(kLat, at_max->latitude), 10, 1e-6);
    auto below_max = distance_smooth(kLat, kLon, 0, lat15, kLon, SmoothDistances{10, std::nextafter(s15, 100.0), 50});
    ASSERT_TRUE(below_max);
    EXPECT_EQ(below_max->latitude, lat15);

    // A move of exactly the limit still goes on; a hair longer has no result.
    auto at_limit = distance_smooth(kLat, kLon, 0, lat50, kLon, SmoothDistances{10, 15, s50});
    ASSERT_TRUE(at_limit);
    EXPECT_NEAR(meridian_arc(kLat, at_limit->latitude), 10, 1e-6);
    EXPECT_FALSE(distance_smooth(kLat, kLon, 0, lat50, kLon, SmoothDistances{10, 15, std::nextafter(s50, 0.0)}));
}

TEST_F(DistanceSmooth, TheBoundaryOfThePreviousPointSetsMaxAndStep) {
    optimizer::SmoothBoundaryJson room;
    room.boundary = {{22.4999, 113.7999}, {22.4999, 113.8001}, {22.5001, 113.8001}, {22.5001, 113.7999}};
    room.heights = std::pair{0.0f, 5.0f};
    room.max_distance = 3;
    room.smooth_distance = 1;
    optimizer::load_smooth_boundaries({room});
    const SmoothDistances configured;
    const struct {
        const char* what;
        float height;
        double metres;
        std::optional<double> result_metres;
    } cases[] = {
        {"inside the band, short", 2, 2, 2},
        {"inside the band, longer than its max", 2, 4, 1},
        {"the new point may leave the boundary", 2, 30, 1},
        {"the limit stays the configured one", 2, 60, std::nullopt},
        {"above the band: configured", 6, 4, 4},
        {"above the band: configured step", 6, 30, 10},
    };
    for (const auto& c : cases) {
        auto moved = distance_smooth(kLat, kLon, c.height, north_of(kLat, c.metres), kLon, configured);
        ASSERT_EQ(moved.has_value(), c.result_metres.has_value()) << c.what;
        if (moved) {
            EXPECT_NEAR(meridian_arc(kLat, moved->latitude), *c.result_metres, 1e-6) << c.what;
        }
    }
    // A previous point on the boundary's edge gets the configured distances.
    auto on_edge = distance_smooth(22.4999, kLon, 2, north_of(22.4999, 4), kLon, configured);
    ASSERT_TRUE(on_edge);
    EXPECT_NEAR(meridian_arc(22.4999, on_edge->latitude), 4, 1e-6);
}

TEST_F(DistanceSmooth, PointsWithoutCoordinates) {
    test::LogLines log({kTarget});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // No previous point: the new one stands, and nothing is logged.
    auto kept = distance_smooth(nan, kLon, 0, 22.6, 113.9, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->latitude, 22.6);
    EXPECT_EQ(kept->longitude, 113.9);
    EXPECT_TRUE(distance_smooth(kLat, nan, 0, 22.6, 113.9, {}));
    EXPECT_TRUE(log.lines().empty());
    // A new point without coordinates has no distance to step along.
    EXPECT_FALSE(distance_smooth(kLat, kLon, 0, nan, kLon, {}));
    EXPECT_FALSE(distance_smooth(kLat, kLon, 0, kLat, nan, {}));
}

TEST_F(DistanceSmooth, DebugLineHasPlainShortestNumbers) {
    test::LogLines log({kTarget});
    ASSERT_TRUE(distance_smooth(10, 20, 0, 10.00001, 20, {}));
    ASSERT_TRUE(distance_smooth(-0.5, 100, 0, -0.5, 100, {}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(debug quorvex::locator::cache::distance_smooth: )"
                                                      R"(===> s12 1\.10\d+ azi1 -?0 10 20 10\.00001 20)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(debug quorvex::locator::cache::distance_smooth: )"
                                                      R"(===> s12 0 azi1 \S+ -0\.5 100 -0\.5 100)")))
        << lines[1];
}

}  // namespace
}  // namespace quorvex::locator::cache
