/*
 * Keeps the loaded GPS limiter outlines in one snapshot, which a load replaces whole and readers
 * share.
 */
#include "optimizer/gps_limiter.hpp"

namespace quorvex::optimizer {

util::Snapshot<std::vector<geo::Fence>> GPS_LIMITER_LIST;

void load_gps_limiters(std::vector<geo::Fence> limiters) { GPS_LIMITER_LIST.store(std::move(limiters)); }

std::shared_ptr<const std::vector<geo::Fence>> gps_limiter_list() { return GPS_LIMITER_LIST.load(); }

}  // namespace quorvex::optimizer
