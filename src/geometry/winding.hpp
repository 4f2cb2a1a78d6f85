#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

// Point in polygon by the non-zero winding rule, in plane coordinates as
// doubles (for geographic figures x is the longitude, y the latitude). The
// orientation tests are exact, so a point on an edge or a vertex is found to be
// there however thin the figure; there is no tolerance. The one walk over a
// ring that both the smoothing boundaries and the optimizer's fences use.
namespace quorvex::geometry {

struct PlanePoint {
    double x = 0;
    double y = 0;
    bool operator==(const PlanePoint&) const = default;
};

// The exact sign of the turn a -> b -> p: 1 when p lies to the left of the
// directed line through a and b, -1 to the right, 0 on it. Exact for every
// finite input whose coordinate products neither overflow nor underflow; a
// turn whose rounded value is not finite counts as none (0).
int orientation_sign(PlanePoint a, PlanePoint b, PlanePoint p);

enum class RingSide { outside, inside, on };

// Where p lies relative to the ring: on an edge or a vertex, strictly inside
// by the non-zero winding rule (so the centre of a pentagram is inside), or
// outside. The ring may be given closed (last point equal to the first) or
// open; `plane` gives a ring point's plane coordinates, so that rings of any
// point type are walked in place. A ring with no points, or of fewer than
// three distinct points, holds nothing; a point with a coordinate that is not
// a number is outside.
template <class Point, class Plane>
RingSide ring_side(PlanePoint p, std::span<const Point> ring, Plane plane) {
    if (std::isnan(p.x) || std::isnan(p.y)) return RingSide::outside;
    const std::size_t n = ring.size();
    int winding = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const PlanePoint a = plane(ring[i]);
        const PlanePoint b = plane(ring[i + 1 == n ? 0 : i + 1]);
        // Only edges whose height range holds the point can hold it or cross its ray.
        if (p.y < std::min(a.y, b.y) || p.y > std::max(a.y, b.y)) continue;
        const int side = orientation_sign(a, b, p);
        if (side == 0) {
            // On the line through the edge and within its box: on the edge.
            if (p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x)) return RingSide::on;
            continue;
        }
        // Crossings of the horizontal ray to the right of p, each edge taken
        // half-open in y so that a vertex on the ray counts once.
        if (a.y <= p.y) {
            if (b.y > p.y && side > 0) ++winding;
        } else if (b.y <= p.y && side < 0) {
            --winding;
        }
    }
    return winding != 0 ? RingSide::inside : RingSide::outside;
}

inline RingSide ring_side(PlanePoint p, std::span<const PlanePoint> ring) {
    return ring_side(p, ring, [](const PlanePoint& q) { return q; });
}

// True when p lies strictly inside the ring (an edge or a vertex is outside).
inline bool inside_nonzero(PlanePoint p, std::span<const PlanePoint> ring) {
    return ring_side(p, ring) == RingSide::inside;
}

}  // namespace quorvex::geometry
