#pragma once

#include <span>

// Point in polygon by the non-zero winding rule, in plane coordinates as
// doubles (for geographic figures x is the longitude, y the latitude). The
// orientation tests are exact, so a point on an edge or a vertex is found to be
// there however thin the figure, and counts as outside; there is no tolerance.
namespace quorvex::locator::cache {

struct PlanePoint {
    double x = 0;
    double y = 0;
    bool operator==(const PlanePoint&) const = default;
};

// The exact sign of the turn a -> b -> p: 1 when p lies to the left of the
// directed line through a and b, -1 to the right, 0 on it. Exact for every
// finite input whose coordinate products neither overflow nor underflow.
int orientation_sign(PlanePoint a, PlanePoint b, PlanePoint p);

// True when p lies strictly inside the ring by the non-zero winding rule (so
// the centre of a pentagram is inside). The ring may be given closed (last
// point equal to the first) or open; a ring of fewer than three distinct
// points holds nothing. A coordinate that is not a number is never inside.
bool inside_nonzero(PlanePoint p, std::span<const PlanePoint> ring);

}  // namespace quorvex::locator::cache
