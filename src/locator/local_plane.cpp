/*
 * Converts between geographic degrees and a flat plane in metres around a given centre, for single
 * points and for batches. Each call builds a Projection from the centre, holding the centre's
 * degrees and the cosine of its latitude. forward turns degree offsets into east and north metres,
 * and back inverts the same formula, so a round trip needs the same centre in both directions.
 */
#include "locator/local_plane.hpp"

#include <cmath>

namespace quorvex::locator {
namespace {

// Degrees to radians (π/180) and back; with this pair, back inverts forward up to rounding.
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// The centre's own cosine scales every point, so that a point taken to the
// plane and back returns to its degrees up to the 32-bit rounding.
struct Projection {
    double lat0;
    double lon0;
    // Example: a centre at latitude 60° gives 0.5, so an east offset of 0.001° becomes about 55.66
    // m instead of 111.32 m.
    double c;
    explicit Projection(const db::Position2d& center)
        : lat0(center.latitude), lon0(center.longitude), c(std::cos(center.latitude * kDegToRad)) {}

    void forward(double latitude, double longitude, float& x, float& y) const {
        // Example: 0.001° north of the centre gives 0.001 × π/180 × 6378137 ≈ 111.32 m.
        double north = ((latitude - lat0) * kDegToRad) * kEarthRadius;
        double east = c * (((longitude - lon0) * kDegToRad) * kEarthRadius);
        // The metres are computed in 64 bits and only then narrowed, so the offset from the centre
        // is what gets rounded, not the absolute degrees.
        x = static_cast<float>(east);
        y = static_cast<float>(north);
    }

    db::Position3d back(float x, float y, float height) const {
        double east = x;
        double north = y;
        // Inverts forward term by term: metres over the radius give radians, which are scaled to
        // degrees and added to the centre; east is divided by the same cosine that forward
        // multiplied by.
        return db::Position3d{
            .latitude = lat0 + (north / kEarthRadius) * kRadToDeg,
            .longitude = lon0 + (east / (c * kEarthRadius)) * kRadToDeg,
            .height = static_cast<double>(height),
        };
    }
};

}  // namespace

LocalPoint geo_to_local(const db::Position2d& point, const db::Position2d& center) {
    LocalPoint out;
    Projection(center).forward(point.latitude, point.longitude, out.x, out.y);
    return out;
}

LocalPoint3 geo_to_local(const db::Position3d& point, const db::Position2d& center) {
    LocalPoint3 out;
    Projection(center).forward(point.latitude, point.longitude, out.x, out.y);
    out.z = static_cast<float>(point.height);
    return out;
}

std::vector<LocalPoint> geo_to_local(std::span<const db::Position2d> points, const db::Position2d& center) {
    Projection projection(center);
    // Sized up front and filled by index, so output order matches input; an empty span gives an
    // empty vector.
    std::vector<LocalPoint> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        projection.forward(points[i].latitude, points[i].longitude, out[i].x, out[i].y);
    }
    return out;
}

std::vector<LocalPoint3> geo_to_local(std::span<const db::Position3d> points, const db::Position2d& center) {
    Projection projection(center);
    std::vector<LocalPoint3> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        projection.forward(points[i].latitude, points[i].longitude, out[i].x, out[i].y);
        out[i].z = static_cast<float>(points[i].height);
    }
    return out;
}

db::Position3d local_to_geo(LocalPoint point, float height, const db::Position2d& center) {
    return Projection(center).back(point.x, point.y, height);
}

db::Position3d local_to_geo(LocalPoint3 point, const db::Position2d& center) {
    return Projection(center).back(point.x, point.y, point.z);
}

void append_local_to_geo(std::span<const LocalPoint> points, float height, std::vector<db::Position3d>& out,
                         const db::Position2d& center) {
    Projection projection(center);
    // The reserve adds to what out already holds, so earlier entries stay and the new ones follow
    // them in input order.
    out.reserve(out.size() + points.size());
    for (const LocalPoint& p : points) out.push_back(projection.back(p.x, p.y, height));
}

void append_local_to_geo(std::span<const LocalPoint3> points, std::vector<db::Position3d>& out,
                         const db::Position2d& center) {
    Projection projection(center);
    out.reserve(out.size() + points.size());
    for (const LocalPoint3& p : points) out.push_back(projection.back(p.x, p.y, p.z));
}

}  // namespace quorvex::locator
