#pragma once

#include <span>
#include <vector>

#include <boost/geometry/geometries/register/point.hpp>

#include "db/coords.hpp"

// The site's flat plane: metres east (x) and north (y) of the configured map
// centre, equirectangular about the centre (given to every conversion). Geometry is kept in 32-bit floats;
// degrees always travel as 64-bit floats.
namespace quorvex::locator {

struct LocalPoint {
    float x = 0;
    float y = 0;
    bool operator==(const LocalPoint&) const = default;
};

// A point of the plane with its height (the geographic height, rounded to 32 bits).
struct LocalPoint3 {
    float x = 0;
    float y = 0;
    float z = 0;
    bool operator==(const LocalPoint3&) const = default;
};

inline constexpr double kEarthRadius = 6378137.0;

LocalPoint geo_to_local(const db::Position2d& point, const db::Position2d& center);
LocalPoint3 geo_to_local(const db::Position3d& point, const db::Position2d& center);

std::vector<LocalPoint> geo_to_local(std::span<const db::Position2d> points, const db::Position2d& center);
std::vector<LocalPoint3> geo_to_local(std::span<const db::Position3d> points, const db::Position2d& center);

db::Position3d local_to_geo(LocalPoint point, float height, const db::Position2d& center);
db::Position3d local_to_geo(LocalPoint3 point, const db::Position2d& center);

// Appends the converted points, in order, to `out`; pass a subspan to convert
// only the first n.
void append_local_to_geo(std::span<const LocalPoint> points, float height, std::vector<db::Position3d>& out,
                         const db::Position2d& center);
void append_local_to_geo(std::span<const LocalPoint3> points, std::vector<db::Position3d>& out,
                         const db::Position2d& center);

}  // namespace quorvex::locator

BOOST_GEOMETRY_REGISTER_POINT_2D(quorvex::locator::LocalPoint, float, boost::geometry::cs::cartesian, x, y)
