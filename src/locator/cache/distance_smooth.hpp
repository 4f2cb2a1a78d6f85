#pragma once

#include <optional>

#include "db/coords.hpp"

// Distance smoothing: a moderate jump of a device is replaced by a fixed step
// from its previous position towards the new one.
namespace quorvex::locator::cache {

// The configured distances in metres (QXD_SMOOTH_DISTANCE,
// QXD_SMOOTH_MAX_DISTANCE, QXD_SMOOTH_LIMIT_DISTANCE), filled at start-up.
struct SmoothDistances {
    double smooth_distance = 10.0;  // the step taken for a longer move
    double max_distance = 15.0;     // moves shorter than this are kept
    double limit_distance = 50.0;   // moves longer than this are left alone
};

// From the previous point to the new one on the WGS-84 geodesic: none when the
// move is longer than the limit, or not a distance at all (a NaN coordinate);
// the new point when it is shorter than the max distance; else the point one
// smooth distance from the previous point towards the new one. The max and
// smooth distances are those of the smooth boundary that holds the previous
// point, else the configured ones; the limit is always the configured one. A
// previous point without coordinates gives the new point.
std::optional<db::Position2d> distance_smooth(double previous_latitude, double previous_longitude,
                                              float previous_height, double new_latitude, double new_longitude,
                                              const SmoothDistances& configured);

}  // namespace quorvex::locator::cache
