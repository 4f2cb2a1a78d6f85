// The local plane around the map centre.
#include "locator/local_plane.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::locator {
namespace {

const db::Position2d kCenter{22.596192358944826, 113.87007494845723};
// One thousandth of a degree of the Earth's equatorial radius, in metres.
constexpr double kMilliDegree = 0.001 * M_PI / 180 * 6378137.0;

TEST(LocalPlane, CentreAndSmallStepsNorthAndEast) {
    EXPECT_EQ(geo_to_local(kCenter, kCenter), (LocalPoint{0, 0}));
    EXPECT_EQ(local_to_geo(LocalPoint{0, 0}, 0.0f, kCenter), (db::Position3d{kCenter.latitude, kCenter.longitude, 0}));

    LocalPoint north = geo_to_local(db::Position2d{kCenter.latitude + 0.001, kCenter.longitude}, kCenter);
    EXPECT_EQ(north.x, 0.0f);
    EXPECT_NEAR(north.y, kMilliDegree, 1e-4);
    EXPECT_NEAR(north.y, 111.32, 0.01);

    LocalPoint east = geo_to_local(db::Position2d{kCenter.latitude, kCenter.longitude + 0.001}, kCenter);
    EXPECT_EQ(east.y, 0.0f);
    EXPECT_NEAR(east.x, kMilliDegree * std::cos(kCenter.latitude * M_PI / 180), 1e-4);

    // East-west distances use the centre's latitude for every point.
    LocalPoint far_north_east = geo_to_local(db::Position2d{kCenter.latitude + 1, kCenter.longitude + 0.001}, kCenter);
    EXPECT_EQ(far_north_east.x, east.x);
}

TEST(LocalPlane, ThereAndBackUpToTheRoundingOf32Bits) {
    const db::Position2d points[] = {
        {22.6, 113.9}, {22.5901, 113.8611}, {23.5, 114.9}, {kCenter.latitude - 0.2, kCenter.longitude + 0.3}};
    for (const auto& p : points) {
        LocalPoint local = geo_to_local(p, kCenter);
        db::Position3d back = local_to_geo(local, 0.0f, kCenter);
        // A 32-bit float keeps about 1 part in 1.7e7: under 1 cm at 100 km.
        double tolerance = (std::fabs(local.x) + std::fabs(local.y)) / 1.6e7 / 111000 + 1e-12;
        EXPECT_NEAR(back.latitude, p.latitude, tolerance);
        EXPECT_NEAR(back.longitude, p.longitude, tolerance);
        EXPECT_EQ(back.height, 0.0);
    }
    // Heights are rounded to 32 bits and come back as such.
    LocalPoint3 with_height = geo_to_local(db::Position3d{22.6, 113.9, 3.3}, kCenter);
    EXPECT_EQ(with_height.z, 3.3f);
    EXPECT_EQ(local_to_geo(with_height, kCenter).height, static_cast<double>(3.3f));
}

TEST(LocalPlane, NoWrappingAndNoErrors) {
    // Across the antimeridian from a centre near it the longitude difference is not wrapped.
    db::Position2d dateline{0, 179.9};
    LocalPoint across = geo_to_local(db::Position2d{0, -179.9}, dateline);
    EXPECT_LT(across.x, -3.9e7f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(geo_to_local(db::Position2d{nan, 113.9}, kCenter).y));
    EXPECT_TRUE(std::isnan(geo_to_local(db::Position2d{22.6, nan}, kCenter).x));
}

TEST(LocalPlane, ListsKeepOrderAndAFirstPartCanBeConverted) {
    std::vector<db::Position2d> outline{{22.6, 113.9}, {22.61, 113.9}, {22.61, 113.91}};
    std::vector<LocalPoint> local = geo_to_local(outline, kCenter);
    ASSERT_EQ(local.size(), 3u);
    for (std::size_t i = 0; i < outline.size(); ++i) EXPECT_EQ(local[i], geo_to_local(outline[i], kCenter));

    std::vector<db::Position3d> out{{1, 2, 3}};
    append_local_to_geo(std::span(local).first(2), 1.5f, out, kCenter);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (db::Position3d{1, 2, 3}));
    EXPECT_EQ(out[2], local_to_geo(local[1], 1.5f, kCenter));
}

}  // namespace
}  // namespace quorvex::locator
