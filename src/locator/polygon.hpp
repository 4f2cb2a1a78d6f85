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
