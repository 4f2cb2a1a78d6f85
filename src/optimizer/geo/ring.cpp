/*
 * Adapts longitude/latitude points to the shared plane geometry: each point is handed over as its
 * x and y, so the orientation and ring tests use the same exact predicates.
 */
#include "optimizer/geo/ring.hpp"

namespace quorvex::optimizer::geo {

namespace {

geometry::PlanePoint plane(const GeoPoint& p) { return {p.x(), p.y()}; }

}  // namespace

int orientation(const GeoPoint& a, const GeoPoint& b, const GeoPoint& p) {
    return geometry::orientation_sign(plane(a), plane(b), plane(p));
}

RingSide ring_side(const GeoPoint& p, std::span<const GeoPoint> ring) {
    return geometry::ring_side(plane(p), ring, [](const GeoPoint& q) { return plane(q); });
}

}  // namespace quorvex::optimizer::geo
