#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "db/coords.hpp"

// Operations on geographic points shared by the stair and beacon steps, the
// movement check and the optimizer's route expansion.
namespace quorvex::geometry {

// Metres between two points: the WGS-84 geodesic distance of their latitudes
// and longitudes combined with their height difference, sqrt(s^2 + dh^2).
double distance_3d(const db::Position3d& a, const db::Position3d& b);

// The position index k - 1 of every route point k (counted from 0) whose
// height, taken as a 32-bit float, is within 0.1 m (strictly) of `height`, in
// route order. -1 thus names the first point. A NaN difference never matches.
std::vector<std::int64_t> indices_at_height(std::span<const db::Position3d> route, float height);

}  // namespace quorvex::geometry
