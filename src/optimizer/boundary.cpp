/*
 * Keeps boundary outlines in a snapshot: loading replaces the whole list, and readers get a shared
 * read-only handle.
 */
#include "optimizer/boundary.hpp"

namespace quorvex::optimizer {

util::Snapshot<std::vector<geo::Fence>> BOUNDARY_LIST;

void load_boundaries(std::vector<geo::Fence> boundaries) { BOUNDARY_LIST.store(std::move(boundaries)); }

std::shared_ptr<const std::vector<geo::Fence>> boundary_list() { return BOUNDARY_LIST.load(); }

}  // namespace quorvex::optimizer
