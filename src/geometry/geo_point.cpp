/*
 * Computes distances between positions on the WGS-84 ellipsoid and finds the route points at a
 * given height.
 */
#include "geometry/geo_point.hpp"

#include <cmath>

#include <GeographicLib/Geodesic.hpp>

namespace quorvex::geometry {

double distance_3d(const db::Position3d& a, const db::Position3d& b) {
    double s = 0;
    // Inverse writes the geodesic length in metres into s; the height difference is then added as
    // a right-angle leg.
    GeographicLib::Geodesic::WGS84().Inverse(a.latitude, a.longitude, b.latitude, b.longitude, s);
    double dh = a.height - b.height;
    return std::sqrt(s * s + dh * dh);
}

std::vector<std::int64_t> indices_at_height(std::span<const db::Position3d> route, float height) {
    std::vector<std::int64_t> indices;
    for (std::size_t k = 0; k < route.size(); ++k) {
        float difference = std::fabs(static_cast<float>(route[k].height) - height);
        if (difference < 0.1f) indices.push_back(static_cast<std::int64_t>(k) - 1);
    }
    return indices;
}

}  // namespace quorvex::geometry
