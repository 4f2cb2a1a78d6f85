// The distances and height indices of geographic points.
#include "geometry/geo_point.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::geometry {
namespace {

TEST(GeoPoint, DistanceCombinesTheGeodesicWithTheHeight) {
    const struct {
        db::Position3d a, b;
        double metres;
    } cases[] = {
        // One degree of the equator: the ellipsoid's radius times the angle.
        {{0, 0, 0}, {0, 1, 0}, 6378137.0 * M_PI / 180},
        // One degree of meridian at the equator on WGS-84.
        {{0, 0, 0}, {1, 0, 0}, 110574.38855779878},
        {{22.5, 113.8, 3}, {22.5, 113.8, -1}, 4},
        {{0, 0, 0}, {0, 1, 30}, std::hypot(6378137.0 * M_PI / 180, 30.0)},
    };
    for (const auto& c : cases) EXPECT_NEAR(distance_3d(c.a, c.b), c.metres, 1e-6);
}

TEST(GeoPoint, IndicesAtHeightArePositionIndices) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<db::Position3d> route{{0, 0, 0.0}, {0, 0, 0.05}, {0, 0, 3.0}, {0, 0, 2.95}, {0, 0, nan}, {0, 0, 0.1}};
    const struct {
        float height;
        std::vector<std::int64_t> indices;
    } cases[] = {
        {0.0f, {-1, 0}},  // the first point is index -1; 0.1 away is not within 0.1
        {3.0f, {1, 2}},
        {2.9f, {1, 2}},  // 3.0f - 2.9f is a hair under 0.1f
        {2.89f, {2}},
        {0.1f, {0, 4}},
        {7.0f, {}},
        {std::numeric_limits<float>::quiet_NaN(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(indices_at_height(route, c.height), c.indices) << c.height;
}

}  // namespace
}  // namespace quorvex::geometry
