#pragma once

#include <memory>
#include <vector>

#include "optimizer/geo/fence.hpp"
#include "util/snapshot.hpp"

// The outlines stored under `boundaries`: kept as loaded and served back by
// GET /boundaries; positioning does not consult them.
namespace quorvex::optimizer {

extern util::Snapshot<std::vector<geo::Fence>> BOUNDARY_LIST;

void load_boundaries(std::vector<geo::Fence> boundaries);
std::shared_ptr<const std::vector<geo::Fence>> boundary_list();

}  // namespace quorvex::optimizer
