#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/geometry/geometries/ring.hpp>

#include "locator/local_plane.hpp"

// Plane polygons of the site model and the few operations the graph build and
// the region checks need on them.
namespace quorvex::locator {

// A ring's last point equals its first once it is closed; its orientation is
// whatever its source gave it (every test here ignores orientation).
using Ring = boost::geometry::model::ring<LocalPoint, false, true>;

struct Polygon {
    Ring exterior;
    std::vector<Ring> holes;
    bool operator==(const Polygon&) const = default;
};

// Appends the first point when it differs from the last.
void close_ring(Ring& ring);

enum class RingPosition { outside, inside, on };

// Where a point lies relative to a closed ring: on one of its edges, strictly
// inside (nonzero winding) or outside. A ring without points has nothing inside.
RingPosition ring_position(LocalPoint point, const Ring& ring);

// On the exterior ring, or strictly inside it and strictly inside no hole ring
// (a point on a hole ring counts). A polygon without exterior points holds nothing.
bool in_or_on(LocalPoint point, const Polygon& polygon);

// Strictly inside the exterior ring, on no ring and strictly inside no hole ring.
bool strictly_inside(LocalPoint point, const Polygon& polygon);

// The point of `polygon` nearest to `point`: the point itself when it is in or
// on the polygon, otherwise the nearest point of any of its rings. Nothing when
// that is undefined (no ring has a point, or the point is not a number).
std::optional<LocalPoint> closest_point(LocalPoint point, const Polygon& polygon);

// The nearest point of any ring of `polygon` (exterior or holes), whether the
// point lies inside or not; nothing when undefined as above.
std::optional<LocalPoint> nearest_ring_point(LocalPoint point, const Polygon& polygon);

// Squared distance in 32-bit floats, the way the region checks measure.
inline float squared_distance(LocalPoint a, LocalPoint b) {
    float dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// The box of a ring's points; empty (min above max) for a ring without points.
struct Bounds {
    float min_x = 1;
    float min_y = 1;
    float max_x = 0;
    float max_y = 0;
    bool empty() const { return !(min_x <= max_x && min_y <= max_y); }
    bool operator==(const Bounds&) const = default;
};

Bounds bounds_of(const Ring& ring);

// Squared distance from the point to the box in 32-bit floats, 0 inside it and
// for an empty box. Never more than squared_distance to any point of the box,
// rounding included, so it can rule a region out before the exact search.
inline float squared_distance(LocalPoint point, const Bounds& box) {
    if (box.empty()) return 0;
    float dx = point.x < box.min_x ? box.min_x - point.x : point.x > box.max_x ? point.x - box.max_x : 0.0f;
    float dy = point.y < box.min_y ? box.min_y - point.y : point.y > box.max_y ? point.y - box.max_y : 0.0f;
    return dx * dx + dy * dy;
}

// Union of `parts` and `outline` with the even-odd fill rule for both, as a
// list of polygons whose rings are closed. Points that cannot take part in a
// union (not finite, or absurdly far from the centre) make `outline` count as
// empty.
std::vector<Polygon> union_even_odd(const std::vector<Polygon>& parts, const Ring& outline);

// The area of `polygon` that its holes leave (nonzero fill: holes may overlap,
// touch each other or the exterior, or cut it in pieces), as strictly simple
// pieces with closed rings.
std::vector<Polygon> subtract_holes(const Polygon& polygon);

// Signed area of a closed ring (positive counter-clockwise).
double ring_area(const Ring& ring);

// Whether the open polyline `line` lies in `polygon` in the sense of the DE-9IM
// contains predicate: it meets the interior and no point of it lies outside
// (touching the boundary is allowed).
bool contains_polyline(const Polygon& polygon, std::span<const LocalPoint> line);

// Why a closed ring cannot bound a walkable surface (fewer than three distinct
// points, no area, touching or crossing itself, coordinates that are not
// numbers), or nothing when it can.
std::optional<std::string> ring_defect(const Ring& ring);

// Whether a coordinate can take part in the polygon operations.
bool usable_point(LocalPoint point);

}  // namespace quorvex::locator
