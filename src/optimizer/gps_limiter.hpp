#pragma once

#include <memory>
#include <vector>

#include "optimizer/geo/fence.hpp"
#include "util/snapshot.hpp"

// The outlines stored under `gps_limiters`: kept as loaded and served back by
// GET /gps-limiters; positioning does not consult them.
namespace quorvex::optimizer {

extern util::Snapshot<std::vector<geo::Fence>> GPS_LIMITER_LIST;

void load_gps_limiters(std::vector<geo::Fence> limiters);
std::shared_ptr<const std::vector<geo::Fence>> gps_limiter_list();

}  // namespace quorvex::optimizer
