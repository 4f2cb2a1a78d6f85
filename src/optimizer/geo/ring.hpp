#pragma once

#include <span>
#include <vector>

#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point_xy.hpp>

#include "geometry/winding.hpp"

// Plan-view geometry in degrees as 64-bit floats, x = longitude, y = latitude.
// Fences, areas and boundaries are tested here and never through the 32-bit
// plane rings of the locator: 32-bit degrees are about a metre coarse.
namespace quorvex::optimizer::geo {

using GeoPoint = boost::geometry::model::d2::point_xy<double>;
using GeoBox = boost::geometry::model::box<GeoPoint>;

// The exact sign of the turn a -> b -> p: positive when p lies left of the
// directed line, negative when right, zero when the three points are exactly
// collinear. Exact for all finite inputs (no epsilon), so that a point on an
// edge is found on it whatever rounding a plain cross product would suffer.
int orientation(const GeoPoint& a, const GeoPoint& b, const GeoPoint& p);

using RingSide = geometry::RingSide;

// Where `p` lies relative to the closed ring (last point equal to the first):
// on an edge or a vertex, strictly inside by the nonzero winding rule, or
// outside. A ring with no points holds nothing.
RingSide ring_side(const GeoPoint& p, std::span<const GeoPoint> ring);

inline bool strictly_inside(const GeoPoint& p, std::span<const GeoPoint> ring) {
    return ring_side(p, ring) == RingSide::inside;
}

}  // namespace quorvex::optimizer::geo
